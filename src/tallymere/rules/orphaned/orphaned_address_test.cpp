/*
 * Scripts one describe_addresses reply, runs the address rule over it and compares the findings
 * with what the entries should yield. The scan tests call account() before scan_by_id, which hands
 * the findings back keyed by resource id. The remediation tests never touch the scripted account:
 * they build a finding by hand and compare the generated text in full.
 */
#include "tallymere/rules/orphaned/orphaned_address.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

class OrphanedElasticIPTest : public RuleTest {
 protected:
  // Takes the listing as raw JSON, so a test can leave out a key, blank it or give it the wrong
  // type.
  void account(const Json& addresses) {
    aws->on("ec2", "describe_addresses").returns({{"Addresses", addresses}});
  }
  OrphanedElasticIP rule;
};

TEST_F(OrphanedElasticIPTest, ReportsAddressesAssociatedWithNothing) {
  // Only the first entry has an association. The third carries an empty "AssociationId", which
  // counts the same as a missing one, and the last two lack an allocation id.
  account(Json::parse(R"([
    {"AllocationId": "eipalloc-used", "PublicIp": "203.0.113.1", "AssociationId": "eipassoc-1"},
    {"AllocationId": "eipalloc-free", "PublicIp": "203.0.113.2", "Domain": "vpc"},
    {"AllocationId": "eipalloc-empty-assoc", "PublicIp": "203.0.113.3", "AssociationId": ""},
    {"PublicIp": "198.51.100.7", "Domain": "standard"},
    {"Tags": [{"Key": "Name", "Value": "lost"}]}
  ])"));
  auto found = scan_by_id(rule, "us-east-1", options());
  // Stops the test here on a wrong count, because the lookups below throw when an id is absent.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_FALSE(found.count("eipalloc-used"));

  const core::Finding& free = *found.at("eipalloc-free");
  // Comparing the dumped text pins the order of the evidence keys as well as their values, and
  // shows that a missing association is written as null.
  EXPECT_EQ(free.evidence.dump(),
            R"({"public_ip":"203.0.113.2","allocation_id":"eipalloc-free","domain":"vpc",)"
            R"("association_id":null,)"
            R"("impact_scope_reason":"Elastic IPs have no downstream dependencies",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(free.confidence, core::Confidence::HIGH);
  EXPECT_EQ(free.impact_scope, core::BlastRadiusLevel::LOW);
  // 0.005 an hour over 730 hours gives 3.65 a month; the 0.9 factor of the next line brings that
  // to 3.285.
  EXPECT_DOUBLE_EQ(*free.estimated_monthly_waste_usd, 0.005 * 730);
  EXPECT_DOUBLE_EQ(*free.adjusted_monthly_waste_usd, 0.005 * 730 * 0.9);
  EXPECT_EQ(free.resource_type, "ec2:eip");
  // Without an allocation the address goes by its public IP, else "unknown".
  EXPECT_EQ(found.at("198.51.100.7")->evidence["allocation_id"], "198.51.100.7");
  EXPECT_EQ(found.at("198.51.100.7")->evidence["domain"], "standard");
  // The entry with nothing but tags still gives a finding: identifier and public IP both fall back
  // to "unknown", and the domain to "vpc".
  EXPECT_EQ(found.at("unknown")->evidence["public_ip"], "unknown");
  EXPECT_EQ(found.at("unknown")->evidence["domain"], "vpc");
  // The request carries no filter, so the rule itself picks out the unassociated addresses after
  // the listing.
  EXPECT_EQ(aws->calls("ec2", "describe_addresses")[0].params, Json::object());
}

TEST_F(OrphanedElasticIPTest, PricedOnlyThroughTheEstimator) {
  account(Json::parse(R"([{"AllocationId": "eipalloc-1"}])"));
  // The second flag leaves the cost estimator out. Both amounts then stay empty instead of turning
  // into 0, which would read as a known cost of nothing.
  auto f = scan_by_id(rule, "us-east-1", options(true, false)).at("eipalloc-1");
  EXPECT_EQ(f->estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f->adjusted_monthly_waste_usd, std::nullopt);
  f = scan_by_id(rule, "sa-east-1", options()).at("eipalloc-1");  // no price there
  EXPECT_EQ(f->estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f->adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_TRUE(warned("No list price for eip/_default in sa-east-1"));
}

TEST_F(OrphanedElasticIPTest, PassesOverExemptParkedAndMalformedAddresses) {
  // The scan time lies between the two exemption dates, so the first exemption still holds and the
  // second has run out.
  account(Json::parse(R"([
    {"AllocationId": "eipalloc-exempt", "Tags": [{"Key": "tallymere:exempt", "Value": "2026-03-01"}]},
    {"AllocationId": "eipalloc-parked", "Tags": [{"Key": "Backup", "Value": "preserve"}]},
    {"AllocationId": "eipalloc-lapsed", "Tags": [{"Key": "tallymere:exempt", "Value": "2025-03-01"},
                                                 {"Key": "Owner", "Value": "  "}]},
    {"AllocationId": "eipalloc-bad-tags", "Tags": [{"Key": "Owner", "Value": 7}]},
    {"AllocationId": "eipalloc-fine"}
  ])"));
  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 2u);
  // A lapsed exemption adds one more entry, true, at the end of the evidence, where an ordinary
  // finding ends with the cost quality.
  EXPECT_EQ(found.at("eipalloc-lapsed")->evidence.back(), true);
  // An owner tag of nothing but spaces counts as no owner.
  EXPECT_EQ(found.at("eipalloc-lapsed")->ownership_signal, core::OwnershipSignal::UNOWNED);
  // The numeric tag value fails that one address with a warning, and the addresses after it are
  // still judged.
  EXPECT_TRUE(warned("AWS-EIP-001: skipping eipalloc-bad-tags in us-east-1: "));
  // With the exemption checker off, the exempt and the parked address are reported too, which
  // raises the count from 2 to 4.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(false)).size(), 4u);
}

core::Finding finding_for(const std::string& id, std::optional<double> waste) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-EIP-001",
                       .estimated_monthly_waste_usd = waste,
                       .finding_id = "f-0005"};
}

