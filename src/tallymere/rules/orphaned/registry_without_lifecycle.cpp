/*
 * Finds ECR repositories that have no lifecycle policy, prices the images they hold and writes the
 * fix that adds a policy. The scan lists the repositories of one region and passes each to
 * evaluate, which returns early for an exempt repository and then for one that has a policy, so
 * images are listed only for those about to be reported. The finding stores the repository name in
 * its evidence, and the remediation later builds its texts from that name and the region without
 * calling AWS.
 */
#include "tallymere/rules/orphaned/registry_without_lifecycle.h"

#include <algorithm>
#include <cstdint>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace registry_without_lifecycle;

const base::Logger logger("tallymere.rules.orphaned.registry_without_lifecycle");
// Keys the permission lookup and heads the generated texts. The header's rule_id() returns the
// same text from its own literal, so both must change together.
constexpr const char* kRuleId = "AWS-ECR-001";
constexpr double kCostPerGb = 0.1;  // US dollars per GiB-month of stored images
constexpr double kBytesPerGb = 1073741824.0;
// The shell script puts this text between single quotes, so it must not contain one. The Terraform
// text below spells out the same rule by hand and has to be kept equal to it.
constexpr const char* kPolicy =
    R"({"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days",)"
    R"("selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days",)"
    R"("countNumber":14},"action":{"type":"expire"}}]})";

// True when the repository has a lifecycle policy; ECR answers
// LifecyclePolicyNotFoundException for one without. Any other failure leaves.
bool has_lifecycle_policy(providers::aws::AwsClient& ecr, const std::string& repository) {
  try {
    // The answer itself is dropped: that the call succeeds is the proof that a policy exists.
    ecr.call("get_lifecycle_policy", {{"repositoryName", repository}});
    return true;
  } catch (const AwsError& e) {
    if (e.code() == "LifecyclePolicyNotFoundException") return false;
    // A denied or throttled read must not pass for a missing policy, or a repository that has one
    // could be reported.
    throw;
  }
}

// Totals for one repository. They are 64-bit because a signed 32-bit byte count would overflow at
// 2 GiB.
struct Census {
  std::int64_t images = 0;
  std::int64_t bytes = 0;
};

// Every image of the repository, tagged or not, over every page.
Census image_census(providers::aws::AwsClient& ecr, const std::string& repository) {
  Census census;
  for (const Json& page :
       ecr.get_paginator("describe_images").paginate({{"repositoryName", repository}})) {
    const Json& images = list_or_empty(page, "imageDetails");
    // An image without a size still counts here while adding no bytes below, so the count can be
    // higher than the sizes suggest.
    census.images += static_cast<std::int64_t>(images.size());
    census.bytes += sum_field(images, "imageSizeInBytes").get<std::int64_t>();
  }
  return census;
}

