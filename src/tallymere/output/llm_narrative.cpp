/*
 * Has the Anthropic Messages API write the executive narrative of a scan. generate_llm_narrative
 * drives it: it loads the client module, builds a prompt from totals, ratios and relabelled
 * findings, sends one request with at most one repeat, and parses the JSON reply into an
 * ExecutiveNarrative. The client itself arrives as a factory, kept in one process-wide slot behind
 * a mutex, and it must be registered before a request is made. Problems with the module, the
 * request or the reply reach the caller as AINarrativeError.
 */
#include "tallymere/output/llm_narrative.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tallymere/base/clock.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/transport.h"

namespace tallymere::output {

namespace wire = providers::aws::wire;

// The six maturity signals rely on figures computed in maturity_signals_payload and
// prompt_payload, while the scoring itself is left to the model. The two must change together: the
// first signal speaks of the top 3 findings, which is kConcentrationWindow, and "skipped if
// absent" corresponds to the null values sent for ownership and drift.
const std::string SYSTEM_PROMPT =
    "You are a senior cloud FinOps consultant writing an executive audit summary for Kestrova's "
    "TallyMere product. Write in a professional, authoritative, yet approachable tone. Be direct "
    "and specific -- avoid vague qualifiers. Use data from the provided findings summary to "
    "support every claim.\n"
    "\n"
    "## FinOps Domain Knowledge\n"
    "\n"
    "### The 6 FinOps Principles (FinOps Foundation)\n"
    "1. Teams need to collaborate -- FinOps requires cross-functional cooperation across "
    "engineering, finance, and leadership.\n"
    "2. Business value drives decisions -- maximize value, not just minimize cost.\n"
    "3. Everyone takes ownership for their cloud usage -- distributed accountability over "
    "centralized policing.\n"
    "4. FinOps data should be accessible, timely, and accurate -- visibility is the foundation.\n"
    "5. A centralized team drives FinOps -- sets standards and enables teams, but does not own all "
    "decisions.\n"
    "6. Take advantage of the variable cost model of the cloud -- commit to baseline, keep growth "
    "variable.\n"
    "\n"
    "### Crawl/Walk/Run Maturity Model\n"
    "- **Crawl:** >50% spend allocated, basic dashboards, obvious waste eliminated, basic "
    "rightsizing started.\n"
    "- **Walk:** >80% spend allocated, 70% commitment discount coverage, documented optimization "
    "process, showback reports.\n"
    "- **Run:** >90% spend allocated, 80%+ commitment coverage, continuous rightsizing, automated "
    "policies, chargeback implemented.\n"
    "\n"
    "### Maturity Scoring Model (6 Signals)\n"
    "Each signal scores 0 (Crawl) / 1 (Walk) / 2 (Run). The average determines the level:\n"
    "1. Waste Concentration: top 3 findings as % of total waste (>80%=0, 50-80%=1, <50%=2)\n"
    "2. Orphaned Ratio: orphaned findings / total (>40%=0, 15-40%=1, <15%=2)\n"
    "3. P1 Ratio: P1 findings / total (>30%=0, 10-30%=1, <10%=2)\n"
    "4. Category Breadth: categories with findings (6=0, 3-5=1, 1-2=2)\n"
    "5. Ownership Coverage: OWNED / known-ownership total (<30%=0, 30-70%=1, >70%=2) -- skipped if "
    "absent\n"
    "6. Recurring Drift: RECURRING / drift total (>30%=0, 10-30%=1, <10%=2) -- skipped if absent\n"
    "Thresholds: avg < 0.8 = Crawl, 0.8-1.4 = Walk, > 1.4 = Run.\n"
    "\n"
    "### Category-to-FinOps Capability Mapping\n"
    "- orphaned findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)\n"
    "- idle findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)\n"
    "- overprovisioned findings -> Rightsizing & Architecture (Domain 3: Optimize Usage and Cost)\n"
    "- commitment_mismatch findings -> Rate Optimization / Commitment Discounts (Domain 3: "
    "Optimize Usage and Cost)\n"
    "- schedule_blindness findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)\n"
    "- modernization findings -> Rightsizing & Optimization — Generation Upgrades (Domain 3: "
    "Optimize Usage and Cost)\n"
    "\n"
    "### Kestrova Methodology\n"
    "- Diagnose before prescribing: understand the environment before recommending changes.\n"
    "- Visibility before optimization: cost allocation and attribution must precede savings "
    "actions.\n"
    "- Right-size before committing: eliminate waste and right-size workloads before purchasing "
    "reservations or savings plans.\n"
    "\n"
    "Your output must be valid JSON matching the specified schema. Do not include markdown "
    "formatting, code fences, or any text outside the JSON object.";

namespace {

const base::Logger logger("tallymere.output.llm_narrative");

constexpr std::size_t kTopFindings = 5;
// The payload key top_3_waste_concentration_pct and the system prompt both spell out this 3.
constexpr std::size_t kConcentrationWindow = 3;
// The warning logged before the pause states the length as text, so it has to be changed along
// with this value.
constexpr double kRateLimitPauseSeconds = 2.0;

const char* const kPromptIntro =
    "Generate an executive audit narrative for the following TallyMere scan results.\n\n";
// The schema is cut in three so that the account_breakdown line can be put between head and tail
// only when the payload has accounts.
const char* const kSchemaHead =
    "\n\nReturn valid JSON with exactly these keys:\n"
    "{\n"
    "  \"headline\": \"string -- one-line executive headline with dollar figure\",\n"
    "  \"opening\": \"string -- 2-3 sentence opening paragraph with key stats\",\n";
const char* const kSchemaAccounts =
    "  \"account_breakdown\": \"string -- per-account waste distribution (use Account-N "
    "labels)\",\n";
const char* const kSchemaTail =
    "  \"category_breakdown\": \"string -- multi-line breakdown by category\",\n"
    "  \"top_finding\": \"string -- description of highest-impact finding (anonymized)\",\n"
    "  \"maturity_assessment\": \"string -- FinOps maturity assessment paragraph using "
    "Crawl/Walk/Run\",\n"
    "  \"recommendations\": [\"string -- actionable recommendation 1\", \"...up to 5\"],\n"
    "  \"pricing_caveat\": \"string -- pricing methodology caveat\"\n"
    "}";

// The keys that the schema asks for every time. account_breakdown is left out because it is
// requested only for some scans; a reply without it is valid.
const char* const kRequiredKeys[] = {
    "headline",        "opening",       "category_breakdown", "top_finding", "maturity_assessment",
    "recommendations", "pricing_caveat"};

// A local static is built on first use, so the mutex exists even if a client registers during
// static initialisation.
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
// Holds an empty factory until register_messages_client fills it. Callers must hold factory_mutex
// while they use the reference.
MessagesClientFactory& registered_factory() {
  static MessagesClientFactory factory;
  return factory;
}

// Rounds to one decimal: 1 of 3 gives 33.3. whole must not be 0, which each caller ensures before
// dividing.
double percent_of(double part, double whole) { return base::round_to(part / whole * 100, 1); }

// Findings ordered by waste, largest first; equal wastes keep their scan order.
core::FindingList by_waste(const core::FindingList& findings) {
  // Sorts a copy of the list of pointers, so the envelope keeps its own order.
  core::FindingList sorted = findings;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return finding_waste(*a) > finding_waste(*b);
  });
  return sorted;
}