TEST_F(OrphanedElasticIPTest, RemediationRechecksTheAssociationThenReleases) {
  // In the script, "None" is what the AWS CLI prints for a null in text output, so both that word
  // and empty output mean unassociated. Under "set -e" a failed lookup ends the script at the
  // assignment, ahead of the prompt and the release.
  auto fix = rule.generate_remediation(finding_for("eipalloc-0a1b", 3.6));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere Remediation — AWS-EIP-001\n"
            "# Finding: f-0005\n"
            "# Resource: eipalloc-0a1b\n"
            "# Est. Monthly Waste: $3.6\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "ALLOC_ID=\"eipalloc-0a1b\"\n"
            "REGION=\"us-east-1\"\n"
            "\n"
            "# Precondition: verify EIP is still unassociated\n"
            "ASSOC=$(aws ec2 describe-addresses --allocation-ids \"$ALLOC_ID\" --region "
            "\"$REGION\" --query 'Addresses[0].AssociationId' --output text 2>/dev/null)\n"
            "if [ \"$ASSOC\" != \"None\" ] && [ -n \"$ASSOC\" ]; then\n"
            "  echo \"EIP $ALLOC_ID is now associated ($ASSOC). Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Release EIP $ALLOC_ID? Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 release-address --allocation-id \"$ALLOC_ID\" --region \"$REGION\"\n"
            "echo \"Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The hyphens of the id become underscores in the Terraform name, and "destroy = true" makes
  // Terraform delete the address instead of only forgetting it.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere Remediation — AWS-EIP-001\n"
            "# Resource: eipalloc-0a1b\n"
            "\n"
            "removed {\n"
            "  from = aws_eip.orphaned_eipalloc_0a1b\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  // The workflow action runs apart from the script and its variables, so id and region stand in it
  // as quoted literals.
  EXPECT_EQ(*fix.openops,
            "name: remediate-eipalloc-0a1b\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Orphaned EIP eipalloc-0a1b — $3.6/mo\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ec2 release-address --allocation-id 'eipalloc-0a1b' --region "
            "'us-east-1'\n");
  EXPECT_TRUE(fix.safe_to_automate);
  fix = rule.generate_remediation(finding_for("eipalloc-0a1b", 0.0));
  // A waste of zero is shown as "N/A", not as $0.
  EXPECT_NE(fix.openops->find("Orphaned EIP eipalloc-0a1b — $N/A/mo"), std::string::npos);
}

// A finding that names no allocation, or whose identifier sanitising changes, gets advice in
// place of every command.
TEST_F(OrphanedElasticIPTest, RemediationIsAdviceWithoutAnAllocationId) {
  const std::string no_allocation = "the address has no allocation id to release it by";
  const std::string unsafe(remediation::UNSAFE_IDENTIFIER);
  // The last identifier lacks the "eipalloc-" prefix as well, yet the unsafe reason is expected:
  // that reason takes precedence over the missing allocation.
  for (const auto& [id, reason] :
       std::vector<std::pair<std::string, std::string>>{{"198.51.100.7", no_allocation},
                                                        {"unknown", no_allocation},
                                                        {"eipalloc-1;reboot", unsafe},
                                                        {"-eipalloc-1", unsafe}}) {
    SCOPED_TRACE(id);
    auto fix = rule.generate_remediation(finding_for(id, 3.6));
    // The advice names the sanitised identifier, so the raw text does not reach the output.
    const std::string advice = "# Manual handling needed for AWS-EIP-001 finding f-0005 on " +
                               remediation::sanitize_shell_arg(id) + ": " + reason +
                               ", so no command is proposed.\n";
    EXPECT_EQ(*fix.cli_script, advice);
    EXPECT_EQ(*fix.terraform, advice);
    EXPECT_EQ(*fix.openops, advice);
    EXPECT_FALSE(fix.safe_to_automate);
    EXPECT_EQ(fix.rollback_steps.size(), 2u);  // the other fields stay
  }
}

}  // namespace
}  // namespace tallymere::rules::orphaned