// Returns null when there is nothing to report. An AwsError from one of its reads is not caught
// here; the loop in scan logs it and goes on with the next repository.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& ecr,
                          const Json& repository) {
  const std::string name = text_or(repository, "repositoryName", "unknown");
  // The repository listing carries no tags, so they take a call of their own, addressed by ARN and
  // not by name.
  const Json answer = ecr.call("list_tags_for_resource",
                               {{"resourceArn", text_or(repository, "repositoryArn", "unknown")}});
  Json tags = _extract_tags(list_or_empty(answer, "tags"));
  // Comes before the policy read, so an exempt repository costs no further calls. Only an
  // exemption counts: a tag such as backup=true does not stop the report.
  if (exempt(scan, tags)) return nullptr;
  if (has_lifecycle_policy(ecr, name)) return nullptr;

  const Census census = image_census(ecr, name);
  // For example, 3221225472 bytes / 1073741824 = 3.0 GiB, and 3.0 * 0.1 = 0.30 dollars a month.
  // The price is taken from the unrounded size; the evidence shows the size rounded to two places.
  const double size_gb = static_cast<double>(census.bytes) / kBytesPerGb;
  const double monthly = base::round_to(size_gb * kCostPerGb, 2);
  // A missing creation time becomes null in the evidence, and text that is not a time is passed on
  // as it stands.
  const std::optional<std::string> created = time_text(repository, "createdAt");

  // generate_remediation reads repository_name back from here, so that key must keep its name.
  Json evidence = {
      {"repository_name", name},
      {"repository_uri", text_or(repository, "repositoryUri", "")},
      {"image_count", census.images},
      {"total_size_gb", base::round_to(size_gb, 2)},
      {"created_at", created ? Json(*created) : Json()},
      {"has_lifecycle_policy", false},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "Adding a lifecycle policy prunes old images; active images "
       "referenced by running containers are not affected"},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(name);
  // The third numbers add up to 1.0 and the last ones are capped at 1.0: size reaches its cap at 5
  // GiB, count at 50 images. One image of 10 GiB gives min(2.0, 1.0) = 1.0 for size and 1 / 50 =
  // 0.02 for count.
  finding->confidence = core::ConfidenceEngine().evaluate({
      {"no_lifecycle_policy", true, 0.5, 1.0},
      {"total_size_gb", size_gb, 0.3, std::min(size_gb / 5.0, 1.0)},
      {"image_count", census.images, 0.2, std::min(static_cast<double>(census.images) / 50.0, 1.0)},
  });
  finding->evidence = std::move(evidence);
  // Has to run before the next line, which moves the tags into the finding.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  // A price that rounds to 0.00, as for an empty repository or one of 3000 bytes, leaves both
  // amounts unset; the finding is still returned.
  if (monthly > 0) {
    finding->estimated_monthly_waste_usd = monthly;
    finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  }
  return finding;
}

}  // namespace

// An entry with only "Key": "Team" gives {"Team": ""}, and one with only "Value": "orphan" gives
// {"": "orphan"}.
Json registry_without_lifecycle::_extract_tags(const Json& tag_list) {
  return tags_from_list(tag_list, MissingTagPart::empty);
}

std::vector<std::string> ECRNoLifecyclePolicy::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// A description kept by hand, so it must follow changes to the calls made in scan and evaluate.
// Listing images is marked conditional because evaluate may return before it.
std::vector<core::ApiCallDescriptor> ECRNoLifecyclePolicy::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
      core::ApiCallDescriptor("ecr", "describe_repositories", "fixed", 1,
                              "Paginated; returns all ECR repositories in the region"),
      core::per_resource("ecr", "list_tags_for_resource",
                         "1 call per repository for exemption/ownership check"),
      core::per_resource("ecr", "get_lifecycle_policy",
                         "1 call per repository to check for lifecycle policy"),
      core::per_resource("ecr", "describe_images",
                         "Paginated; 1+ calls per repository without a lifecycle policy to "
                         "calculate image count and total size",
                         "per_resource_conditional"),
  };
}

// A failure on one repository is logged and passed over, while a failed listing ends the scan with
// the exception. The lambda refers to the local scan and client, so it is only valid during this
// call.
core::FindingList ECRNoLifecyclePolicy::scan(providers::aws::SafeSession& session,
                                             const std::string& region,
                                             const std::string& tenant_id,
                                             const core::ScanOptions& options) const {
  auto ecr = session.client("ecr", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  core::FindingList findings;
  for (const Json& page : ecr->get_paginator("describe_repositories").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "repositories"), "repositoryName", findings,
                  [&](const Json& repository) { return evaluate(scan, *ecr, repository); });
  return findings;
}