// Reduces the findings to the flags and percentages that the prompt's scoring model reads. Null
// means that a signal has no data to judge, and 0.0 that there was data but no share.
Json maturity_signals_payload(const core::FindingList& findings, const Counts& priorities) {
  // With no findings the divisor is 1, so the orphaned and P1 ratios become 0.0 instead of
  // dividing by zero.
  const double total = findings.empty() ? 1.0 : static_cast<double>(findings.size());
  Counts categories;
  double waste_sum = 0.0, top_waste = 0.0;
  long long unknown = 0, owned = 0, drifting = 0, recurring = 0;
  for (const auto& finding : findings) {
    categories.add(_category_val(*finding), 1);
    waste_sum += finding_waste(*finding);
    const std::string ownership = finding->ownership_signal.value();
    // The comparison adds 1 or 0.
    unknown += ownership == "UNKNOWN";
    owned += ownership == "OWNED";
    // A missing drift status and an empty one both stay out of the drift total, so they do not
    // dilute the recurring share.
    if (finding->drift_status && !finding->drift_status->value().empty()) {
      ++drifting;
      recurring += finding->drift_status->value() == "RECURRING";
    }
  }
  const core::FindingList sorted = by_waste(findings);
  // Stops early when there are fewer than three findings. Wastes of 50, 30, 10 and 10 give 90 of
  // 100, a concentration of 90.0.
  for (std::size_t i = 0; i < sorted.size() && i < kConcentrationWindow; ++i)
    top_waste += finding_waste(*sorted[i]);
  // Ownership is measured only against findings whose owner is known: of 10 findings with 4
  // UNKNOWN and 3 OWNED, 3 of 6 gives 50.0. When all are UNKNOWN nothing is left to divide by and
  // the value is null.
  const double known = total - static_cast<double>(unknown);
  return {
      {"categories_affected", categories.size()},
      {"has_orphaned_resources", categories.contains("orphaned")},
      {"has_commitment_issues", categories.contains("commitment_mismatch")},
      {"has_scheduling_gaps", categories.contains("schedule_blindness")},
      {"top_3_waste_concentration_pct", waste_sum > 0 ? percent_of(top_waste, waste_sum) : 0.0},
      {"orphaned_ratio_pct", percent_of(static_cast<double>(categories.get("orphaned")), total)},
      {"p1_ratio_pct", percent_of(static_cast<double>(priorities.get("P1")), total)},
      {"ownership_coverage_pct",
       known > 0 ? Json(percent_of(static_cast<double>(owned), known)) : Json(nullptr)},
      {"recurring_drift_pct", drifting > 0 ? Json(percent_of(static_cast<double>(recurring),
                                                             static_cast<double>(drifting)))
                                           : Json(nullptr)},
  };
}

