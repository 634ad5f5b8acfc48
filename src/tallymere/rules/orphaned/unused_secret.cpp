/*
 * Turns the Secrets Manager secrets of a region that have gone unread for 90 days or more, or have
 * no usable read date, into findings. The scan pages through the listing and hands the entries to
 * evaluate, which drops those scheduled for deletion, exempt or recently read before it scores the
 * rest. The evidence stored on a finding is also the input of generate_remediation, so the
 * "secret_name" key ties the two together. An entry with a malformed field is skipped with a
 * warning, while a failed listing ends the scan.
 */
#include "tallymere/rules/orphaned/unused_secret.h"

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

using namespace unused_secret;

const base::Logger logger("tallymere.rules.orphaned.unused_secret");
constexpr const char* kRuleId = "AWS-SECRETS-001";
constexpr double kSecretCostPerMonth = 0.40;  // US dollars per stored secret
// Serves both as the cutoff in evaluate and as "lookback_days" in the evidence, so the two cannot
// drift apart.
constexpr int kAccessLookbackDays = 90;
// Affects only the access score; whether a secret is reported depends on kAccessLookbackDays.
constexpr double kLongUnreadDays = 180;

// When the secret was last read; none when never (or when its date does not parse).
std::optional<base::DateTime> last_accessed(const Json& secret, const std::string& name) {
  const Json& value = field(secret, "LastAccessedDate");
  if (value.is_null()) return std::nullopt;
  // A value that is not text is dumped to its JSON form, so it goes through the same parse and can
  // be shown in the debug line.
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  auto parsed = base::DateTime::try_parse_iso(text);
  if (!parsed) {
    logger.debug("Could not parse LastAccessedDate for %s: %s", name, text);
    return std::nullopt;
  }
  // A date without an offset is taken as UTC. The result must carry an offset because evaluate
  // subtracts it from the scan time.
  return parsed->is_aware() ? *parsed : parsed->with_offset(0);
}

// A truth value field: false when absent or null.
bool flag(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  if (value.is_null()) return false;
  // The throw rejects one secret, not the scan: evaluate_each logs the entry as skipped and goes
  // on with the next.
  if (!value.is_boolean())
    throw TypeError("field \"" + std::string(key) + "\" is not a truth value");
  return value.get<bool>();
}

core::FindingPtr evaluate(const RegionScan& scan, const Json& secret) {
  // Tested before the exemption, so a secret that is both deleted and exempt leaves without a log
  // line.
  if (!field(secret, "DeletedDate").is_null()) return nullptr;  // scheduled for deletion
  const std::string name = text_or(secret, "Name", "unknown");
  const std::string arn = text_or(secret, "ARN", "unknown");
  Json tags = _extract_tags(list_or_empty(secret, "Tags"));
  if (exempt(scan, tags)) {
    logger.debug("Skipping exempt secret %s", name);
    return nullptr;
  }

  const std::optional<base::DateTime> last_read = last_accessed(secret, name);
  std::optional<double> days_since_access;
  // Fractional days: a read at 2025-10-24T10:30 UTC and a scan at 2026-01-22T10:30 UTC give
  // exactly 90.0.
  if (last_read) days_since_access = base::total_seconds(scan.scan_time - *last_read) / 86400;
  // The comparison is strict and uses the unrounded age, so 90.0 is reported and 89.96 is not,
  // though it would round to 90.0. A read date after the scan gives a negative age and is dropped
  // too. With no age the test is passed over and the secret stays a candidate.
  if (days_since_access && *days_since_access < kAccessLookbackDays) return nullptr;

  // Read only after the early returns, so a malformed flag matters just for secrets that would be
  // reported.
  const bool rotation = flag(secret, "RotationEnabled");
  const bool untagged = !has_owner_key(tags, OWNER_OR_CREATOR_KEYS);
  // An unknown age scores like a very old one. Exactly 180 days still scores 0.7; 180.1 scores
  // 1.0.
  const double access_score =
      !days_since_access || *days_since_access > kLongUnreadDays ? 1.0 : 0.7;

  Json evidence = {
      {"secret_name", name},
      {"secret_arn", arn},
      {"last_accessed_date", last_read ? Json(last_read->isoformat()) : Json()},
      {"days_since_access",
       days_since_access ? Json(base::round_to(*days_since_access, 1)) : Json()},
      {"created_date", time_text(secret, "CreatedDate").value_or("")},
      {"rotation_enabled", rotation},
      {"lookback_days", kAccessLookbackDays},
      {"impact_scope_reason",
       "Deleting a secret that is still referenced by applications will cause authentication "
       "failures. Secret names cannot be reused for 7 days after deletion."},
      {"cost_estimate_quality", "exact"},
  };

  auto finding = scan.new_finding(arn);
  // The weights 0.5, 0.2 and 0.3 add up to 1. A secret read 120 days ago, with rotation on and an
  // owner tag, gets 0.5 * 0.7 + 0.2 * 0.3 + 0.3 * 0.3 = 0.5; one never read, without rotation or
  // owner, gets 1.0.
  finding->confidence = core::ConfidenceEngine().evaluate({
      {"no_recent_access", true, 0.5, access_score},
      {"rotation_disabled", !rotation, 0.2, rotation ? 0.3 : 1.0},
      {"ownership", untagged, 0.3, untagged ? 1.0 : 0.3},
  });
  finding->evidence = std::move(evidence);
  // The tags are moved out here, so the exemption and owner checks that read them have to come
  // earlier.
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  finding->estimated_monthly_waste_usd = kSecretCostPerMonth;
  finding->adjusted_monthly_waste_usd = scan.discounted(kSecretCostPerMonth);
  finding->ownership_signal =
      untagged ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED;
  return finding;
}

}  // namespace

