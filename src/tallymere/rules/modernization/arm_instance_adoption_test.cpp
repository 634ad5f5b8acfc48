/*
 * Checks the advice to move x86 EC2 instances to Graviton against a scripted AWS account. The
 * fixture tests fill that account with script_running, scan it through scan_by_id and look the
 * findings up by instance ID. One covers which instance types get a recommendation and the full
 * content of a finding; the other covers tags, malformed records and a refused listing. The
 * remediation test needs no account, since it builds its finding by hand.
 */
#include "tallymere/rules/modernization/arm_instance_adoption.h"

#include "tallymere/rules/modernization/listing_fixtures.h"

namespace tallymere::rules::modernization {
namespace {

using namespace rules::testing;
using namespace modernization::testing;

class GravitonAdoptionTest : public RuleTest {
 protected:
  GravitonAdoption rule;
};

TEST_F(GravitonAdoptionTest, X86FamiliesWithAGravitonCounterpartAreReportedAsAdvice) {
  struct Case {
    std::string id, type;
    Json fields;
    const char* recommended;  // nullptr: no finding
  };
  // A family has to match as a whole: m5 maps to m7g, but m5d does not borrow that mapping. The
  // size is carried over unchanged. The architecture can rule out a type that would otherwise
  // match, as the arm64 and i386 rows with m5.large show. A missing type, or one with a second
  // point, yields no finding.
  const std::vector<Case> cases{
      {"i-m5", "m5.xlarge", {{"Architecture", "x86_64"}}, "m7g.xlarge"},
      {"i-c6i", "c6i.32xlarge", Json::object(), "c7g.32xlarge"},  // no Architecture: x86_64
      {"i-t3a", "t3a.nano", Json::object(), "t4g.nano"},
      {"i-i3", "i3.metal", Json::object(), "i4g.metal"},
      {"i-r6i", "r6i.large", Json::object(), "r7g.large"},
      {"i-m5d", "m5d.large", Json::object(), nullptr},
      {"i-m6a", "m6a.large", Json::object(), nullptr},
      {"i-c7i", "c7i.large", Json::object(), nullptr},
      {"i-t2", "t2.micro", Json::object(), nullptr},
      {"i-r6g", "r6g.large", {{"Architecture", "arm64"}}, nullptr},
      {"i-arm-m5", "m5.large", {{"Architecture", "arm64"}}, nullptr},
      {"i-i386", "m5.large", {{"Architecture", "i386"}}, nullptr},
      {"i-untyped", "", {{"InstanceType", nullptr}}, nullptr},
      {"i-two-dots", "m5.large.x", Json::object(), nullptr},
  };
  std::vector<Instance> instances;
  for (const Case& c : cases) instances.push_back({c.id, c.type, c.fields});
  script_running(*aws, instances);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // ASSERT rather than EXPECT, because the at() below needs the finding to be there.
    ASSERT_EQ(found.count(c.id), c.recommended ? 1u : 0u);
    if (!c.recommended) continue;
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.evidence["recommended_graviton_type"], c.recommended);
    EXPECT_EQ(f.confidence, core::Confidence::HIGH);  // untagged: 1.0
    EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
    EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
    // No dollar amount is given; the saving appears as a percentage range in the evidence.
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  }
  // Compares the serialized text, so the order of the keys counts as well as their values. A key
  // added to the evidence or moved within it has to be changed here too.
  EXPECT_EQ(found.at("i-c6i")->evidence.dump(),
            R"({"current_instance_type":"c6i.32xlarge","current_architecture":"x86_64",)"
            R"("recommended_graviton_type":"c7g.32xlarge","estimated_savings_pct":"20-40%",)"
            R"("compatibility_unknown":true,"lookback_days":0,"impact_scope_reason":)"
            R"("Architecture change from x86_64 to ARM64 (c6i.32xlarge -> c7g.32xlarge). x86 )"
            R"(binaries will not run on ARM. Requires application compatibility testing.",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(found.at("i-c6i")->category, core::Category::MODERNIZATION);
  // The limit to running instances sits in the request's filter, so the recorded call is examined
  // here instead of the findings.
  EXPECT_EQ(aws->calls("ec2", "describe_instances")[0].params["Filters"],
            Json::parse(R"([{"Name": "instance-state-name", "Values": ["running"]}])"));
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::HIGH);
}