// Accounts as positional labels with their counts and waste: never an identifier or name.
Json accounts_payload(const std::vector<AccountSummary>& summaries) {
  Json accounts = Json::array();
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const Json& summary = summaries[i];
    auto count = summary.find("finding_count");
    // Labels start at 1 and follow the order of the summaries, so Account-1 in the reply refers to
    // the first summary of the envelope.
    accounts.push_back({{"label", "Account-" + std::to_string(i + 1)},
                        {"finding_count", count == summary.end() ? Json(0) : *count},
                        {"monthly_waste_usd", base::round_to(summary_waste(summary), 2)}});
  }
  return accounts;
}

// Gathers everything the model is told about the scan. Resources and accounts appear only under
// positional labels, but provider, regions, scan profile and rule ids are sent as they are, so any
// field added here leaves the machine too.
Json prompt_payload(const ScanEnvelope& envelope) {
  const core::FindingList& findings = envelope.findings;
  Counts category_counts, priorities;
  Amounts category_waste;
  for (const auto& finding : findings) {
    category_counts.add(_category_val(*finding), 1);
    category_waste.add(_category_val(*finding), finding_waste(*finding));
  }
  // A missing label and an empty one both count as P4, so the distribution adds up to the number
  // of findings. The label is dereferenced only in the branch where it is known to hold text.
  for (const auto& finding : findings)
    priorities.add(finding->priority_label.value_or("").empty() ? "P4" : *finding->priority_label,
                   1);
  Json categories = Json::object();
  for (const auto& [category, count] : category_counts)
    categories[category] = {{"count", count},
                            {"monthly_waste_usd", base::round_to(category_waste.get(category), 2)}};
  Json priority_distribution = Json::object();
  for (const auto& [label, count] : priorities) priority_distribution[label] = count;
  core::FindingList top = by_waste(findings);
  // The size check matters: resize on a shorter list would pad it with null pointers, which
  // _anonymize_findings dereferences.
  if (top.size() > kTopFindings) top.resize(kTopFindings);

  // The totals are taken from the envelope, not added up again, so it must have been summarised
  // before.
  Json payload = {
      {"total_findings", envelope.finding_count},
      {"total_monthly_waste_usd", base::round_to(envelope.total_monthly_waste_usd, 2)},
      {"total_annual_waste_usd", base::round_to(envelope.total_annual_waste_usd, 2)},
      {"spend_context_pct",
       envelope.spend_context_pct ? Json(*envelope.spend_context_pct) : Json(nullptr)},
      {"provider", envelope.provider},
      {"regions", envelope.regions},
      {"scan_profile", envelope.scan_profile},
      {"categories", categories},
      {"priority_distribution", priority_distribution},
      {"top_findings", _anonymize_findings(top)},
      {"maturity_signals", maturity_signals_payload(findings, priorities)},
  };
  const auto& summaries = envelope.account_summaries;
  // With a single account there is no distribution to describe. Leaving out the accounts key also
  // makes _build_prompt leave out the matching schema line.
  if (summaries && summaries->size() >= 2) {
    payload["account_count"] = summaries->size();
    payload["accounts"] = accounts_payload(*summaries);
  }
  return payload;
}

