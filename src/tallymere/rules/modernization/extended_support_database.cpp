/*
 * Finds RDS DB instances whose major version is in Extended Support and prices the surcharge from
 * their vCPUs. scan lists the instances of a region and hands each to evaluate, which drops those
 * the version table does not hold before it spends a tag read, then builds the finding.
 * generate_remediation works later from the finding's evidence alone, so the evidence keys written
 * by evaluate are a contract between the two. The version and vCPU readings are pure functions of
 * their text arguments.
 */
#include "tallymere/rules/modernization/extended_support_database.h"

#include <cctype>
#include <charconv>
#include <map>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/databases.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {

namespace esd = extended_support_database;

namespace {

const base::Logger logger("tallymere.rules.modernization.extended_support_database");
// Used for the permission lookup here. The header's rule_id() repeats the same text, so the two
// have to change together.
constexpr const char* kRuleId = "AWS-RDS-003";

// Per engine family, the major versions in Extended Support and the version that ends it.
const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>
    kExtendedSupportVersions{
        {"mysql", {{"5.7", "8.0"}}},
        {"postgres", {{"11", "15"}}},
    };

// vCPUs of the common classes; others are estimated from their size.
const std::map<std::string, std::int64_t, std::less<>> kVcpuEstimates{
    {"db.t2.micro", 1},    {"db.t2.small", 1},     {"db.t2.medium", 2},    {"db.t2.large", 2},
    {"db.t3.micro", 2},    {"db.t3.small", 2},     {"db.t3.medium", 2},    {"db.t3.large", 2},
    {"db.t4g.micro", 2},   {"db.t4g.small", 2},    {"db.t4g.medium", 2},   {"db.t4g.large", 2},
    {"db.m4.large", 2},    {"db.m5.large", 2},     {"db.m6i.large", 2},    {"db.r4.large", 2},
    {"db.r5.large", 2},    {"db.r6i.large", 2},    {"db.t2.xlarge", 4},    {"db.t3.xlarge", 4},
    {"db.m4.xlarge", 4},   {"db.m5.xlarge", 4},    {"db.m6i.xlarge", 4},   {"db.r4.xlarge", 4},
    {"db.r5.xlarge", 4},   {"db.r6i.xlarge", 4},   {"db.t2.2xlarge", 8},   {"db.t3.2xlarge", 8},
    {"db.m4.2xlarge", 8},  {"db.m5.2xlarge", 8},   {"db.m6i.2xlarge", 8},  {"db.r4.2xlarge", 8},
    {"db.r5.2xlarge", 8},  {"db.r6i.2xlarge", 8},  {"db.m4.4xlarge", 16},  {"db.m5.4xlarge", 16},
    {"db.m5.8xlarge", 32}, {"db.m4.10xlarge", 40}, {"db.m5.12xlarge", 48}, {"db.m4.16xlarge", 64},
};

// The cast matters: std::isdigit has undefined behaviour for a negative value, which a plain char
// holding a non-ASCII byte can be.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The length of the run of digits at the start of `text`.
std::size_t leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return n;
}

// The engine family whose versions the table lists: "mysql" for any engine name holding it
// (aurora-mysql), else "postgres" likewise; nullopt for the others.
std::optional<std::string> engine_key(std::string_view engine) {
  // Lets the Aurora engines share the rows of their base engine. The texts returned here must be
  // keys of kExtendedSupportVersions, because evaluate looks them up with at(), which throws on a
  // missing key.
  if (engine.find("mysql") != std::string_view::npos) return "mysql";
  if (engine.find("postgres") != std::string_view::npos) return "postgres";
  return std::nullopt;
}

