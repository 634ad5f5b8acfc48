/*
 * Runs the security group rule against a scripted AWS client and checks which groups it reports,
 * which it skips and the exact text of its remediation. The fixture answers each interface lookup
 * with an empty list unless a test scripts a particular group, so a group is unattached by
 * default. Listings are split into pages of two, which puts references and their targets on
 * different pages. Tests read the recorded calls and warnings as well as the findings, since the
 * order of the rule's checks shows only in the lookups it makes.
 */
#include "tallymere/rules/orphaned/orphaned_security_group.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// A permission that lets traffic from (or to) these groups; "" is a pair without "GroupId".
Json from_groups(const std::vector<std::string>& group_ids) {
  // An empty list still yields a permission, only one without pairs, which is how the second test
  // gets entries that are counted but reference nothing.
  Json pairs = Json::array();
  for (const auto& id : group_ids)
    pairs.push_back(id.empty() ? Json{{"UserId", "111122223333"}} : Json{{"GroupId", id}});
  return {{"IpProtocol", "tcp"}, {"FromPort", 443}, {"ToPort", 443}, {"UserIdGroupPairs", pairs}};
}

// The patch follows JSON merge rules: a null removes the key, so a GroupName of nullptr gives a
// group with no name at all, and an array replaces the old value whole.
Json group(const std::string& id, Json fields = Json::object()) {
  Json g = {{"GroupId", id}, {"GroupName", "name-" + id}, {"VpcId", "vpc-1"}};
  g.merge_patch(fields);
  return g;
}

// The catch-all interface answer is set in the constructor, before a test adds narrower ones
// through on_interfaces_of.
class OrphanedSecurityGroupTest : public RuleTest {
 protected:
  OrphanedSecurityGroupTest() {
    aws->on("ec2", "describe_network_interfaces").returns({{"NetworkInterfaces", Json::array()}});
  }
  // The groups of the region, two to a page.
  void account(const std::vector<Json>& groups) {
    std::vector<Json> pages;
    // An even index opens a page: five groups give pages of 2, 2 and 1. An empty list gives no
    // page at all.
    for (std::size_t n = 0; n < groups.size(); ++n) {
      if (n % 2 == 0) pages.push_back({{"SecurityGroups", Json::array()}});
      pages.back()["SecurityGroups"].push_back(groups[n]);
    }
    aws->on("ec2", "describe_security_groups").pages(pages);
  }
  // The match is on the exact parameters the rule sends, so a change to the filter in
  // used_by_interface must be repeated here or the scripted answer will not apply.
  fake::Script& on_interfaces_of(const std::string& group_id) {
    return aws->on("ec2", "describe_network_interfaces")
        .when({{"Filters",
                Json::array({{{"Name", "group-id"}, {"Values", Json::array({group_id})}}})}});
  }
  // Counts calls by the group id inside the filter, which tells apart a group that was never
  // looked up from one that was looked up and found unused.
  std::size_t interface_lookups(const std::string& group_id) const {
    std::size_t n = 0;
    for (const auto& call : aws->calls("ec2", "describe_network_interfaces"))
      if (call.params["Filters"][0]["Values"][0] == group_id) ++n;
    return n;
  }

  OrphanedSecurityGroup rule;
};