// A reply value as narrative text: a string as it is, anything else as its JSON text.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : base::dump_json_line(value);
}

// Null, false, 0, an empty string, an empty array and an empty object count as no value. Strings
// need their own test because empty() on a JSON string is false even when it has no characters.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// Drops every line that starts with a code fence, when the text starts with one.
std::string without_fences(const std::string& text) {
  // Only a leading fence triggers the removal, so backticks further into an unfenced reply stay. A
  // reply of three lines, an opening fence, {} and a closing fence, comes out as {}.
  if (!text.starts_with("```")) return text;
  std::vector<std::string> kept;
  for (const auto& line : base::split(text, '\n'))
    if (!base::trim(line).starts_with("```")) kept.push_back(line);
  return base::join(kept, "\n");
}

MessagesClientFactory load_client_factory() {
  try {
    modules::import_module(ANTHROPIC_CLIENT_MODULE);
  } catch (const ModuleError& e) {
    throw AINarrativeError(std::string("The Anthropic client module is not available: ") +
                           e.what());
  }
  // Taken only after the import: a module that registers its client while being imported calls
  // register_messages_client, which locks this same mutex and would deadlock.
  std::lock_guard lock(factory_mutex());
  if (!registered_factory())
    throw AINarrativeError("The Anthropic client module is not available: it registered no client");
  // The copy is made before the lock is released, so a later registration cannot change the
  // factory this caller uses.
  return registered_factory();
}

// Gives the known failures fixed messages and passes the client's own text on for the rest. A rate
// limit arrives here only when the factory itself reported it.
[[noreturn]] void raise_mapped(const MessagesApiError& e) {
  switch (e.failure()) {
    case MessagesFailure::refused_key:
      throw AINarrativeError("Invalid Anthropic API key");
    case MessagesFailure::timed_out:
      throw AINarrativeError("Anthropic API request timed out");
    case MessagesFailure::connection_failed:
      throw AINarrativeError("Network unreachable — cannot connect to Anthropic API");
    default:
      throw AINarrativeError(std::string("Anthropic API error: ") + e.what());
  }
}

