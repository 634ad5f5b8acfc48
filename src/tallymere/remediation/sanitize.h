// Making values safe to put into proposed scripts, Terraform and OpenOps texts: the
// shell-argument sanitiser and the helpers every rule uses around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallymere/base/json.h"
#include "tallymere/core/rule_core.h"
#include "tallymere/core/schemas.h"

namespace tallymere::remediation {

// The longest result of sanitize_shell_arg, in characters.
inline constexpr std::size_t MAX_SANITIZED_LENGTH = 256;

// Deletes every character other than the ASCII letters, the digits, "-", "_", ".", ":", "/"
// and the space, then keeps at most the first 256 characters. Any bytes give a result in
// that alphabet (non-ASCII characters and invalid UTF-8 are deleted). Idempotent.
std::string sanitize_shell_arg(std::string_view value);

// A sanitised identifier and whether sanitising changed what it names.
struct SafeIdentifier {
  std::string text;
  // The text differs from the input, is empty, or starts with "-" (it would read as an option):
  // a command built from it could act on something else.
  bool altered = false;
};
SafeIdentifier safe_identifier(std::string_view value);

// The value in single quotes, so the shell takes it as one word with nothing expanded
// (an embedded "'" is written '\'').
std::string shell_quote(std::string_view value);

// The expansion of a shell variable in double quotes: "$NAME".
std::string shell_var(std::string_view name);

// Collects the values one proposal puts into its commands. Each value is sanitised; when any
// of them was altered (or a number is not a number), the proposal must give advice instead
// of commands (see advisory_remediation).
class CommandArgs {
 public:
  // A sanitised value as a single-quoted shell word: 'i-0abc'.
  std::string quoted(std::string_view value);
  // A sanitised value for a place the text already double-quotes (NAME="{value}"): the
  // sanitised alphabet holds nothing that double quotes expand.
  std::string for_double_quotes(std::string_view value);
  // A finite JSON number as its text (integers without a point); anything else, NaN and
  // the infinities included, gives "?" and counts as altered.
  std::string number(const Json& value);
  // A JSON number without a fraction (7, or 7.0) as an integer; anything else gives nullopt
  // and counts as altered.
  std::optional<std::int64_t> whole_number(const Json& value);

  bool altered() const { return altered_; }

 private:
  bool altered_ = false;
};

// Why a proposal gives advice when no reason is named.
inline constexpr std::string_view UNSAFE_IDENTIFIER =
    "an identifier holds characters that are not safe in a command";

// One comment line (ending in a line feed) that names the finding and says that it needs
// manual handling and why ("...: <reason>, so no command is proposed."); every inserted
// value is sanitised.
std::string advisory_comment(const core::Finding& finding,
                             std::string_view reason = UNSAFE_IDENTIFIER);

// The remediation with every command text (script, Terraform, OpenOps) that it carries
// replaced by advisory_comment and safe_to_automate false; the other fields are kept.
core::Remediation advisory_remediation(core::Remediation remediation, const core::Finding& finding,
                                       std::string_view reason = UNSAFE_IDENTIFIER);

// A number from typed evidence for a comment or message: integers without a point, reals
// as their shortest text or, with places >= 0, with that many decimals; "?" for anything
// that is not a JSON number.
std::string number_or_unknown(const Json& value, int places = -1);

// `text` as a YAML scalar that reads back as exactly this text and cannot change the
// document's structure: as it is when it is a safe plain scalar, else double-quoted with
// escapes (it holds ": " or " #", ends with ":", holds a control character, starts with a
// YAML indicator, or would read as null, a boolean, a number, a date or a time: "", "true",
// "No", "0777", "+1", ".5"). Values inserted into `text` must already be sanitised.
std::string yaml_scalar(std::string_view text);

// A Terraform label: every character outside A-Z, a-z, 0-9 and "_" becomes "_", and a
// leading digit gets a "_" in front.
std::string tf_label(std::string_view value);

}  // namespace tallymere::remediation
