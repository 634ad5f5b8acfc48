/*
 * Builds the IAM documents that grant a scan its access: a policy as JSON, the trust and
 * permissions pair for a role in a member account, and a CloudFormation template for a single
 * account. generate_iam_policy is the core; the other two generators call it and wrap what it
 * returns. Role names, bucket names and account numbers are checked against a fixed form before
 * the result is returned, and a bad one raises ValueError. The scan actions are gathered from the
 * AWS tables in a sorted set, so overlapping groups leave no duplicates and the order is stable.
 */
#include "tallymere/iam/permission_template.h"

#include <algorithm>
#include <regex>
#include <set>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/organizations.h"
#include "tallymere/providers/aws/wire/endpoints.h"
#include "tallymere/remediation/sanitize.h"

namespace tallymere::iam {
namespace {

namespace aws = providers::aws;
using remediation::yaml_scalar;

const base::Logger logger("tallymere.iam.permission_template");

// The YAML text in bucket_block and generate_single_account_cfn spells out the same version, so a
// change here has to be repeated there.
constexpr const char* kPolicyVersion = "2012-10-17";

// Names go into JSON and YAML documents: only the forms AWS itself accepts get that far.
[[noreturn]] void refuse(const std::string& value, const std::string& argument,
                         const std::string& option, const std::string& expected) {
  // The value is quoted as JSON, so a line break or quote inside it appears escaped in the
  // message.
  throw ValueError(argument + " must be " + expected + " (" + option + "); got " +
                   base::dump_json_line(Json(value)));
}

void check_role_name(const std::string& role_name) {
  if (!is_role_name(role_name)) refuse(role_name, "role_name", "--role-name", ROLE_NAME_FORM);
}

void check_bucket_name(const std::string& bucket) {
  if (!is_bucket_name(bucket))
    refuse(bucket, "scan_archive_bucket", "--s3-store-bucket", BUCKET_NAME_FORM);
}

void check_account_id(const std::string& account_id) {
  if (!is_account_id(account_id))
    refuse(account_id, "management_account_id", "--management-account", ACCOUNT_ID_FORM);
}

void add_all(std::set<std::string>& actions, const std::vector<std::string>& more) {
  actions.insert(more.begin(), more.end());
}

// The actions of the target rules: the given ones, or every rule when none is given.
void add_rule_actions(std::set<std::string>& actions,
                      const std::optional<std::vector<std::string>>& rule_ids) {
  // An empty list means the same as no list: permissions for every rule, not for none.
  if (!rule_ids || rule_ids->empty()) {
    for (const auto& [rule_id, rule_actions] : aws::rule_permission_table())
      add_all(actions, rule_actions);
    return;
  }
  const auto& table = aws::rule_permission_table();
  // Holds the unknown rules already reported; insert yields false for a repeat, so a rule listed
  // twice is logged once. An unknown rule does not stop the policy from being built.
  std::set<std::string> warned;
  for (const auto& rule_id : *rule_ids) {
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const auto& row) { return row.first == rule_id; });
    if (entry != table.end()) {
      add_all(actions, entry->second);
    } else if (warned.insert(rule_id).second) {
      logger.warning(
          "Unknown rule %r: no IAM permissions are listed for it, so it adds "
          "nothing to the policy",
          rule_id);
    }
  }
}

// Takes the list by value, so sorting leaves the shared permission list in its own order.
Json sorted(std::vector<std::string> actions) {
  std::sort(actions.begin(), actions.end());
  return Json(actions);
}

// The YAML list items of a statement's actions, 18 blanks deep, without a final line break.
std::string action_lines(const Json& actions) {
  std::string lines;
  for (const auto& action : actions) {
    // Breaks go between items and not after the last, because both callers supply the break that
    // follows.
    if (!lines.empty()) lines += '\n';
    lines += std::string(18, ' ') + "- " + yaml_scalar(action.get<std::string>());
  }
  return lines;
}

