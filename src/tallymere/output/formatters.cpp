/*
 * Writes a scan envelope as indented JSON, CSV or newline-delimited JSON. get_formatter picks the
 * class by name, and each class implements write, which sends its output piece by piece to a sink;
 * format is the shared wrapper that collects the same output in a string. The CSV and NDJSON
 * writers turn each finding into a map with to_dict and pass it through the small helpers at the
 * top, which settle escaping, rounding and separators. The formatters keep no state between calls.
 */
#include "tallymere/output/formatters.h"

#include <algorithm>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::output {
namespace {

// One-line JSON, ASCII only, ", " and ": " everywhere.
std::string json_line(const Json& value) {
  base::JsonStyle style;
  // Every non-ASCII character is escaped, so the line survives readers that assume another
  // encoding.
  style.ensure_ascii = true;
  style.item_separator = ", ";
  return base::dump_json(value, style);
}

// Reals rounded to cents; a whole-number total stays whole.
Json cents(const Json& total) {
  // The type is kept on purpose: 12.3456 becomes 12.35, while an integer 0 is written as 0 and not
  // 0.0.
  return total.is_number_float() ? Json(base::round_to(total.get<double>(), 2)) : total;
}

bool is_c0_control(char c) {
  // The cast is needed because char may be signed: the UTF-8 byte 0xC3 would then be -61, count as
  // below 0x20 and be replaced, breaking every accented letter.
  return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Text that is not UTF-8 (AWS data may hold any bytes) is written with U+FFFD, as in JSON, and
// so is each C0 control but TAB, LF and CR, which a spreadsheet or a terminal would act on.
std::string csv_text(const std::string& value) {
  // The encoding is repaired first, so the byte-wise pass below works on valid UTF-8, where a byte
  // under 0x20 is always a character of its own and never part of a longer one.
  std::string text = base::utf8_or_replacement(value);
  // Most text has no such control, and this avoids building a second string for it.
  if (std::none_of(text.begin(), text.end(), is_c0_control)) return text;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // These three bytes are U+FFFD in UTF-8, so the text "a", 0x01, "b" grows from three bytes to
    // five.
    if (is_c0_control(c))
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

// Null becomes an empty cell, the same as empty text, so the two cannot be told apart in the file.
// Only text goes through csv_text; other values are written by number_text.
std::string csv_field(const Json& value) {
  if (value.is_null()) return "";
  std::string text =
      value.is_string() ? csv_text(value.get<std::string>()) : base::number_text(value);
  // A cell is quoted only if it holds a comma, a quote or a line break, which would otherwise end
  // the cell or row early. Inner quotes are doubled: a "b", c becomes "a ""b"", c".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  return "\"" + base::replace_all(text, "\"", "\"\"") + "\"";
}

// Rows end in CRLF, the line ending of the CSV standard, on every platform.
std::string csv_row(const std::vector<Json>& fields) {
  std::vector<std::string> texts;
  for (const Json& field : fields) texts.push_back(csv_field(field));
  return base::join(texts, ",") + "\r\n";
}

}  // namespace

// This list sets both the header and the order of cells in each row. Readers that go by position
// depend on it, and each name must match a key of the finding's map or its column stays empty.
const std::vector<std::string> CsvFormatter::COLUMNS = {"finding_id",
                                                        "tenant_id",
                                                        "cloud",
                                                        "account_id",
                                                        "region",
                                                        "resource_id",
                                                        "resource_type",
                                                        "rule_id",
                                                        "category",
                                                        "confidence",
                                                        "estimated_monthly_waste_usd",
                                                        "adjusted_monthly_waste_usd",
                                                        "cumulative_waste_usd",
                                                        "ownership_signal",
                                                        "pricing_basis",
                                                        "impact_scope",
                                                        "priority_label",
                                                        "priority_score",
                                                        "drift_status",
                                                        "finding_hash",
                                                        "scanned_at"};

// Shares write with the streaming path so both give the same bytes, at the cost of holding the
// whole report in memory.
std::string BaseFormatter::format(const ScanEnvelope& envelope) const {
  base::StringSink text;
  write(envelope, text);
  return text.take();
}

void JsonFormatter::write(const ScanEnvelope& envelope, base::TextSink& out) const {
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  envelope.write_json(style, out);
}

void CsvFormatter::write(const ScanEnvelope& envelope, base::TextSink& out) const {
  // The header is written before looking at the findings, so a scan without any still gives a
  // valid file with column names.
  out.write(csv_row(std::vector<Json>(COLUMNS.begin(), COLUMNS.end())));
  for (const auto& finding : envelope.findings) {
    const Json map = finding->to_dict();
    std::vector<Json> fields;
    // A key missing from the map becomes null and so an empty cell, which keeps the number of
    // cells equal in all rows. Keys outside COLUMNS are left out.
    for (const auto& column : COLUMNS)
      fields.push_back(map.contains(column) ? map[column] : Json(nullptr));
    out.write(csv_row(fields));
  }
}

// Writes one metadata line, one line per finding and one summary line, each told apart by its
// "type". The summary comes last, so a reader that does not find it knows the stream was cut
// short. A scan with no findings gives two lines.
void NdjsonFormatter::write(const ScanEnvelope& envelope, base::TextSink& out) const {
  const Json total_monthly = envelope.total_monthly_waste_usd;
  Json metadata = {{"type", "metadata"},
                   {"tenant_id", envelope.tenant_id},
                   {"provider", envelope.provider},
                   {"regions", envelope.regions},
                   {"scan_profile", envelope.scan_profile},
                   {"scanned_at", envelope.scanned_at},
                   {"integrity_checksum", envelope.integrity_checksum},
                   {"finding_count", envelope.finding_count},
                   {"total_monthly_waste_usd", cents(total_monthly)},
                   {"pricing_basis", envelope.pricing_basis},
                   {"discount_factor",
                    envelope.discount_factor ? Json(*envelope.discount_factor) : Json(nullptr)}};
  out.write(json_line(metadata) + "\n");
  for (const auto& finding : envelope.findings) {
    Json line = finding->to_dict();
    // Set after to_dict, so it replaces a "type" the map might already hold and readers can rely
    // on it.
    line["type"] = "finding";
    out.write(json_line(line) + "\n");
  }
  // A scan where only accounts failed is partial too, and the stream names them.
  const Json failed_accounts = envelope.failed_accounts ? *envelope.failed_accounts : Json::array();
  Json summary = {{"type", "summary"},
                  {"total_findings", envelope.finding_count},
                  {"total_monthly_waste_usd", cents(total_monthly)},
                  {"total_annual_waste_usd", cents(envelope.total_annual_waste_usd)},
                  {"failed_rules", envelope.failed_rules},
                  {"is_partial", !envelope.failed_rules.empty() || !failed_accounts.empty()},
                  {"failed_accounts", failed_accounts}};
  out.write(json_line(summary) + "\n");
}

// Must name the same formats as the branches of get_formatter, because the error text there offers
// this list to the user. The static is built on first use and lives until the program ends, so the
// returned reference stays valid.
const std::vector<std::string>& format_names() {
  static const std::vector<std::string> names = {"json", "csv", "ndjson"};
  return names;
}

// Matching ignores ASCII case, so "CSV" and "csv" give the same formatter, which the caller then
// owns. The error repeats the name as it was typed, not in lower case.
std::unique_ptr<BaseFormatter> get_formatter(std::string_view format_name) {
  const std::string name = base::ascii_lower(format_name);
  if (name == "json") return std::make_unique<JsonFormatter>();
  if (name == "csv") return std::make_unique<CsvFormatter>();
  if (name == "ndjson") return std::make_unique<NdjsonFormatter>();
  throw ValueError("Unknown format: " + std::string(format_name) +
                   ". Choose from: " + base::join(format_names(), ", "));
}

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {}