Json unused_secret::_extract_tags(const Json& tag_list) {
  return tags_from_list(tag_list, MissingTagPart::empty);
}

std::vector<std::string> UnusedSecret::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId, {"secretsmanager:ListSecrets"});
}

std::vector<core::ApiCallDescriptor> UnusedSecret::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("secretsmanager", "list_secrets", "fixed", 1,
                              "Paginated list of all secrets (includes LastAccessedDate)"),
  };
}

core::FindingList UnusedSecret::scan(providers::aws::SafeSession& session,
                                     const std::string& region, const std::string& tenant_id,
                                     const core::ScanOptions& options) const {
  auto secrets = session.client("secretsmanager", region);
  // One RegionScan serves all pages, so every secret is aged against the same scan time.
  const RegionScan scan(*this, session, region, tenant_id, options);
  core::FindingList findings;
  // A page without "SecretList" counts as empty. The listing call runs outside evaluate_each,
  // which is why its failure is not swallowed as a skipped entry.
  for (const Json& page : secrets->get_paginator("list_secrets").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "SecretList"), "Name", findings,
                  [&](const Json& secret) { return evaluate(scan, secret); });
  return findings;
}

core::Remediation UnusedSecret::generate_remediation(const core::Finding& finding) const {
  // Works from the evidence alone; a finding without "secret_name" yields the name "unknown".
  const remediation::SafeIdentifier name =
      remediation::safe_identifier(evidence_text(finding.evidence, "secret_name", "unknown"));
  // If sanitising changed the name, a command built from the result would point at a different
  // secret, so the step then describes the restore in words. For example "prod/db" is kept and
  // gets a command, while "api-key@prod" is altered and gets none.
  const std::string restore =
      name.altered
          ? "Restore the secret within the 7-30 day recovery window with aws secretsmanager "
            "restore-secret; its name holds characters that are not safe in a command, so no "
            "command is proposed."
          : "Restore the secret within the 7-30 day recovery window using: aws secretsmanager "
            "restore-secret --secret-id \"" +
                name.text + "\"";
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::nullopt,
      .preconditions = {"Search codebase for references to this secret name/ARN",
                        "Verify no Lambda functions or ECS tasks reference this secret",
                        "Check CloudTrail for recent GetSecretValue API calls"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {restore},
      .reversible = true,
      .risk_summary =
          "Secret deletion breaks any application referencing it. AWS has a 7-30 "
          "day recovery window.",
  };
}

core::BlastRadiusLevel UnusedSecret::assess_impact_scope(providers::aws::SafeSession&, const Json&,
                                                         const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::orphaned

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::orphaned::UnusedSecret>();
}