std::string bucket_block(const Json& actions, const std::string& bucket) {
  return "\n"
         "        - PolicyName: TallyMereScanHistoryBucket\n"
         "          PolicyDocument:\n"
         "            Version: '2012-10-17'\n"
         "            Statement:\n"
         "              - Sid: TallyMereScanHistoryBucket\n"
         "                Effect: Allow\n"
         "                Action:\n" +
         action_lines(actions) +
         "\n"
         "                Resource:\n"
         "                  - " +
         yaml_scalar("arn:aws:s3:::" + bucket) +
         "\n"
         "                  - " +
         yaml_scalar("arn:aws:s3:::" + bucket + "/*");
}

}  // namespace

Json generate_iam_policy(const PolicyOptions& options, bool include_org) {
  const auto& bucket = options.scan_archive_bucket;
  // Checked before anything is built, as the archive statement below dereferences the bucket.
  if (options.include_scan_archive && (!bucket || bucket->empty()))
    throw ValueError(
        "include_scan_archive=True requires scan_archive_bucket to be a non-empty bucket name. "
        "The S3 statement is scoped to that bucket so s3:PutObject/s3:GetObject/s3:ListBucket "
        "are never paired with Resource: '*'. Pass --s3-store-bucket NAME (or omit --s3-store).");
  // The name is held to the form even when the archive statement is switched off, so a malformed
  // one fails either way.
  if (bucket && !bucket->empty()) check_bucket_name(*bucket);

  std::set<std::string> actions;
  add_all(actions, aws::COMMON_PERMISSIONS);
  if (options.include_pricing) add_all(actions, aws::PRICING_PERMISSIONS);
  if (options.include_ingestion) add_all(actions, aws::INGESTION_PERMISSIONS);
  if (options.include_cur) add_all(actions, aws::CUR_PERMISSIONS);
  if (include_org) add_all(actions, aws::ORG_PERMISSIONS);
  if (options.include_tagging) add_all(actions, aws::TAGGING_PERMISSIONS);
  if (options.include_bedrock) add_all(actions, aws::BEDROCK_PERMISSIONS);
  add_rule_actions(actions, options.rule_ids);

  Json statements = Json::array();
  // generate_single_account_cfn reads the statements by position: this one must stay at index 0
  // and the archive statement at index 1.
  statements.push_back({{"Sid", "TallyMereScanReadOnly"},
                        {"Effect", "Allow"},
                        {"Action", Json(std::vector<std::string>(actions.begin(), actions.end()))},
                        {"Resource", "*"}});
  if (options.include_scan_archive) {
    const std::string arn = "arn:aws:s3:::" + *bucket;
    statements.push_back({{"Sid", "TallyMereScanHistoryBucket"},
                          {"Effect", "Allow"},
                          {"Action", sorted(aws::SCAN_ARCHIVE_PERMISSIONS)},
                          {"Resource", Json::array({arn, arn + "/*"})}});
  }
  return {{"Version", kPolicyVersion}, {"Statement", statements}};
}

// The whole text has to match, so an empty name, a 65th character or a trailing line break is
// refused. The expression is compiled once, on first use.
bool is_role_name(const std::string& text) {
  static const std::regex form("[A-Za-z0-9+=,.@_-]{1,64}");
  return std::regex_match(text, form);
}

bool is_account_id(const std::string& text) {
  static const std::regex form("[0-9]{12}");
  return std::regex_match(text, form);
}

bool is_bucket_name(const std::string& text) { return aws::wire::is_bucket_name(text); }

