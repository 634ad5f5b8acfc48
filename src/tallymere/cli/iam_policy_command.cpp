// `tallymere iam-policy`: the read-only IAM policy a scan needs, the member-account role of
// organisation scans, or a CloudFormation template that creates the role in one account.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/json.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/iam/permission_template.h"

namespace tallymere::cli {
namespace {

// Option values as the parser leaves them. A default stands for an option that was not typed, and
// the optionals keep "not given" apart from "given but empty", which check_args() and
// run_iam_policy() treat differently.
struct IamPolicyArgs {
  std::vector<std::string> rules;
  bool no_pricing = false;
  bool ingestion = false;
  bool cur = false;
  bool org = false;
  bool tagging = false;
  bool bedrock = false;
  bool s3_store = false;
  std::optional<std::string> s3_store_bucket;
  bool cfn = false;
  bool member_role = false;
  std::optional<std::string> role_name;
  std::optional<std::string> management_account;
  std::optional<std::string> external_id;
  std::optional<std::string> output;
};

iam::PolicyOptions policy_options(const IamPolicyArgs& args) {
  iam::PolicyOptions options;
  // Without --rules the field keeps its own default rather than being set to an empty list.
  if (!args.rules.empty()) options.rule_ids = args.rules;
  options.include_pricing = !args.no_pricing;
  options.include_ingestion = args.ingestion;
  options.include_cur = args.cur;
  options.include_scan_archive = args.s3_store;
  options.include_tagging = args.tagging;
  options.include_bedrock = args.bedrock;
  options.scan_archive_bucket = args.s3_store_bucket;
  return options;
}

// An option's value that must have one of the documents' forms.
void check_option(const std::optional<std::string>& value, bool (*valid)(const std::string&),
                  const std::string& option, const std::string& form) {
  // An absent option passes, while one given as an empty string still goes to `valid`. The value
  // is printed as a JSON string, so quotes and control characters in it appear escaped.
  if (value && !valid(*value))
    throw ValueError(option + " must be " + form + "; got " + base::dump_json_line(Json(*value)));
}

// The values of the options, checked before any document is built, in the words of the
// options the user typed.
void check_args(const IamPolicyArgs& args) {
  // The parser ties the bucket to --s3-store but not the reverse, so a lone --s3-store is caught
  // here. `--s3-store-bucket ""` also stops here, before the form check below.
  if (args.s3_store && (!args.s3_store_bucket || args.s3_store_bucket->empty()))
    throw ValueError(
        "--s3-store needs --s3-store-bucket NAME: the archive's statement is limited to that "
        "bucket, so its S3 writes are never granted on every resource");
  check_option(args.s3_store_bucket, iam::is_bucket_name, "--s3-store-bucket",
               iam::BUCKET_NAME_FORM);
  // Checked in every mode, so a malformed name is reported for its form even where document()
  // would refuse the option altogether.
  check_option(args.role_name, iam::is_role_name, "--role-name", iam::ROLE_NAME_FORM);
  check_option(args.management_account, iam::is_account_id, "--management-account",
               iam::ACCOUNT_ID_FORM);
}

// The document asked for; ValueError for values that cannot go into it.
std::string document(const IamPolicyArgs& args) {
  const std::string role = args.role_name.value_or(iam::DEFAULT_ROLE_NAME);
  // Dereferencing management_account relies on --member-role needing --management-account in the
  // parser; without that rule this would read an empty optional.
  if (args.member_role)
    return iam::format_policy_json(
               iam::generate_member_role_policy(*args.management_account, role, args.external_id)) +
           "\n";
  // The template is returned as generated, whereas the two JSON documents get a final newline
  // here.
  if (args.cfn) return iam::generate_single_account_cfn(policy_options(args), role);
  // Tests the option itself, since `role` already holds the default and no longer shows whether a
  // name was typed.
  if (args.role_name)
    throw ValueError("--role-name names the role of --cfn or --member-role; a policy has none");
  return iam::format_policy_json(iam::generate_iam_policy(policy_options(args), args.org)) + "\n";
}

// Builds the whole text before writing any of it, so a rejected value leaves no partial output.
// Only a ValueError from the checks or the generators becomes a usage exit; other exceptions pass
// through.
void run_iam_policy(const IamPolicyArgs& args) {
  std::string text;
  try {
    if (args.output) check_output_path(*args.output);
    check_args(args);
    text = document(args);
  } catch (const ValueError& e) {
    report_error(e.what());
    throw CommandExit{kExitUsage};
  }
  // Comes after the build, so a command that fails on its values prints just the error. The
  // document is still written.
  if (args.external_id && args.external_id->empty())
    report_warning("--external-id is empty: the trust policy requires no external ID");
  if (!args.output) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // Outside the try block: a failed write reaches the caller and is not reported as a usage error.
  base::write_file_atomically(*args.output, text);
}

}  // namespace

// The options keep references to the fields of `args` and are filled after this function has
// returned, so the struct lives on the heap and the callback's copy of the pointer keeps it alive.
void add_iam_policy_command(CLI::App& app) {
  auto args = std::make_shared<IamPolicyArgs>();
  auto* cmd = app.add_subcommand(
      "iam-policy",
      "Print the read-only IAM policy a scan needs (JSON), the member-account role of "
      "organisation scans (--member-role) or a CloudFormation template for one account (--cfn)");
  // The delimiter splits one value: `--rules a,b` gives two entries.
  auto* rules = cmd->add_option("--rules", args->rules,
                                "Rule identifiers to grant, comma-separated (default: every rule)")
                    ->delimiter(',');
  auto* no_pricing =
      cmd->add_flag("--no-pricing", args->no_pricing, "Leave out the AWS Price List actions");
  auto* ingestion =
      cmd->add_flag("--ingestion", args->ingestion,
                    "Add Compute Optimizer and Cost Optimization Hub recommendations");
  auto* cur = cmd->add_flag("--cur", args->cur,
                            "Add the Athena and Glue actions that read the Cost and Usage Report");
  auto* org = cmd->add_flag("--org", args->org,
                            "Add listing the Organization's accounts and assuming the member role");
  auto* tagging =
      cmd->add_flag("--tagging", args->tagging, "Add the tag lookup of --skip-empty-regions");
  auto* bedrock = cmd->add_flag("--bedrock", args->bedrock, "Add read-only Bedrock access");
  auto* s3_store =
      cmd->add_flag("--s3-store", args->s3_store,
                    "Add a statement for the scan archive's bucket (needs --s3-store-bucket)");
  auto* bucket = cmd->add_option("--s3-store-bucket", args->s3_store_bucket,
                                 "The scan archive's bucket; the statement is limited to it")
                     ->needs(s3_store);
  auto* cfn = cmd->add_flag("--cfn", args->cfn,
                            "Write a CloudFormation template (YAML) that creates a read-only role "
                            "in this account")
                  ->excludes(org);
  auto* member_role = cmd->add_flag(
      "--member-role", args->member_role,
      "Write the trust and permissions policies of the role organisation scans assume in member "
      "accounts");
  // Has no needs() because either of two flags may accompany it; document() refuses it when
  // neither is set.
  cmd->add_option("--role-name", args->role_name,
                  "Name of the role (--cfn, --member-role; default TallyMereReadOnly)");
  auto* account = cmd->add_option("--management-account", args->management_account,
                                  "Account id of the management account that scans (--member-role)")
                      ->needs(member_role);
  cmd->add_option("--external-id", args->external_id,
                  "External ID the member role requires (--member-role)")
      ->needs(member_role);
  // Set here because `account` is declared after `member_role`. With the needs() above, each of
  // the two options now requires the other.
  member_role->needs(account);
  // A new option that shapes only the policy belongs in this list, or --member-role would accept
  // it and ignore it. --role-name, --external-id and the output option stay out because they work
  // with --member-role.
  for (auto* other :
       {rules, no_pricing, ingestion, cur, org, tagging, bedrock, s3_store, bucket, cfn})
    member_role->excludes(other);
  add_output_option(cmd, args->output);
  cmd->callback([args] { run_iam_policy(*args); });
}

}  // namespace tallymere::cli
