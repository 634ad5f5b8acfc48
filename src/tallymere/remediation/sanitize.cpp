#include "tallymere/remediation/sanitize.h"

#include <cmath>
#include <cstdio>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::remediation {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_allowed(unsigned char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '/' || c == ' ';
}

// Characters that give a plain YAML scalar another meaning when they come first.
bool is_yaml_indicator(char c) {
  return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos;
}

// Plain scalars that YAML reads as something other than text: null, booleans (YAML 1.1
// spellings included, which CloudFormation and PyYAML still accept), the merge and value
// keys, and anything that starts like a number, date or time.
bool reads_as_non_text(std::string_view text) {
  static constexpr std::string_view kWords[] = {"",     "~",     "null", "y",   "yes", "n", "no",
                                                "true", "false", "on",   "off", "<<",  "="};
  const std::string lower = base::ascii_lower(text);
  for (std::string_view word : kWords)
    if (lower == word) return true;
  const char first = text.front();
  return (first >= '0' && first <= '9') || first == '+' || first == '.';
}

bool needs_yaml_quotes(std::string_view text) {
  if (reads_as_non_text(text)) return true;
  if (is_yaml_indicator(text.front()) || text.back() == ':') return true;
  if (base::contains(text, ": ") || base::contains(text, " #")) return true;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string sanitize_shell_arg(std::string_view value) {
  // Every byte of a non-ASCII character (and every invalid byte) is >= 0x80, so judging
  // bytes deletes exactly the characters outside the alphabet.
  std::string cleaned;
  for (unsigned char c : value) {
    if (cleaned.size() == MAX_SANITIZED_LENGTH) break;
    if (is_allowed(c)) cleaned.push_back(static_cast<char>(c));
  }
  return cleaned;
}

SafeIdentifier safe_identifier(std::string_view value) {
  SafeIdentifier result{sanitize_shell_arg(value), false};
  result.altered = result.text != value || result.text.empty() || result.text.front() == '-';
  return result;
}

std::string shell_quote(std::string_view value) {
  return "'" + base::replace_all(value, "'", "'\\''") + "'";
}

std::string shell_var(std::string_view name) { return "\"$" + std::string(name) + "\""; }

std::string CommandArgs::quoted(std::string_view value) {
  return shell_quote(for_double_quotes(value));
}

std::string CommandArgs::for_double_quotes(std::string_view value) {
  SafeIdentifier safe = safe_identifier(value);
  altered_ = altered_ || safe.altered;
  return safe.text;
}

std::string CommandArgs::number(const Json& value) {
  // NaN and the infinities are no count or size that a command can take.
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    altered_ = true;
    return "?";
  }
  return number_or_unknown(value);
}

std::optional<std::int64_t> CommandArgs::whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const double real = value.is_number() ? value.get<double>() : NAN;
  // Beyond 2^53 a real no longer tells its units apart; no command counts that far.
  if (std::isfinite(real) && real == std::floor(real) && std::fabs(real) < 9007199254740992.0)
    return static_cast<std::int64_t>(real);
  altered_ = true;
  return std::nullopt;
}

std::string advisory_comment(const core::Finding& finding, std::string_view reason) {
  return "# Manual handling needed for " + sanitize_shell_arg(finding.rule_id) + " finding " +
         sanitize_shell_arg(finding.finding_id) + " on " + sanitize_shell_arg(finding.resource_id) +
         ": " + std::string(reason) + ", so no command is proposed.\n";
}

core::Remediation advisory_remediation(core::Remediation remediation, const core::Finding& finding,
                                       std::string_view reason) {
  const std::string advice = advisory_comment(finding, reason);
  for (auto* text : {&remediation.cli_script, &remediation.terraform, &remediation.openops})
    if (*text && !(*text)->empty()) *text = advice;
  remediation.safe_to_automate = false;
  return remediation;
}

std::string number_or_unknown(const Json& value, int places) {
  if (!value.is_number()) return "?";
  if (places >= 0) return base::fixed(value.get<double>(), places);
  return base::number_text(value);
}

std::string yaml_scalar(std::string_view text) {
  if (!needs_yaml_quotes(text)) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string tf_label(std::string_view value) {
  std::string label;
  while (!value.empty()) {
    std::string character = base::utf8_prefix(value, 1);
    value.remove_prefix(character.size());
    const bool keep =
        character.size() == 1 &&
        (is_ascii_alnum(static_cast<unsigned char>(character[0])) || character[0] == '_');
    label += keep ? character : "_";
  }
  if (!label.empty() && label.front() >= '0' && label.front() <= '9') label.insert(0, "_");
  return label;
}

}  // namespace tallymere::remediation

TALLYMERE_MODULE_INIT {}