// Builds text and runs nothing. The args object takes in the repository name and the region as
// they are quoted and remembers whether it had to change one, which decides the form of the result
// at the end.
core::Remediation ECRNoLifecyclePolicy::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  const std::string raw_name = evidence_text(finding.evidence, "repository_name", "unknown");
  // Two forms of one name: this one goes inside double-quoted messages and comments, while
  // name_arg already has its own quotes and stands as a bare command argument.
  const std::string name = args.for_double_quotes(raw_name);
  const std::string name_arg = args.quoted(raw_name);
  const std::string region_arg = args.quoted(finding.region);
  const std::string title = "# TallyMere — " + std::string(kRuleId) + ": ";

  // In the script, the policy lookup sits in an if so that its expected failure does not end the
  // run under set -e. Its redirections are order-dependent: stderr goes to the captured output
  // first and stdout is then dropped, so ERRORS holds only the error text. Just the not-found code
  // lets the script go on to the prompt; a policy that exists or another error exits with 1.
  core::Remediation fix{
      .safe_to_automate = true,
      .requires_approval = false,
      .cli_script = text_lines({
          "#!/bin/bash",
          title + "Add lifecycle policy to " + name,
          "set -euo pipefail",
          "",
          "POLICY='" + std::string(kPolicy) + "'",
          "",
          "# Stop when the repository has a lifecycle policy: putting one would replace it",
          "if ERRORS=$(aws ecr get-lifecycle-policy --repository-name " + name_arg + " --region " +
              region_arg + " 2>&1 >/dev/null); then",
          "  echo \"ERROR: Repository " + name +
              " already has a lifecycle policy. Review it instead of replacing it.\"",
          "  exit 1",
          "elif [[ \"$ERRORS\" != *\"(LifecyclePolicyNotFoundException)\"* ]]; then",
          "  echo \"ERROR: Cannot read the lifecycle policy of " + name + ":\"",
          "  echo \"$ERRORS\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Add lifecycle policy to " + name + "?"),
          "",
          "aws ecr put-lifecycle-policy --repository-name " + name_arg +
              " --lifecycle-policy-text \"$POLICY\" --region " + region_arg,
          "echo \"Lifecycle policy added to " + name + "\"",
      }),
      .terraform = text_lines({
          title + name,
          "# Add lifecycle policy to ECR repository:",
          "# resource \"aws_ecr_lifecycle_policy\" \"" + remediation::tf_label(name) + "\" {",
          "#   repository = \"" + name + "\"",
          "#   policy     = jsonencode({",
          "#     rules = [{",
          "#       rulePriority = 1",
          "#       description  = \"Expire untagged images after 14 days\"",
          "#       selection = {",
          "#         tagStatus   = \"untagged\"",
          "#         countType   = \"sinceImagePushed\"",
          "#         countUnit   = \"days\"",
          "#         countNumber = 14",
          "#       }",
          "#       action = { type = \"expire\" }",
          "#     }]",
          "#   })",
          "# }",
      }),
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("add-lifecycle-" + name),
          "steps:",
          "  - notify:",
          "      message: \"ECR repository " + name + " has no lifecycle policy\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remediation::yaml_scalar("aws ecr put-lifecycle-policy "
                                                      "--repository-name " +
                                                      name_arg + " --region " + region_arg +
                                                      " --lifecycle-policy-text '...'"),
      }),
      .preconditions = {"Review which images are still in use before applying policy",
                        "Ensure CI/CD pipelines tag images appropriately"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Delete the lifecycle policy with aws ecr delete-lifecycle-policy"},
      .reversible = true,
      .risk_summary = "Low risk — only prunes untagged images older than 14 days",
  };
  // If quoting had to change a value, the commands would name something other than the real
  // repository, so the whole fix becomes manual advice. The name team/app@v2 is such a case.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// Ignores its arguments and gives the same level that evaluate writes into the finding.
core::BlastRadiusLevel ECRNoLifecyclePolicy::assess_impact_scope(providers::aws::SafeSession&,
                                                                 const Json&,
                                                                 const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::orphaned

// Registers the rule class when the module is initialised.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::orphaned::ECRNoLifecyclePolicy>();
}