Json generate_member_role_policy(const std::string& management_account_id,
                                 const std::string& role_name,
                                 const std::optional<std::string>& external_id) {
  check_account_id(management_account_id);
  check_role_name(role_name);
  // Entries under StringEquals must all hold: the caller has to use the fixed session name and,
  // when an external ID is set, present that too. An empty external ID adds no condition, the same
  // as none.
  Json condition = {{"sts:RoleSessionName", aws::_TALLYMERE_SESSION_NAME}};
  if (external_id && !external_id->empty()) condition["sts:ExternalId"] = *external_id;
  // Naming the account's root as principal singles out no user; the management account's own
  // policies decide who in it may assume the role.
  const Json trust_statement = {
      {"Sid", "AllowManagementAccountAssume"},
      {"Effect", "Allow"},
      {"Principal", {{"AWS", "arn:aws:iam::" + management_account_id + ":root"}}},
      {"Action", "sts:AssumeRole"},
      {"Condition", {{"StringEquals", condition}}}};

  PolicyOptions permissions;
  permissions.include_ingestion = true;
  permissions.include_cur = true;
  return {{"role_name", role_name},
          {"trust_policy", {{"Version", kPolicyVersion}, {"Statement", {trust_statement}}}},
          {"permissions_policy", generate_iam_policy(permissions)}};
}

std::string generate_single_account_cfn(const PolicyOptions& options,
                                        const std::string& role_name) {
  // Runs before the role name check, so with both names malformed the error is about the bucket.
  // It also ensures that the bucket has a value when the archive is included, which the
  // dereference below needs.
  const Json policy = generate_iam_policy(options);
  check_role_name(role_name);
  const Json& statements = policy["Statement"];
  const std::string archive =
      options.include_scan_archive
          ? bucket_block(statements[1]["Action"], *options.scan_archive_bucket)
          : "";
  // Indentation is part of the result, as the YAML is joined as plain text. The archive block
  // slots in between the Resource line and the break before Tags; when it is empty the two simply
  // meet. The role name goes through yaml_scalar, since a name such as 123 passes the form check
  // yet would be a number in bare YAML.
  return "AWSTemplateFormatVersion: '2010-09-09'\n"
         "Description: >-\n"
         "  TallyMere read-only IAM role for single-account scanning.\n"
         "  Generated by tallymere iam-policy --cfn.\n"
         "\n"
         "Parameters:\n"
         "  RoleName:\n"
         "    Type: String\n"
         "    Default: " +
         yaml_scalar(role_name) +
         "\n"
         "    Description: Name of the IAM role to create\n"
         "\n"
         "Resources:\n"
         "  TallyMereReadOnlyRole:\n"
         "    Type: AWS::IAM::Role\n"
         "    Properties:\n"
         "      RoleName: !Ref RoleName\n"
         "      AssumeRolePolicyDocument:\n"
         "        Version: '2012-10-17'\n"
         "        Statement:\n"
         "          - Sid: AllowLocalAssume\n"
         "            Effect: Allow\n"
         "            Principal:\n"
         "              AWS: !Sub 'arn:aws:iam::${AWS::AccountId}:root'\n"
         "            Action: sts:AssumeRole\n"
         "      Policies:\n"
         "        - PolicyName: TallyMereScanReadOnly\n"
         "          PolicyDocument:\n"
         "            Version: '2012-10-17'\n"
         "            Statement:\n"
         "              - Sid: TallyMereScanReadOnly\n"
         "                Effect: Allow\n"
         "                Action:\n" +
         action_lines(statements[0]["Action"]) +
         "\n"
         "                Resource: '*'" +
         archive +
         "\n"
         "      Tags:\n"
         "        - Key: tallymere:managed\n"
         "          Value: 'true'\n"
         "        - Key: tallymere:purpose\n"
         "          Value: single-account-scan\n"
         "\n"
         "Outputs:\n"
         "  RoleArn:\n"
         "    Description: ARN of the TallyMere read-only role\n"
         "    Value: !GetAtt TallyMereReadOnlyRole.Arn\n"
         "  RoleName:\n"
         "    Description: Name of the TallyMere read-only role\n"
         "    Value: !Ref TallyMereReadOnlyRole\n";
}

std::string format_policy_json(const Json& policy) {
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  return base::dump_json(policy, style);
}

}  // namespace tallymere::iam

TALLYMERE_MODULE_INIT {}
