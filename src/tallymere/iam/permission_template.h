// The read-only IAM documents a scan needs: the policy for chosen rules and features, the
// member-account role of organisation scans, and a single-account CloudFormation template.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::iam {

// The role name the generated role and template use unless told otherwise.
inline constexpr const char* DEFAULT_ROLE_NAME = "TallyMereReadOnly";

// What a policy grants besides the actions every scan needs.
struct PolicyOptions {
  // The rules whose actions are granted; absent or empty means every rule. An identifier
  // without permissions listed is left out with a warning.
  std::optional<std::vector<std::string>> rule_ids;
  bool include_pricing = true;
  bool include_ingestion = false;
  bool include_cur = false;
  // Adds a second statement for the scan archive, limited to `scan_archive_bucket`.
  bool include_scan_archive = false;
  bool include_tagging = false;
  bool include_bedrock = false;
  std::optional<std::string> scan_archive_bucket;
};

// The policy document {"Version", "Statement"}: the read statement "TallyMereScanReadOnly"
// on every resource with the sorted, unique actions, then, with the archive, the bucket
// statement "TallyMereScanHistoryBucket" on the bucket and its objects. `include_org` adds
// the Organizations actions of organisation scans. Throws ValueError when the archive is
// asked for without a bucket, or when the bucket is not a valid bucket name.
Json generate_iam_policy(const PolicyOptions& options = {}, bool include_org = false);

// Whether a text is a name IAM accepts for a role (1 to 64 letters, digits or "+=,.@_-"), and
// whether it is an AWS account id (12 digits): the only forms the documents take, and the
// forms an organisation scan sends to STS.
bool is_role_name(const std::string& text);
bool is_account_id(const std::string& text);
// Whether a text is an S3 bucket name (3 to 63 of a-z, 0-9, "." and "-", starting and ending
// with a letter or digit), the only form the archive's statement takes.
bool is_bucket_name(const std::string& text);
// The three forms in words, for messages that refuse a value.
inline constexpr const char* ROLE_NAME_FORM =
    "1 to 64 letters, digits or characters of \"+=,.@_-\"";
inline constexpr const char* ACCOUNT_ID_FORM = "a 12-digit AWS account id";
inline constexpr const char* BUCKET_NAME_FORM =
    "an S3 bucket name: 3 to 63 characters of a-z, 0-9, \".\" and \"-\", starting and ending "
    "with a letter or digit";

// The role an organisation scan assumes in each member account: {"role_name",
// "trust_policy", "permissions_policy"}. The trust policy admits the management account's
// principals only under the scanner's session name, and only with `external_id` when one is
// given; the permissions cover every rule with pricing, ingestion and CUR. Throws ValueError
// for an account id that is not 12 digits or an invalid role name.
Json generate_member_role_policy(const std::string& management_account_id,
                                 const std::string& role_name = DEFAULT_ROLE_NAME,
                                 const std::optional<std::string>& external_id = std::nullopt);

// A CloudFormation template (YAML) that creates the read-only role in one account, trusted
// by that account only. Organisation actions are never part of it. Throws the ValueError of
// generate_iam_policy, and one for an invalid role name.
std::string generate_single_account_cfn(const PolicyOptions& options = {},
                                        const std::string& role_name = DEFAULT_ROLE_NAME);

// The JSON text of a policy document or member-role result: two-space indentation, keys in
// their order, non-ASCII characters as \u escapes, no line break at the end.
std::string format_policy_json(const Json& policy);

}  // namespace tallymere::iam