TEST_F(GravitonAdoptionTest, OwnersExemptionsAndBadRecords) {
  // A future exemption date suppresses the finding, a past one does not, and neither does
  // do-not-delete. The last three records are malformed: a tag without a Key, a numeric
  // architecture and a null instance ID. They must not stop the scan of the others.
  script_running(
      *aws, {{"i-owner", "m5.large", {{"Tags", tag_list({{"Owner", ""}})}}},
             {"i-creator", "m5.large", {{"Tags", tag_list({{"CreatedBy", "ci"}})}}},
             {"i-exempt", "m5.large", {{"Tags", tag_list({{"tallymere:exempt", "2099-01-01"}})}}},
             {"i-lapsed", "m5.large", {{"Tags", tag_list({{"tallymere:exempt", "2020-01-01"}})}}},
             {"i-parked", "m5.large", {{"Tags", tag_list({{"do-not-delete", "yes"}})}}},
             {"i-bad-tag", "m5.large", {{"Tags", Json::parse(R"([{"Value": "x"}])")}}},
             {"i-bad-arch", "m5.large", {{"Architecture", 64}}},
             {"", "m5.large", {{"InstanceId", nullptr}}}});
  auto found = scan_by_id(rule, "us-east-1", options());
  std::string ids;
  for (const auto& [id, finding] : found) ids += id + " ";
  // The IDs come out in alphabetical order, not in the order they were scripted, and a space
  // follows each one.
  EXPECT_EQ(ids, "i-creator i-lapsed i-owner i-parked ");
  // The Owner key counts even though its value is empty, and it lowers the confidence. CreatedBy
  // has no such effect, so i-creator stays HIGH.
  const core::Finding& owned = *found.at("i-owner");
  EXPECT_EQ(owned.confidence, core::Confidence::MEDIUM);  // 0.72
  EXPECT_EQ(owned.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("i-creator")->confidence, core::Confidence::HIGH);
  EXPECT_FALSE(found.at("i-lapsed")->evidence.contains("exempt_expired"));
  // A dropped record leaves a warning; when there is no ID to name, a fixed phrase takes its
  // place.
  for (const char* id : {"i-bad-tag", "i-bad-arch", "a resource without InstanceId"})
    EXPECT_TRUE(warned(std::string("AWS-EC2-005: skipping ") + id + " in us-east-1: ")) << id;
  // The same account scanned with options(false) does report i-exempt, so the exemption is what
  // held it back in the first scan.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(false)).count("i-exempt"), 1u);

  // A refused listing ends the whole scan with AwsError, unlike a single bad record, which is
  // skipped.
  aws->on("ec2", "describe_instances").fails("UnauthorizedOperation", "not allowed");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
}

TEST(GravitonAdoptionRemediation, AdviceWithTheTypesOrTheirFallbacks) {
  const GravitonAdoption rule;
  core::Finding finding{.resource_id = "i-0abc",
                        .rule_id = "AWS-EC2-005",
                        .evidence = {{"current_instance_type", "m5.xlarge"},
                                     {"recommended_graviton_type", "m7g.xlarge"}}};
  EXPECT_EQ(rule.generate_remediation(finding).to_dict().dump(),
            R"({"safe_to_automate":false,"requires_approval":true,"cli_script":null,)"
            R"("terraform":null,"openops":null,"preconditions":["Verify application has no )"
            R"(x86-specific binary dependencies","Test workload on Graviton instance in )"
            R"(non-production","Schedule maintenance window for stop/start cycle"],)"
            R"("estimated_effort_minutes":60,"rollback_steps":["Stop instance, modify back to )"
            R"(m5.xlarge, start instance"],"reversible":true,"risk_summary":"Architecture )"
            R"(change to ARM64 (m7g.xlarge). x86 binaries won't run on ARM. Test workload )"
            R"(compatibility first. AWS reports 20-40% price-performance improvement."})");
  // With empty evidence the two texts fall back differently: the rollback step says "original
  // type", the risk summary says "unknown".
  finding.evidence = Json::object();
  const core::Remediation bare = rule.generate_remediation(finding);
  EXPECT_EQ(bare.rollback_steps[0], "Stop instance, modify back to original type, start instance");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bare.risk_summary.rfind("Architecture change to ARM64 (unknown). ", 0), 0u);
}

}  // namespace
}  // namespace tallymere::rules::modernization
