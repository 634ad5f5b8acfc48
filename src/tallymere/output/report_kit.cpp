/*
 * Draws the values that documents share out of a scan envelope and turns Mustache templates into
 * HTML. A template file is read by render_template and passed to render_mustache, which parses it,
 * converts the JSON context into the engine's values, adds the commafy sections and renders. The
 * conversion empties lists as it goes, so the context is taken by value and the caller's copy
 * stays whole. Bad input ends in an exception, not in partial output.
 */
#include "tallymere/output/report_kit.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <kainjow/mustache.hpp>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::output {
namespace {

namespace mustache = kainjow::mustache;

// The function passes its own address, so the lookup is about the module that holds this code,
// which need not be the main program.
std::string own_path() { return modules::library_path(reinterpret_cast<const void*>(&own_path)); }

// The number a commafy section's content renders to; ValueError for anything else.
double number_of(const std::string& rendered) {
  const std::string text = base::trim(rendered);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: for "12x" the parse succeeds with 12 but stops at the x,
  // and for an already grouped "1,234" it stops at the comma, so both are refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw ValueError("commafy applies to numbers only, got '" + text + "'");
  return value;
}

// The engine hands the section over unrendered, so its tags are rendered first and only the
// resulting text is read as a number. The digit count is captured by value because the lambda runs
// after this function has returned.
mustache::data commafy_section(int decimals) {
  return mustache::lambda2{
      [decimals](const std::string& content, const mustache::renderer& render) {
        return commafy(number_of(render(content)), decimals);
      }};
}

// The context as the engine's values (see render_mustache). It is taken apart as it goes: each
// list element is freed once converted.
mustache::data template_data(Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      mustache::data object{mustache::data::type::object};
      for (auto& [key, item] : value.items()) object[key] = template_data(item);
      return object;
    }
    case Json::value_t::array: {
      // The engine offers no way to add to a list but a deep copy of each element (and of
      // every element again when its vector grows), which makes a page of 20,000 findings
      // spend most of its time allocating. Its list is a vector it owns and never shares, so
      // the elements are moved into it in place.
      mustache::data list{mustache::data::type::list};
      auto& items = const_cast<mustache::list&>(list.list_value());
      items.reserve(value.size());
      for (auto& item : value) {
        items.emplace_back(template_data(item));
        item = nullptr;  // freed as it goes, so the engine's values reuse its memory
      }
      return list;
    }
    case Json::value_t::string:
      // An empty text prints nothing either way; as false it also hides a section.
      if (value.get_ref<const std::string&>().empty()) return mustache::data{false};
      return mustache::data{value.get_ref<const std::string&>()};
    case Json::value_t::boolean:
      return mustache::data{value.get<bool>()};
    case Json::value_t::null:
      return mustache::data{mustache::data::type::bool_false};
    // Numbers go to the engine as text, which keeps 250.0 printing as "250.0" and lets 0.0 show
    // its section, since a non-empty text counts as true.
    case Json::value_t::number_float:
      return mustache::data{base::real_text(value.get<double>())};
    default:
      return mustache::data{base::number_text(value)};
  }
}

}  // namespace

std::vector<std::string> account_list(const ScanEnvelope& envelope) {
  std::vector<std::string> accounts;
  if (envelope.account_summaries)
    for (const auto& summary : *envelope.account_summaries) {
      auto it = summary.find("account_id");
      if (it != summary.end() && it->is_string() && !it->get<std::string>().empty())
        accounts.push_back(it->get<std::string>());
    }
  // One usable summary is enough to leave the findings out altogether; the two sources are never
  // merged.
  if (!accounts.empty()) return accounts;
  for (const auto& finding : envelope.findings) {
    const std::string& account = finding->account_id;
    // The search through the list built so far drops repeats while keeping first-appearance order:
    // B, A, B gives B, A.
    if (!account.empty() && std::find(accounts.begin(), accounts.end(), account) == accounts.end())
      accounts.push_back(account);
  }
  return accounts;
}

