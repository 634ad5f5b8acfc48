/*
 * Checks the sanitising helpers against tables of inputs and expected results, and against the
 * programs that have to read those results. shell_output hands quoted words to a real shell and
 * YAML scalars to Python's yaml module, so the tests need popen and a /usr/bin/python3 that can
 * import yaml. The tests share only the constant alphabet and a few helper functions, so they can
 * run in any order.
 */
#include "tallymere/remediation/sanitize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"

namespace tallymere::remediation {
namespace {

// Spelled out here instead of taken from the code under test, so that a change to the accepted
// characters shows up as a failure.
const std::string kAllowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:/ ";

// An empty text passes, which is right for inputs that lose every character.
bool only_allowed(const std::string& text) {
  return text.find_first_not_of(kAllowed) == std::string::npos;
}

// Runs a shell command and returns what it printed.
std::string shell_output(const std::string& command) {
  // popen captures standard output only, and the exit status is dropped. A failing command
  // therefore shows up as missing or different text in the caller's comparison.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(SanitizeShellArg, KeepsTheAlphabetAndDeletesEverythingElse) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // 300 characters, all allowed, so only the limit of 256 can shorten it.
  const std::string allowed300(300, 'a');
  std::string mixed, mixed_kept;  // 200 allowed characters mixed with 100 disallowed ones
  // The input grows to 300 bytes, of which 200 are kept. None may be cut, because the limit counts
  // kept characters and not input bytes.
  for (int i = 0; i < 100; ++i) {
    mixed += "x;y";
    mixed_kept += "xy";
  }
  // The last row checks the same rule at the limit: the deleted ";" takes up no room, so "a" is
  // followed by 255 of the 299 "b"s.
  const std::vector<Case> cases = {
      {"", ""},
      {"vol-0123456789abcdef0", "vol-0123456789abcdef0"},
      {"arn:aws:s3:::my-bucket/path/to/key.txt", "arn:aws:s3:::my-bucket/path/to/key.txt"},
      {"us-east-1", "us-east-1"},
      {"  spaced name  ", "  spaced name  "},
      {"volume\n", "volume"},
      {"a'b\"c;d$e(f)g`h", "abcdefgh"},
      {"tab\there\r\n", "tabhere"},
      {"caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac", "caf-"},
      {"\xc3\xa9\xc3\xa8", ""},
      {";$`|&<>", ""},
      {allowed300, std::string(256, 'a')},
      {mixed, mixed_kept},
      {"a;" + std::string(299, 'b'), "a" + std::string(255, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_shell_arg(c.input), c.expected) << c.input;
}

TEST(SanitizeShellArg, AnyBytesGiveOnlyTheAlphabetAndAreIdempotent) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // The fixed seed gives the same byte strings on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // The explicit length 3 keeps the zero byte and the "b" after it; a plain C string would end at
  // the zero.
  std::vector<std::string> inputs = {every_byte, "\xff\xfe\x80\xc0\xaf", std::string("a\0b", 3)};
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 599, so both empty inputs and inputs beyond the limit can occur.
    std::string bytes(random() % 600, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    inputs.push_back(bytes);
  }
  for (const auto& input : inputs) {
    const std::string once = sanitize_shell_arg(input);
    EXPECT_TRUE(only_allowed(once));
    EXPECT_LE(once.size(), MAX_SANITIZED_LENGTH);
    EXPECT_EQ(sanitize_shell_arg(once), once);
  }
  // The bytes went in by ascending value, so the survivors come out in ASCII order. There are 68
  // of them, well below the limit, so this shows the whole alphabet.
  EXPECT_EQ(sanitize_shell_arg(every_byte),
            " -./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

TEST(SafeIdentifier, FlagsEveryChangeThatCouldNameAnotherResource) {
  struct Case {
    std::string input;
    std::string text;
    bool altered;
  };
  // Two rows are flagged although their text comes back unchanged: "" and "-rf". Comparing the
  // text with the input would miss both. The 257-character row is flagged because cutting it
  // leaves a different name.
  const std::vector<Case> cases = {
      {"i-0abc1234", "i-0abc1234", false},
      {"/aws/lambda/my-fn", "/aws/lambda/my-fn", false},
      {"group name", "group name", false},
      {"/aws/app#1", "/aws/app1", true},  // "#" deleted: another log group's name
      {"secret+=@x", "secretx", true},
      {"", "", true},  // an empty id names nothing
      {"\xc3\xa9", "", true},
      {"-rf", "-rf", true},  // would read as an option
      {";-x", "-x", true},
      {std::string(257, 'v'), std::string(256, 'v'), true},
  };
  for (const auto& c : cases) {
    const SafeIdentifier safe = safe_identifier(c.input);
    EXPECT_EQ(safe.text, c.text) << c.input;
    EXPECT_EQ(safe.altered, c.altered) << c.input;
  }
}

TEST(ShellQuote, TheShellReadsBackOneWordUnchanged) {
  const std::vector<std::string> values = {
      "i-0abc", "two words", "$(touch /tmp/x)", "it's", "-n", "", "a\\b", "*", "x\"y'z"};
  // printf repeats its format for each argument, so the bar counts words: a value split in two
  // would print "two|words|" instead of "two words|". The bar also makes an empty value visible.
  // The values go to shell_quote unsanitised, so quoting alone has to stop the expansion.
  for (const auto& value : values) {
    EXPECT_EQ(shell_output("printf '%s|' " + shell_quote(value)), value + "|") << value;
  }
  EXPECT_EQ(shell_quote("i-0abc"), "'i-0abc'");
  // The embedded quote closes the quoted part, adds an escaped quote and opens a new part; the
  // shell joins the three into one word.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_var("VOLUME_ID"), "\"$VOLUME_ID\"");
}

TEST(CommandArgs, RemembersWhetherAnyValueWasAltered) {
  // None of these calls may set the flag, including 7.0, a real without a fraction that still
  // counts as a whole number.
  CommandArgs clean;
  EXPECT_EQ(clean.quoted("i-0abc"), "'i-0abc'");
  EXPECT_EQ(clean.for_double_quotes("us-east-1"), "us-east-1");
  EXPECT_EQ(clean.number(Json(3)), "3");
  EXPECT_EQ(clean.number(Json(2.5)), "2.5");
  EXPECT_EQ(clean.whole_number(Json(7)), 7);
  EXPECT_EQ(clean.whole_number(Json(7.0)), 7);
  EXPECT_FALSE(clean.altered());

  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer.
    void (*use)(CommandArgs&);
  };
  // Each row has one reason to set the flag. 2.5 is refused only as a whole number, since number()
  // accepts it above, and 1e300 has no fraction but lies beyond 2^53.
  const std::vector<Case> cases = {
      {"quoted value altered", [](CommandArgs& a) { a.quoted("i-0abc; rm -rf /"); }},
      {"double-quoted value altered", [](CommandArgs& a) { a.for_double_quotes("x$(y)"); }},
      {"leading dash", [](CommandArgs& a) { a.quoted("--force"); }},
      {"empty value", [](CommandArgs& a) { a.quoted(""); }},
      {"number is text", [](CommandArgs& a) { a.number(Json("3")); }},
      {"number is null", [](CommandArgs& a) { a.number(Json()); }},
      {"number is a boolean", [](CommandArgs& a) { a.number(Json(true)); }},
      {"number is NaN", [](CommandArgs& a) { a.number(Json(std::nan(""))); }},
      {"number is infinite", [](CommandArgs& a) { a.number(Json(-HUGE_VAL)); }},
      {"whole number has a fraction", [](CommandArgs& a) { a.whole_number(Json(2.5)); }},
      {"whole number is text", [](CommandArgs& a) { a.whole_number(Json("4")); }},
      {"whole number is too large", [](CommandArgs& a) { a.whole_number(Json(1e300)); }},
  };
  for (const auto& c : cases) {
    CommandArgs args;
    // A clean value goes in first, so the flag has to come from the row's own call.
    args.quoted("i-0abc");
    c.use(args);
    args.quoted("vol-1");  // a later clean value does not clear the flag
    EXPECT_TRUE(args.altered()) << c.name;
  }
  CommandArgs args;
  // The line break and the ";" are deleted while the space stays, so what is left is a single
  // quoted word and no second command.
  EXPECT_EQ(args.quoted("i-0abc\n; reboot"), "'i-0abc reboot'");
  EXPECT_EQ(args.number(Json("3")), "?");
  EXPECT_EQ(args.number(Json(HUGE_VAL)), "?");
}

core::Finding finding_with(const std::string& resource_id) {
  core::Finding finding;
  finding.resource_id = resource_id;
  finding.rule_id = "AWS-LOGS-001";
  // The line break matters here: if it survived, the text after it would leave the comment line
  // and stand in the script as a command.
  finding.finding_id = "f-1\n rm -rf /";
  return finding;
}

TEST(Advisory, ReplacesEveryCommandTextAndKeepsTheRest) {
  // Losing "#" and the line break turns this into "/aws/app1reboot", which the expected advice
  // below names.
  const core::Finding finding = finding_with("/aws/app#1\nreboot");
  const std::string advice =
      "# Manual handling needed for AWS-LOGS-001 finding f-1 rm -rf / on /aws/app1reboot: an "
      "identifier holds characters that are not safe in a command, so no command is proposed.\n";
  EXPECT_EQ(advisory_comment(finding), advice);
  EXPECT_EQ(advisory_comment(finding, "no smaller instance type is known"),
            "# Manual handling needed for AWS-LOGS-001 finding f-1 rm -rf / on /aws/app1reboot: "
            "no smaller instance type is known, so no command is proposed.\n");

  core::Remediation proposal{.safe_to_automate = true,
                             .requires_approval = false,
                             .cli_script = "#!/bin/bash\naws logs delete-log-group\n",
                             .terraform = "removed {}\n",
                             .openops = "name: x\n",
                             .preconditions = {"p"},
                             .estimated_effort_minutes = 5,
                             .rollback_steps = {"r"},
                             .reversible = true,
                             .risk_summary = "risk"};
  // Starts from a full copy and changes just the four fields that should differ, so the comparison
  // also proves that all the others are kept.
  core::Remediation expected = proposal;
  expected.safe_to_automate = false;
  expected.cli_script = expected.terraform = expected.openops = advice;
  EXPECT_EQ(advisory_remediation(proposal, finding), expected);

  // Texts the proposal does not carry stay absent or empty.
  proposal.terraform.reset();
  // Present but empty, unlike the Terraform text, which is absent. Neither may be filled with
  // advice, as there was no command to replace.
  proposal.openops = "";
  expected.terraform.reset();
  expected.openops = "";
  EXPECT_EQ(advisory_remediation(proposal, finding), expected);
}

TEST(NumberOrUnknown, WritesTypedNumbersAndMarksTheRest) {
  struct Case {
    Json value;
    int places;
    std::string expected;
  };
  // 2.675 gives "2.67" because the nearest double lies slightly below it, while 0.125 is an exact
  // tie and goes to the even digit, "0.12". Without places a real keeps its point ("73.0"), and
  // with one place an integer gains one ("14.0").
  const std::vector<Case> cases = {
      {Json(0), -1, "0"},       {Json(73.0), -1, "73.0"}, {Json(12.345), -1, "12.345"},
      {Json(2.675), 2, "2.67"}, {Json(0.125), 2, "0.12"}, {Json(14), 1, "14.0"},
      {Json("12"), -1, "?"},    {Json(), 2, "?"},         {Json(false), -1, "?"},
      {Json::array(), -1, "?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(number_or_unknown(c.value, c.places), c.expected) << c.value.dump();
}

TEST(YamlScalar, QuotesOnlyWhatWouldChangeTheDocument) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The plain rows mark the limits of the quoting: a colon inside a word is harmless, as in the
  // ARN, and counts only before a space or at the end. "truename" merely starts with a reserved
  // word, while "Off" matches one regardless of case.
  const std::vector<Case> cases = {
      {"remediate-nat-0abc", "remediate-nat-0abc"},
      {"aws ec2 delete-nat-gateway --nat-gateway-id 'nat-1'",
       "aws ec2 delete-nat-gateway --nat-gateway-id 'nat-1'"},
      {"arn:aws:s3:::bucket", "arn:aws:s3:::bucket"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"Off", "\"Off\""},
      {"null", "\"null\""},
      {"0777", "\"0777\""},
      {"1e3", "\"1e3\""},
      {".inf", "\".inf\""},
      {"+1", "\"+1\""},
      {"truename", "truename"},
      {"remediate-a: b", "\"remediate-a: b\""},
      {"name #comment", "\"name #comment\""},
      {"ends with:", "\"ends with:\""},
      {"-dash", "\"-dash\""},
      {":colon", "\":colon\""},
      {"*alias", "\"*alias\""},
      {"'quoted'", "\"'quoted'\""},
      {"\"dq\" and \\", "\"\\\"dq\\\" and \\\\\""},
      {"[list]", "\"[list]\""},
      {"a\nb", "\"a\\x0ab\""},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_scalar(c.text), c.expected) << c.text;
}

// An independent YAML reader must read every scalar back as the text it came from.
TEST(YamlScalar, AYamlParserReadsTheTextBack) {
  const std::vector<std::string> texts = {
      "plain",        "a: b",       "x #y",  "end:", "-lead",   "?q",    "@at",     "`tick",
      "%pct",         "|pipe",      ">fold", "!tag", "&anchor", "{map}", "a\"b\\c", "tab\tin",
      "arn:aws:x::1", "1.5",        "",      "true", "NO",      "~",     "0777",    "0x1F",
      "12:30",        "2026-01-02", "+5",    ".nan", "<<",      "=",     "1_000"};
  // All texts travel as one JSON array in a single argument, so Python starts once. Each text is a
  // YAML document of its own, so one bad scalar cannot change how another is read.
  Json documents = Json::array();
  for (const auto& t : texts) documents.push_back("value: " + yaml_scalar(t) + "\n");
  // A value that YAML did not read as text comes back marked with its repr. It then fails the
  // comparison by itself, and a date, which json.dumps refuses, does not stop the whole script.
  const std::string script =
      "import json, sys, yaml\n"
      "docs = json.loads(sys.argv[1])\n"
      "values = [yaml.safe_load(d)['value'] for d in docs]\n"
      "print(json.dumps([v if isinstance(v, str) else 'not text: ' + repr(v) for v in values]))\n";
  const std::string out = shell_output("/usr/bin/python3 -c " + shell_quote(script) + " " +
                                       shell_quote(documents.dump()));
  // With exceptions off, output that is not JSON gives a discarded value, which is no array. The
  // assertion below then prints what the command wrote.
  Json read_back = Json::parse(out, nullptr, false);
  ASSERT_TRUE(read_back.is_array()) << out;
  // Must hold before the loop, which indexes both lists by the same position.
  ASSERT_EQ(read_back.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(read_back[i], texts[i]);
}

TEST(TfLabel, GivesAValidTerraformLabel) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Characters are replaced here and not deleted, so "nat-0abc" keeps its length. Only a leading
  // digit makes a label longer, and an empty input stays empty.
  const std::vector<Case> cases = {
      {"nat-0abc", "nat_0abc"},
      {"my_fn", "my_fn"},
      {"/aws/lambda/my.fn v2", "_aws_lambda_my_fn_v2"},
      {"arn:aws:x", "arn_aws_x"},
      {"0abc", "_0abc"},
      {"9", "_9"},
      {"caf\xc3\xa9", "caf_"},  // one character, one "_"
      {"\xff\xfe", "__"},       // invalid bytes count one each
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tf_label(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tallymere::remediation