// Returns null when there is nothing to report. The steps run from cheap to costly: the version is
// judged from the listing, and the tags, which take a call per instance, are read after that.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& rds, const Json& db) {
  const std::string db_id = required_text(db, "DBInstanceIdentifier");
  const std::string engine = text_or(db, "Engine", "unknown");
  const std::string version = text_or(db, "EngineVersion", "unknown");
  const std::string instance_class = text_or(db, "DBInstanceClass", "unknown");

  // An absent engine or version has become "unknown" above, which gives no major version and so
  // ends here.
  const std::optional<std::string> major = esd::_get_major_version(engine, version);
  if (!major) return nullptr;
  const std::optional<std::string> key = engine_key(engine);
  if (!key) return nullptr;
  const auto& versions = kExtendedSupportVersions.at(*key);
  // An exact text lookup, not a comparison of numbers: PostgreSQL "12" and MySQL "8.0" are simply
  // not in the table. A newly affected version needs its own entry.
  const auto target = versions.find(*major);
  if (target == versions.end()) return nullptr;
  const std::string& upgrade_target = target->second;

  Json tags = db_instance_tags(rds, db);
  if (exempt(scan, tags)) return nullptr;

  const std::int64_t vcpus = esd::_estimate_vcpus(instance_class);
  // For db.r5.24xlarge this is 96 * 73.0 = 7008.00 dollars a month.
  const double monthly = static_cast<double>(vcpus) * esd::_EXTENDED_SUPPORT_PER_VCPU_MONTHLY;
  const bool known = esd::_vcpus_known(instance_class);

  auto finding = scan.new_finding(db_id);
  // The weights add up to 1. A class from the table scores 0.7 * 1.0 + 0.3 * 1.0 = 1.0; an
  // estimated one scores 0.7 * 1.0 + 0.3 * 0.6 = 0.88.
  finding->confidence = core::ConfidenceEngine().evaluate({
      {"extended_support_version", true, 0.7, 1.0},
      {"vcpu_estimate", vcpus, 0.3, known ? 1.0 : 0.6},
  });
  // engine, major_version and upgrade_target are read back by generate_remediation. The engine
  // keeps the name AWS gave, such as aurora-mysql, not the table's key.
  finding->evidence = {
      {"engine", engine},
      {"engine_version", version},
      {"major_version", *major},
      {"upgrade_target", upgrade_target},
      {"instance_class", instance_class},
      {"estimated_vcpus", vcpus},
      {"vcpu_estimate_method", known ? "known" : "heuristic"},
      {"extended_support_cost_per_vcpu_monthly", esd::_EXTENDED_SUPPORT_PER_VCPU_MONTHLY},
      {"multi_az", multi_az(db)},
      {"impact_scope_reason", "Major version upgrade (" + engine + " " + *major + " -> " +
                                  upgrade_target +
                                  ") cannot be reversed. Application SQL must be tested first."},
      {"cost_estimate_quality", known ? "exact" : "approximate"},
      {"lookback_days", 0},
  };
  // Has to come before the next line, which moves the tags away.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  finding->estimated_monthly_waste_usd = base::round_to(monthly, 2);
  return finding;
}

}  // namespace

// Consults the same table as _estimate_vcpus, so "known" means precisely that the count was not
// derived from the size.
bool esd::_vcpus_known(std::string_view instance_class) {
  return kVcpuEstimates.find(instance_class) != kVcpuEstimates.end();
}

std::int64_t esd::_estimate_vcpus(std::string_view instance_class) {
  // The table goes first because the size rules below would be wrong for some of its classes:
  // db.t2.micro has 1 vCPU, while the final fallback gives 2.
  if (auto known = kVcpuEstimates.find(instance_class); known != kVcpuEstimates.end())
    return known->second;
  // The first run of digits that stands directly before "xlarge": 24xlarge is 96 vCPUs.
  for (auto at = instance_class.find("xlarge"); at != std::string_view::npos;
       at = instance_class.find("xlarge", at + 1)) {
    // Walks back from the "x" over the digits. In "db.r5.24xlarge" it passes 4 and 2 and stops at
    // the point, leaving "24".
    std::size_t start = at;
    while (start > 0 && is_digit(instance_class[start - 1])) --start;
    // No digits stand before this "xlarge", as in "db.t4g.xlarge". Later occurrences are tried,
    // then the suffix rules below.
    if (start == at) continue;
    std::int64_t size = 0;
    const auto read =
        std::from_chars(instance_class.data() + start, instance_class.data() + at, size);
    // from_chars reports a number beyond 64 bits through ec. The second test catches a size that
    // fits but would overflow, which is undefined for signed integers, when multiplied by 4.
    if (read.ec != std::errc() || size > INT64_MAX / 4)
      throw ValueError("instance class \"" + std::string(instance_class) +
                       "\" has a size too large to count");
    return size * 4;
  }
  // The point in the suffix keeps the two apart: "db.t4g.xlarge" does not end with ".large".
  if (instance_class.ends_with(".large")) return 2;
  if (instance_class.ends_with(".xlarge")) return 4;
  // Classes without a usable size end here, such as db.serverless, db.m5.metal or "unknown".
  return 2;
}