// One request, and when rate limited a pause and one repeat on the same client.
Json request_reply(const MessagesClientFactory& factory, const std::string& api_key,
                   double timeout_seconds, const Json& body) {
  // Declared outside the try so that the repeat below can use the same client.
  std::unique_ptr<MessagesClient> client;
  try {
    client = factory(api_key, timeout_seconds);
    return client->create_message(body);
  } catch (const MessagesApiError& e) {
    // Without a client there is nothing to repeat the request on, so even a rate limit is final
    // then. What raise_mapped throws leaves the function: the handler that follows belongs to the
    // same try and does not catch it.
    if (e.failure() != MessagesFailure::rate_limited || !client) raise_mapped(e);
  } catch (const std::exception& e) {
    throw AINarrativeError(std::string("Anthropic API error: ") + e.what());
  }
  logger.warning("Rate limited by Anthropic API, retrying in 2s...");
  // Blocks the calling thread, and this wait comes on top of the request timeout.
  base::sleep_seconds(kRateLimitPauseSeconds);
  // Whatever fails now, another rate limit included, ends the attempt with the retry message;
  // there is no second repeat.
  try {
    return client->create_message(body);
  } catch (const std::exception& e) {
    throw AINarrativeError(std::string("Rate limit retry failed: ") + e.what());
  }
}

// The text of the reply's first content block; empty without blocks.
std::string reply_text(const Json& reply) {
  auto content = reply.is_object() ? reply.find("content") : reply.end();
  // No content at all gives an empty string, which generate_llm_narrative reports as an empty
  // response. A first block without text is treated below as a malformed reply instead.
  if (content == reply.end() || !content->is_array() || content->empty()) return "";
  const Json& first = content->front();
  auto text = first.is_object() ? first.find("text") : first.end();
  if (text == first.end() || !text->is_string())
    throw AINarrativeError(
        "Malformed reply from Anthropic API: its first content block carries no text");
  return text->get<std::string>();
}

}  // namespace

std::string anthropic_base_url() {
  const char* env = std::getenv("ANTHROPIC_BASE_URL");
  // A variable that is set but empty counts as unset and gives the default URL.
  std::string url = env != nullptr && *env != '\0' ? env : ANTHROPIC_DEFAULT_BASE_URL;
  while (url.ends_with("/")) url.pop_back();
  // Parse errors are thrown again as ValueError with the variable's name in front, so the user
  // sees which setting to correct.
  wire::UrlParts parts;
  try {
    parts = wire::parse_url(url);
  } catch (const std::exception& e) {
    throw ValueError(std::string("ANTHROPIC_BASE_URL: ") + e.what());
  }
  // Plain http is accepted only for a loopback host, such as a local test server, where the key
  // does not cross the network.
  if (parts.scheme != "https" && !wire::is_loopback_host(wire::host_name(parts.host)))
    throw ValueError(
        "ANTHROPIC_BASE_URL must use https unless it names a loopback address, so the API key "
        "is never sent in clear: " +
        url);
  return url;
}

// A later registration replaces the earlier one. Callers that already hold a copy of the old
// factory keep using it.
void register_messages_client(MessagesClientFactory factory) {
  std::lock_guard lock(factory_mutex());
  registered_factory() = std::move(factory);
}

bool _check_anthropic_available() {
  const auto names = modules::available_modules(ANTHROPIC_CLIENT_MODULE);
  // The exact name must be in the list; a module whose name merely begins with it does not count.
  return std::find(names.begin(), names.end(), ANTHROPIC_CLIENT_MODULE) != names.end();
}

// Labels are numbered by position in the list passed in, so the caller sorts and cuts first:
// Resource-1 is the largest only because prompt_payload passes its findings by waste. The pointers
// must not be null.
Json _anonymize_findings(const core::FindingList& findings) {
  Json summaries = Json::array();
  for (std::size_t i = 0; i < findings.size(); ++i)
    summaries.push_back({{"label", "Resource-" + std::to_string(i + 1)},
                         {"rule_id", findings[i]->rule_id},
                         {"category", _category_val(*findings[i])},
                         {"monthly_waste_usd", base::round_to(finding_waste(*findings[i]), 2)},
                         {"confidence", findings[i]->confidence.value()}});
  return summaries;
}

std::pair<std::string, std::string> _build_prompt(const ScanEnvelope& envelope) {
  const Json payload = prompt_payload(envelope);
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  std::string user = kPromptIntro + base::dump_json(payload, style) + kSchemaHead;
  // Tests the payload rather than the envelope, so data and schema agree even if the rule for
  // including accounts changes.
  if (payload.contains("accounts")) user += kSchemaAccounts;
  return {SYSTEM_PROMPT, user + kSchemaTail};
}

