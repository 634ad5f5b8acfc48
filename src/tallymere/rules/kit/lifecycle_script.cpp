/*
 * Builds, as plain text, the ways to give a bucket one lifecycle rule: a guarded bash script, the
 * JSON document it puts, and a Terraform resource. The caller makes the document with
 * lifecycle_document or by hand and passes it in the script's description. The finished script
 * checks the existing rules first, then writes the document, asks for approval and puts it, so a
 * refusal or a failed check leaves the bucket as it was.
 */
#include "tallymere/rules/kit/lifecycle_script.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {
namespace {

// Ends each line with a newline and leaves empty lines without indent, so that no trailing spaces
// appear.
void add_lines(std::string& text, const std::vector<std::string>& lines,
               const std::string& indent = "") {
  for (const auto& line : lines) text += (line.empty() ? "" : indent) + line + "\n";
}

// Reads the configuration and counts the rules other than ours into $EXISTING. Only a missing
// configuration counts as none: any other failure (access, network, a missing python3 or an
// unreadable answer) stops the script before anything is replaced.
std::string existing_rules_check(const std::string& rule_id) {
  // The rule ID lands in a Python string in single quotes inside a shell string in double quotes,
  // so it must hold no quotes, dollar signs, backticks or backslashes. A rule without an ID counts
  // as foreign, since None differs from our ID.
  const std::string count_rules =
      "python3 -c \"import sys,json; d=json.load(sys.stdin); rules=[r for r in "
      "d.get('Rules',[]) if r.get('ID')!='" +
      rule_id + "']; print(len(rules))\"";
  // Both commands run as conditions of an if, because under "set -e" a bare failing assignment
  // would end the script before its error message is printed.
  return text_lines({
      "# Check for existing lifecycle rules before overwriting",
      "if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
      "2>\"$READ_ERRORS\"); then",
      "  if ! EXISTING=$(printf '%s\\n' \"$CURRENT\" | " + count_rules + "); then",
      "    echo \"ERROR: Cannot count the lifecycle rules of $BUCKET.\"",
      "    exit 1",
      "  fi",
      "elif grep -qF '(NoSuchLifecycleConfiguration)' \"$READ_ERRORS\"; then",
      "  EXISTING=0",
      "else",
      "  echo \"ERROR: Cannot read the lifecycle configuration of $BUCKET:\"",
      "  cat \"$READ_ERRORS\"",
      "  exit 1",
      "fi",
      "if [ \"$EXISTING\" != \"0\" ]; then",
      "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be "
      "overwritten.\"",
      "  echo \"Review and merge them manually, or remove them before re-running.\"",
      "  aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\"",
      "  exit 1",
      "fi",
  });
}

}  // namespace

std::string guarded_lifecycle_script(const LifecycleScript& script) {
  std::string text = "#!/bin/bash\n";
  add_lines(text, script.comments);
  text += text_lines({
      "set -euo pipefail",
      "",
      "BUCKET=\"" + script.bucket + "\"",
      "LIFECYCLE_FILE=$(mktemp)",
      "READ_ERRORS=$(mktemp)",
      "trap 'rm -f \"$LIFECYCLE_FILE\" \"$READ_ERRORS\"' EXIT",
      "",
  });
  text += existing_rules_check(script.rule_id);
  // The quoted delimiter keeps bash from expanding anything in the document; no document line may
  // be just LIFECYCLE, as that would end it early.
  text += "\ncat > \"$LIFECYCLE_FILE\" << 'LIFECYCLE'\n";
  add_lines(text, script.document);
  // Both messages stand in double quotes, so a $BUCKET in them is filled in when the script runs.
  // The prompt must stay ahead of the put.
  text += text_lines({
      "LIFECYCLE",
      "",
      "echo \"" + script.announcement + "\"",
      confirmation_prompt(),
      "",
      "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
      "--lifecycle-configuration \"file://$LIFECYCLE_FILE\"",
      "echo \"" + script.done + "\"",
  });
  return text;
}

std::vector<std::string> lifecycle_document(const std::string& rule_id,
                                            const std::vector<std::string>& actions) {
  std::vector<std::string> lines{"{",
                                 "  \"Rules\": [",
                                 "    {",
                                 "      \"ID\": \"" + rule_id + "\",",
                                 "      \"Status\": \"Enabled\",",
                                 "      \"Filter\": {\"Prefix\": \"\"},"};
  // The caller supplies the commas between actions. The filter line already ends with one, so an
  // empty list of actions would give invalid JSON.
  for (const auto& action : actions) lines.push_back("      " + action);
  lines.insert(lines.end(), {"    }", "  ]", "}"});
  return lines;
}

std::string terraform_lifecycle_configuration(const std::string& label, const std::string& bucket,
                                              const std::string& rule_id,
                                              const std::vector<std::string>& blocks) {
  std::string text = text_lines({
      "resource \"aws_s3_bucket_lifecycle_configuration\" \"" + remediation::tf_label(label) +
          "\" {",
      "  bucket = \"" + bucket + "\"",
      "",
      "  rule {",
      "    id     = \"" + rule_id + "\"",
      "    status = \"Enabled\"",
      "",
  });
  add_lines(text, blocks, "    ");
  // No newline at the end, since the caller's text_lines adds it.
  return text + "  }\n}";
}

}  // namespace tallymere::rules