TEST_F(OrphanedSecurityGroupTest, ReportsGroupsNoInterfaceUsesAndNoGroupReferences) {
  // Each group but the last has one reason to be passed over: its name, a reference from
  // "default", an inbound or outbound reference, a reference to itself, or an interface. sg-web
  // sits on the third page and names both groups of the second, so the references must be
  // collected across pages.
  account({
      group("sg-default", {{"GroupName", "default"},
                           {"IpPermissions", Json::array({from_groups({"sg-from-default"})})}}),
      group("sg-from-default"),
      group("sg-inbound-source"),
      group("sg-outbound-target"),
      group("sg-self", {{"IpPermissions", Json::array({from_groups({"sg-self"})})}}),
      group("sg-web",
            {{"IpPermissions", Json::array({from_groups({"sg-inbound-source", ""})})},
             {"IpPermissionsEgress", Json::array({from_groups({"sg-outbound-target"})})}}),
      group("sg-attached"),
      group("sg-unused", {{"GroupName", nullptr}, {"VpcId", nullptr}}),
  });
  // sg-web is attached as well, which keeps it out of the findings while its references still
  // protect the groups it names.
  on_interfaces_of("sg-attached")
      .returns({{"NetworkInterfaces", Json::array({{{"NetworkInterfaceId", "eni-1"}}})}});
  on_interfaces_of("sg-web").returns(
      {{"NetworkInterfaces", Json::array({{{"NetworkInterfaceId", "eni-2"}}})}});

  auto found = scan_by_id(rule, "us-east-1", options());
  ASSERT_EQ(found.size(), 1u);
  const core::Finding& unused = *found.at("sg-unused");
  // Comparing the dumped text fixes the order of the keys as well as their values; the removed
  // name and VPC appear as empty strings.
  EXPECT_EQ(unused.evidence.dump(),
            R"({"group_name":"","vpc_id":"","is_attached":false,)"
            R"("is_referenced_by_other_sgs":false,"inbound_rules":0,"outbound_rules":0,)"
            R"("impact_scope_reason":"Not referenced by other security groups or attached to )"
            R"(resources","cost_estimate_quality":"exact"})");
  EXPECT_EQ(unused.confidence, core::Confidence::HIGH);
  EXPECT_EQ(unused.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(unused.estimated_monthly_waste_usd, 0.0);
  // The rule sets no adjusted amount, unlike one that applies a discount to a real cost.
  EXPECT_EQ(unused.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(unused.resource_type, "ec2:security-group");
  // "default" groups cost no lookup; a referenced group still does.
  EXPECT_EQ(interface_lookups("sg-default"), 0u);
  // The interface lookup comes before the reference check, so a group kept only by its own
  // reference has still cost one call.
  EXPECT_EQ(interface_lookups("sg-self"), 1u);

  // Called directly because a scan drops referenced groups before a finding exists, so HIGH cannot
  // be seen through its results.
  EXPECT_EQ(rule.assess_impact_scope(session, {{"is_referenced", true}}, "us-east-1"),
            core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::LOW);
}

TEST_F(OrphanedSecurityGroupTest, PassesOverExemptParkedUnreadableAndMalformedGroups) {
  // Only sg-lapsed and sg-fine should survive. The parked tag is in capitals with a trailing
  // space, so matching must ignore both; the bad tag has a value but no key, and one entry has no
  // id. The failing groups stand before sg-fine, which shows that one failure does not end the
  // scan.
  account({group("sg-exempt", {{"Tags", tag_list({{"tallymere:exempt", "2026-12-31"}})}}),
           group("sg-parked", {{"Tags", tag_list({{"backup", "TRUE "}})}}),
           group("sg-lapsed", {{"Tags", tag_list({{"tallymere:exempt", "2026-01-01"}})},
                               {"IpPermissions", Json::array({from_groups({}), from_groups({})})},
                               {"IpPermissionsEgress", Json::array({from_groups({})})}}),
           group("sg-denied"), group("sg-bad-tags", {{"Tags", Json::array({{{"Value", "x"}}})}}),
           Json{{"GroupName", "no id"}},
           group("sg-fine", {{"Tags", tag_list({{"Team", "net"}})}})});
  on_interfaces_of("sg-denied").fails("UnauthorizedOperation", "not allowed");
  auto found = scan_by_id(rule, "eu-west-1", options());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("sg-fine")->ownership_signal, core::OwnershipSignal::OWNED);
  const Json& lapsed = found.at("sg-lapsed")->evidence;
  // The permissions have no pairs, yet each counts as a rule: two inbound and one outbound.
  EXPECT_EQ(lapsed["inbound_rules"], 2);
  EXPECT_EQ(lapsed["outbound_rules"], 1);
  // The lapsed exemption is noted after the evidence is built, so its key comes last.
  EXPECT_EQ(std::prev(lapsed.end()).key(), "exempt_expired");
  // An entry without an id cannot be named in the log, so the warning uses a fixed phrase in its
  // place.
  for (const char* id : {"sg-denied", "sg-bad-tags", "a resource without GroupId"})
    EXPECT_TRUE(warned(std::string("AWS-SG-001: skipping ") + id + " in eu-west-1: ")) << id;
  // Neither group may reach the interface lookup; the sum is 0 only if both counts are.
  EXPECT_EQ(interface_lookups("sg-exempt") + interface_lookups("sg-parked"), 0u);
  // The same tag no longer protects the group under these options, so the exemption depends on the
  // scan options and not on the tag alone.
  EXPECT_EQ(scan_by_id(rule, "eu-west-1", options(false)).count("sg-exempt"), 1u);
}

TEST_F(OrphanedSecurityGroupTest, RemediationRechecksTheInterfacesAndIsNeverAutomated) {
  // The finding is built by hand, without a scan, as remediation reads nothing but its fields.
  const core::Finding finding{.tenant_id = "acme",
                              .account_id = kAccount,
                              .region = "us-east-1",
                              .resource_id = "sg-0a1b2c",
                              .rule_id = "AWS-SG-001",
                              .estimated_monthly_waste_usd = 0.0};
  auto fix = rule.generate_remediation(finding);
  // The id and region need no altering, so the full script is expected and not the advisory form.
  // It must count interfaces first, then ask, then delete.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-SG-001: sg-0a1b2c\n"
            "set -euo pipefail\n"
            "\n"
            "ENI_COUNT=$(aws ec2 describe-network-interfaces --filters "
            "Name=group-id,Values='sg-0a1b2c' --region 'us-east-1' --query "
            "'length(NetworkInterfaces)' --output text)\n"
            "if [ \"$ENI_COUNT\" != \"0\" ]; then\n"
            "  echo \"SG sg-0a1b2c is now in use. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete security group sg-0a1b2c? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 delete-security-group --group-id 'sg-0a1b2c' --region 'us-east-1'\n"
            "echo \"Deleted SG sg-0a1b2c\"\n");
  // A Terraform label is built from the id with its hyphen turned into an underscore: sg-0a1b2c
  // becomes orphaned_sg_0a1b2c.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-SG-001: sg-0a1b2c\n"
            "removed {\n"
            "  from = aws_security_group.orphaned_sg_0a1b2c\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  // Both values are valid as plain YAML, so they appear without extra quotes around them.
  EXPECT_EQ(*fix.openops,
            "name: remediate-sg-0a1b2c\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Orphaned SG sg-0a1b2c\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ec2 delete-security-group --group-id 'sg-0a1b2c' --region "
            "'us-east-1'\n");
  // Launch templates and configurations may still name the group.
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{"Recreate security group with the same inbound and "
                                      "outbound rules"}));
}

}  // namespace
}  // namespace tallymere::rules::orphaned