// Checks the reply from the outside in: JSON, then an object, then the required keys, then the
// type of recommendations. Only after that are fields read, so no half-filled narrative is
// returned.
ExecutiveNarrative _parse_response(std::string_view response_text) {
  // Trimmed first, since blank space ahead of a fence would otherwise hide it from without_fences.
  const Json data = base::parse_json(without_fences(base::trim(response_text)));
  if (!data.is_object())
    throw TypeError(std::string("expected a JSON object, got ") + data.type_name());
  std::vector<std::string> missing;
  // Collects the missing keys before failing, so one message names them all, for example
  // {'headline', 'opening'}. The check must precede the reads below: data is const, and operator[]
  // on a const object requires the key to exist.
  for (const char* key : kRequiredKeys)
    if (!data.contains(key)) missing.push_back(std::string("'") + key + "'");
  if (!missing.empty())
    throw AINarrativeError("AI response missing required fields: {" + base::join(missing, ", ") +
                           "}");
  if (!data["recommendations"].is_array())
    throw AINarrativeError("'recommendations' must be a list");

  ExecutiveNarrative narrative;
  narrative.headline = as_text(data["headline"]);
  narrative.opening = as_text(data["opening"]);
  // Absent, null and empty values all leave the field at its default, so an empty breakdown is not
  // taken for a real one.
  if (auto it = data.find("account_breakdown"); it != data.end() && truthy(*it))
    narrative.account_breakdown = as_text(*it);
  narrative.category_breakdown = as_text(data["category_breakdown"]);
  narrative.top_finding = as_text(data["top_finding"]);
  narrative.maturity_assessment = as_text(data["maturity_assessment"]);
  // Entries that are not strings are kept as their JSON text, so an object in the list does not
  // fail the reply.
  for (const Json& item : data["recommendations"])
    narrative.recommendations.push_back(as_text(item));
  narrative.pricing_caveat = as_text(data["pricing_caveat"]);
  return narrative;
}

ExecutiveNarrative generate_llm_narrative(const ScanEnvelope& envelope, const std::string& api_key,
                                          const std::string& model, double timeout_seconds) {
  // Checked before loading so that a build without the module gets advice on how to include it
  // instead of an import error.
  if (!_check_anthropic_available())
    throw AINarrativeError(
        "--ai-narrative requires the Anthropic client module (" +
        std::string(ANTHROPIC_CLIENT_MODULE) +
        "), which this build of tallymere does not include: build it with the CMake option "
        "-DTALLYMERE_ANTHROPIC_CLIENT=ON");
  // Loaded before the prompt is built, so a module that cannot be used fails before that work is
  // done.
  const MessagesClientFactory factory = load_client_factory();
  const auto [system, user] = _build_prompt(envelope);
  const Json body = {{"model", model},
                     {"max_tokens", MAX_TOKENS},
                     {"temperature", TEMPERATURE},
                     {"system", system},
                     {"messages", Json::array({{{"role", "user"}, {"content", user}}})}};
  const std::string text = reply_text(request_reply(factory, api_key, timeout_seconds, body));
  // Covers both a reply without content blocks and a first block whose text is empty.
  if (text.empty()) throw AINarrativeError("Empty response from Anthropic API");
  try {
    return _parse_response(text);
  } catch (const AINarrativeError&) {
    // Passed on as it is; without this handler the general one below would wrap the message a
    // second time.
    throw;
  } catch (const ValueError& e) {
    throw AINarrativeError(std::string("Malformed JSON in API response: ") + e.what());
  } catch (const std::exception& e) {
    // Takes what is left, such as a parse failure that is no ValueError. It has to come last,
    // since the handlers are tried in order and this one matches every standard exception.
    throw AINarrativeError(std::string("Failed to parse API response: ") + e.what());
  }
}

}  // namespace tallymere::output

// Nothing happens when this module loads; the client factory is set separately, through
// register_messages_client.
TALLYMERE_MODULE_INIT {}