Json scan_scope(const ScanEnvelope& envelope) {
  Json scope = Json::object();
  scope["tenant_id"] = envelope.tenant_id;
  scope["provider"] = envelope.provider;
  scope["scan_profile"] = envelope.scan_profile;
  scope["regions"] = envelope.regions;
  scope["scanned_at"] = envelope.scanned_at;
  scope["manifest_hash"] = envelope.integrity_checksum;
  return scope;
}

FindingTally tally_findings(const core::FindingList& findings) {
  FindingTally tally;
  for (const auto& finding : findings) {
    tally.category_counts.add(finding->category.value(), 1);
    tally.category_waste.add(finding->category.value(), finding_waste(*finding));
    // Findings without a label are left out here, so the priority counts can add up to less than
    // the number of findings.
    if (finding->priority_label && !finding->priority_label->empty())
      tally.priority_counts.add(*finding->priority_label, 1);
    if (core::is_quick_win(*finding)) ++tally.quick_wins;
  }
  return tally;
}

std::optional<std::string> partial_scan_notice(const ScanEnvelope& envelope) {
  const std::size_t rules = envelope.failed_rules.size();
  // An absent list of failed accounts counts as 0, the same as an empty one.
  const std::size_t accounts = envelope.failed_accounts ? envelope.failed_accounts->size() : 0;
  if (rules == 0 && accounts == 0) return std::nullopt;
  return "Partial scan: " + std::to_string(rules) + " failed rule run(s), " +
         std::to_string(accounts) + " failed account(s). Findings may be missing.";
}

Json counts_json(const Counts& counts) {
  Json map = Json::object();
  for (const auto& [key, count] : counts) map[key] = count;
  return map;
}

std::string map_text(const Json& map, const std::string& key, std::string_view what) {
  auto it = map.find(key);
  // A map that is not a JSON object has no keys to find, so it ends in this error too.
  if (it == map.end()) throw LookupError(std::string(what) + " has no '" + key + "'");
  if (!it->is_string())
    throw TypeError(std::string(what) + " '" + key + "' must be text, got " + it->type_name());
  return it->get<std::string>();
}

std::string commafy(double value, int decimals) { return base::grouped(value, decimals); }

// Computed while the module is being loaded, so initialisers of globals in other source files must
// not rely on it being set yet.
const std::string TEMPLATES_DIR =
    (std::filesystem::path(own_path()).parent_path() / "templates").string();

std::string render_mustache(const std::string& template_text, Json context) {
  mustache::mustache engine{template_text};
  if (!engine.is_valid())
    throw ValueError("The template cannot be read: " + engine.error_message());
  mustache::data data = template_data(context);
  // Set after the conversion, so these three names replace any context entries called the same.
  data["commafy"] = commafy_section(0);
  data["commafy1"] = commafy_section(1);
  data["commafy2"] = commafy_section(2);
  std::string html;
  // Room for the template and 64 KiB of values up front saves most regrowing while the engine
  // delivers the page in small parts.
  html.reserve(template_text.size() + 64 * 1024);
  engine.render(data, [&html](const std::string& part) { html += part; });
  // Validity is checked again because the engine records rendering errors in itself instead of
  // throwing them. A ValueError from a commafy section passes straight through render to the
  // caller.
  if (!engine.is_valid()) throw ValueError("The template failed: " + engine.error_message());
  return html;
}

std::string render_template(const std::string& dir, const std::string& name, Json context) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  const auto text = base::read_file(path);
  if (!text) throw IoError("Template " + name + " not found: cannot read " + path);
  try {
    return render_mustache(*text, std::move(context));
  } catch (const ValueError& e) {
    // Rethrown with the file name in front, since render_mustache sees only the text and cannot
    // say which template failed.
    throw ValueError("Template " + name + ": " + e.what());
  }
}

}  // namespace tallymere::output