std::optional<std::string> esd::_get_major_version(std::string_view engine,
                                                   std::string_view version) {
  const std::size_t major = leading_digits(version);
  // Covers an empty text and texts such as "v11" or "unknown".
  if (major == 0) return std::nullopt;
  if (engine == "postgres" || engine == "aurora-postgresql")
    return std::string(version.substr(0, major));
  // The names are matched whole, so "aurora" and "mariadb" are refused even when their version
  // text has the right shape.
  if (engine != "mysql" && engine != "aurora-mysql") return std::nullopt;
  // The length is tested first, since indexing at size() is not allowed on a string_view. Passing
  // this line also guarantees that major + 1 is a valid start for the substr below.
  if (major == version.size() || version[major] != '.') return std::nullopt;
  const std::size_t minor = leading_digits(version.substr(major + 1));
  if (minor == 0) return std::nullopt;
  // For "5.7.44" major and minor are both 1, so the first 3 characters, "5.7", are kept.
  return std::string(version.substr(0, major + 1 + minor));
}

std::vector<std::string> RDSExtendedSupport::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// Declares the calls without making them. The tag read is counted per resource, because evaluate
// makes it for each instance whose version is in the table.
std::vector<core::ApiCallDescriptor> RDSExtendedSupport::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                              "Paginated list of DB instances"),
      core::per_resource("rds", "list_tags_for_resource",
                         "Tag fetch per extended-support DB instance"),
  };
}

core::FindingList RDSExtendedSupport::scan(providers::aws::SafeSession& session,
                                           const std::string& region, const std::string& tenant_id,
                                           const core::ScanOptions& options) const {
  auto rds = session.client("rds", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // The lambda borrows the scan context and the client, both of which live until scan returns;
  // evaluate_each appends to findings.
  evaluate_each(scan, logger, db_instances(*rds), "DBInstanceIdentifier", findings,
                [&](const Json& db) { return evaluate(scan, *rds, db); });
  return findings;
}

core::Remediation RDSExtendedSupport::generate_remediation(const core::Finding& finding) const {
  // A missing key becomes "unknown", and the text is then stripped of unsuitable characters:
  // "mysql\necho" comes out as "mysqlecho".
  auto value = [&](std::string_view key) {
    return remediation::sanitize_shell_arg(evidence_text(finding.evidence, key, "unknown"));
  };
  const std::string engine = value("engine");
  const std::string major = value("major_version");
  const std::string target = value("upgrade_target");
  const std::string upgrade = engine + " " + major + " -> " + target;
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Run RDS upgrade pre-check for " + upgrade,
                        "Test application SQL against " + engine + " " + target +
                            " in non-production",
                        "Review AWS RDS version-specific deprecations and breaking changes",
                        "Create manual snapshot before upgrade"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"RDS does not support major version downgrade",
                         "Restore from pre-upgrade snapshot if upgrade fails"},
      .reversible = false,
      .risk_summary = "Major version upgrade (" + upgrade +
                      ") cannot be reversed. Application SQL must be tested. AWS charges Extended "
                      "Support fees ($0.10/vCPU-hour) until upgrade is completed.",
  };
}

// Looks at none of its arguments. evaluate sets the same level on the finding by itself, so a
// change here has to be made there too.
core::BlastRadiusLevel RDSExtendedSupport::assess_impact_scope(providers::aws::SafeSession&,
                                                               const Json&,
                                                               const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::modernization

// Enters the rule in the registry; nothing else here refers to the class by way of registration.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::RDSExtendedSupport>();
}
