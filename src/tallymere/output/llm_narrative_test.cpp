#include "tallymere/output/llm_narrative.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "tallymere/base/clock.h"
#include "tallymere/base/log.h"
#include "tallymere/base/text.h"
#include "tallymere/output/testing_findings.h"
#include "tallymere/providers/aws/wire/wire_testing.h"
#include "tests/support/tls_server.h"

namespace tallymere::output {
namespace {

using providers::aws::wire::testing::LocalServer;
using providers::aws::wire::testing::ScopedAwsEnv;
using testing_support::envelope_of;
using testing_support::FindingSpec;

const std::string kKey = "sk-ant-test-SECRET-0123456789";

// The scan aggregates of a user prompt.
Json payload_of(const std::string& user_prompt) {
  const auto start = user_prompt.find("\n\n") + 2;
  const auto end = user_prompt.find("\n\nReturn valid JSON");
  return base::parse_json(user_prompt.substr(start, end - start));
}

ScanEnvelope one_finding_scan() {
  ScanEnvelope e = envelope_of({{.category = "orphaned",
                                 .rule_id = "AWS-EBS-001",
                                 .waste = 12.345,
                                 .priority = "P1",
                                 .ownership = "OWNED",
                                 .drift = "RECURRING"}});
  e.regions = {"eu-west-1"};
  e.scan_profile = "d\u00e9ep";
  e.total_monthly_waste_usd = 12.345;
  e.total_annual_waste_usd = 148.14;
  return e;
}

// The whole user prompt of one_finding_scan, as the model receives it.
const std::string kOneFindingPrompt =
    R"PROMPT(Generate an executive audit narrative for the following TallyMere scan results.

{
  "total_findings": 1,
  "total_monthly_waste_usd": 12.35,
  "total_annual_waste_usd": 148.14,
  "spend_context_pct": null,
  "provider": "aws",
  "regions": [
    "eu-west-1"
  ],
  "scan_profile": "d\u00e9ep",
  "categories": {
    "orphaned": {
      "count": 1,
      "monthly_waste_usd": 12.35
    }
  },
  "priority_distribution": {
    "P1": 1
  },
  "top_findings": [
    {
      "label": "Resource-1",
      "rule_id": "AWS-EBS-001",
      "category": "orphaned",
      "monthly_waste_usd": 12.35,
      "confidence": "HIGH"
    }
  ],
  "maturity_signals": {
    "categories_affected": 1,
    "has_orphaned_resources": true,
    "has_commitment_issues": false,
    "has_scheduling_gaps": false,
    "top_3_waste_concentration_pct": 100.0,
    "orphaned_ratio_pct": 100.0,
    "p1_ratio_pct": 100.0,
    "ownership_coverage_pct": 100.0,
    "recurring_drift_pct": 100.0
  }
}

Return valid JSON with exactly these keys:
{
  "headline": "string -- one-line executive headline with dollar figure",
  "opening": "string -- 2-3 sentence opening paragraph with key stats",
  "category_breakdown": "string -- multi-line breakdown by category",
  "top_finding": "string -- description of highest-impact finding (anonymized)",
  "maturity_assessment": "string -- FinOps maturity assessment paragraph using Crawl/Walk/Run",
  "recommendations": ["string -- actionable recommendation 1", "...up to 5"],
  "pricing_caveat": "string -- pricing methodology caveat"
})PROMPT";

TEST(ModelPrompt, UserPromptOfOneFinding) {
  const auto [system, user] = _build_prompt(one_finding_scan());
  EXPECT_EQ(system, SYSTEM_PROMPT);
  EXPECT_EQ(user, kOneFindingPrompt);
}

TEST(ModelPrompt, FixedTexts) {
  EXPECT_EQ(base::split(SYSTEM_PROMPT, '\n').size(), 41u);
  EXPECT_EQ(base::utf8_length(SYSTEM_PROMPT), 3111u);
  EXPECT_TRUE(SYSTEM_PROMPT.ends_with("or any text outside the JSON object."));
  EXPECT_TRUE(base::contains(SYSTEM_PROMPT, "Rightsizing & Optimization — Generation Upgrades"));

  const std::string user = _build_prompt(envelope_of({})).second;
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  const std::string payload = base::dump_json(payload_of(user), style);
  EXPECT_EQ(user.size() - payload.size(), 659u);
}

TEST(ModelPrompt, PayloadOfAnEmptyScan) {
  EXPECT_EQ(payload_of(_build_prompt(envelope_of({})).second),
            Json::parse(R"({"total_findings": 0, "total_monthly_waste_usd": 0.0,
              "total_annual_waste_usd": 0.0, "spend_context_pct": null, "provider": "aws",
              "regions": [], "scan_profile": "quick", "categories": {},
              "priority_distribution": {}, "top_findings": [],
              "maturity_signals": {"categories_affected": 0, "has_orphaned_resources": false,
                "has_commitment_issues": false, "has_scheduling_gaps": false,
                "top_3_waste_concentration_pct": 0.0, "orphaned_ratio_pct": 0.0,
                "p1_ratio_pct": 0.0, "ownership_coverage_pct": 0.0,
                "recurring_drift_pct": null}})"));
}

TEST(ModelPrompt, TopFindingsAndSignals) {
  std::vector<FindingSpec> specs;
  for (std::optional<double> waste :
       {std::optional(50.0), std::optional<double>(), std::optional(20.0), std::optional(50.0),
        std::optional(5.0), std::optional(10.0), std::optional(1.0)})
    specs.push_back({.rule_id = "R", .waste = waste});
  specs[1].priority = "P1";
  specs[2].priority = "";
  specs[3].category = "orphaned";
  specs[4].ownership = "OWNED";
  specs[5].ownership = "UNOWNED";
  specs[6].drift = "NEW";
  ScanEnvelope e = envelope_of(specs);
  e.finding_count = 99;  // the stored count is sent as it is; ratios use the list
  const Json payload = payload_of(_build_prompt(e).second);
  EXPECT_EQ(payload["total_findings"], 99);
  Json labels = Json::array(), wastes = Json::array();
  for (const Json& f : payload["top_findings"]) {
    labels.push_back(f["label"]);
    wastes.push_back(f["monthly_waste_usd"]);
  }
  EXPECT_EQ(labels, Json({"Resource-1", "Resource-2", "Resource-3", "Resource-4", "Resource-5"}));
  EXPECT_EQ(wastes, Json({50.0, 50.0, 20.0, 10.0, 5.0}));
  EXPECT_EQ(payload["top_findings"][1]["category"], "orphaned");  // the fourth finding
  EXPECT_EQ(payload["priority_distribution"], Json::parse(R"({"P4": 6, "P1": 1})"));
  EXPECT_EQ(payload["categories"], Json::parse(R"({"idle": {"count": 6, "monthly_waste_usd": 86.0},
                                                   "orphaned": {"count": 1, "monthly_waste_usd": 50.0}})"));
  EXPECT_EQ(payload["maturity_signals"], Json::parse(R"({"categories_affected": 2,
      "has_orphaned_resources": true, "has_commitment_issues": false, "has_scheduling_gaps": false,
      "top_3_waste_concentration_pct": 88.2, "orphaned_ratio_pct": 14.3, "p1_ratio_pct": 14.3,
      "ownership_coverage_pct": 50.0, "recurring_drift_pct": 0.0})"));
  EXPECT_FALSE(payload.contains("accounts"));

  // All ownership unknown, no drift: both signals null.
  const Json none = payload_of(_build_prompt(envelope_of({{}, {}})).second)["maturity_signals"];
  EXPECT_TRUE(none["ownership_coverage_pct"].is_null());
  EXPECT_TRUE(none["recurring_drift_pct"].is_null());
}

TEST(ModelPrompt, AccountsAsPositionalLabels) {
  ScanEnvelope e = envelope_of({{}});
  const Json first = {{"account_id", "111122223333"},
                      {"account_name", "prod-secret"},
                      {"finding_count", 3},
                      {"monthly_waste_usd", 10.005}};
  e.account_summaries = std::vector<AccountSummary>{first};
  std::string user = _build_prompt(e).second;
  EXPECT_FALSE(payload_of(user).contains("account_count"));
  EXPECT_FALSE(base::contains(user, "account_breakdown"));

  e.account_summaries->push_back({{"account_id", "444455556666"}, {"account_name", "dev"}});
  user = _build_prompt(e).second;
  const Json payload = payload_of(user);
  EXPECT_EQ(payload["account_count"], 2);
  EXPECT_EQ(payload["accounts"], Json::parse(R"([
      {"label": "Account-1", "finding_count": 3, "monthly_waste_usd": 10.01},
      {"label": "Account-2", "finding_count": 0, "monthly_waste_usd": 0.0}])"));
  EXPECT_NE(user.find("  \"opening\": \"string -- 2-3 sentence opening paragraph with key "
                      "stats\",\n  \"account_breakdown\": \"string -- per-account waste "
                      "distribution (use Account-N labels)\",\n  \"category_breakdown\""),
            std::string::npos);
  for (const char* secret :
       {"111122223333", "444455556666", "prod-secret", "dev\"", "res-0", "123456789012",
        "tenant-secret", "tag-secret", "evidence-secret", "us-east-1"})
    EXPECT_FALSE(base::contains(user, secret)) << secret;
}

const Json kReplyObject = {{"headline", "H"},
                           {"opening", "O"},
                           {"account_breakdown", "A"},
                           {"category_breakdown", "C"},
                           {"top_finding", "T"},
                           {"maturity_assessment", "M"},
                           {"recommendations", {"r1", "r2"}},
                           {"pricing_caveat", "P"}};
const ExecutiveNarrative kReplyNarrative{"H", "O", "A", "C", "T", "M", {"r1", "r2"}, "P"};

Json reply_with(Json changes, const std::vector<std::string>& removed = {}) {
  Json reply = kReplyObject;
  for (const auto& [key, value] : changes.items()) reply[key] = value;
  for (const auto& key : removed) reply.erase(key);
  return reply;
}

TEST(ModelReply, ReadsTheObject) {
  const std::string object = kReplyObject.dump();
  EXPECT_EQ(_parse_response(" \n" + object + "\n\t"), kReplyNarrative);
  EXPECT_EQ(_parse_response("```json\n" + object + "\n```"), kReplyNarrative);
  EXPECT_EQ(_parse_response(reply_with({{"extra", 1}}).dump()), kReplyNarrative);

  for (const Json& none :
       {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()})
    EXPECT_EQ(_parse_response(reply_with({{"account_breakdown", none}}).dump()).account_breakdown,
              std::nullopt)
        << none.dump();
  EXPECT_EQ(_parse_response(reply_with({}, {"account_breakdown"}).dump()).account_breakdown,
            std::nullopt);
  const ExecutiveNarrative odd = _parse_response(
      reply_with({{"headline", 42}, {"recommendations", {1, "two", nullptr, true, "5", "6", "7"}}})
          .dump());
  EXPECT_EQ(odd.headline, "42");
  EXPECT_EQ(odd.recommendations,
            (std::vector<std::string>{"1", "two", "null", "true", "5", "6", "7"}));
}

TEST(ModelReply, Refusals) {
  EXPECT_THROW(_parse_response("Here is the narrative: " + kReplyObject.dump()), ValueError);
  EXPECT_THROW(_parse_response("  \n  "), ValueError);
  EXPECT_THROW(_parse_response("[1, 2]"), TypeError);
  try {
    _parse_response(reply_with({}, {"opening", "top_finding"}).dump());
    ADD_FAILURE();
  } catch (const AINarrativeError& e) {
    EXPECT_STREQ(e.what(), "AI response missing required fields: {'opening', 'top_finding'}");
  }
  try {
    _parse_response(reply_with({{"recommendations", "do things"}}).dump());
    ADD_FAILURE();
  } catch (const AINarrativeError& e) {
    EXPECT_STREQ(e.what(), "'recommendations' must be a list");
  }
}

// A stand-in for the Messages API on 127.0.0.1: plays its answers in order (the last one
// repeats) and records every request.
class StandIn {
 public:
  struct Answer {
    int status = 200;
    Json body;
    int delay_ms = 0;
  };
  struct Seen {
    std::string method, path, key, version, content_type, body;
  };

  explicit StandIn(std::vector<Answer> answers) : answers_(std::move(answers)) {
    server_.http().Post(
        "/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
          Answer answer;
          {
            std::lock_guard lock(mutex_);
            seen_.push_back({req.method, req.path, req.get_header_value("x-api-key"),
                             req.get_header_value("anthropic-version"),
                             req.get_header_value("content-type"), req.body});
            answer = answers_[std::min(seen_.size(), answers_.size()) - 1];
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
          res.status = answer.status;
          res.set_content(answer.body.dump(), "application/json");
        });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::vector<Answer> answers_;
  LocalServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

Json message_with(const std::string& text) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"content", {{{"type", "text"}, {"text", text}}}},
          {"stop_reason", "end_turn"}};
}

Json error_body(const char* type, const char* message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// Runs one narrative against a stand-in: the error message, or "" when it succeeded.
struct NarrativeRun {
  std::string error;
  std::optional<ExecutiveNarrative> narrative;
  std::vector<double> pauses;
  std::vector<base::LogRecord> logs;
};

NarrativeRun narrate(const std::string& base_url, double timeout = 5.0) {
  ScopedAwsEnv env;
  env.set("ANTHROPIC_BASE_URL", base_url);
  auto sleeper = std::make_shared<base::RecordingSleeper>();
  base::ScopedSleeper scoped(sleeper);
  base::LogCapture logs;
  NarrativeRun run;
  try {
    run.narrative = generate_llm_narrative(one_finding_scan(), kKey, "claude-test", timeout);
  } catch (const AINarrativeError& e) {
    run.error = e.what();
  }
  run.pauses = sleeper->pauses();
  run.logs = logs.records();
  return run;
}

void expect_no_key(const NarrativeRun& run) {
  EXPECT_FALSE(base::contains(run.error, kKey)) << run.error;
  for (const auto& record : run.logs) {
    EXPECT_FALSE(base::contains(record.message, kKey));
    EXPECT_FALSE(base::contains(record.exception, kKey));
  }
}

TEST(ModelNarrative, SendsOneRequestAndReadsTheReply) {
  if (!TALLYMERE_HAS_ANTHROPIC_CLIENT) GTEST_SKIP() << "built without the client module";
  StandIn stand_in(std::vector<StandIn::Answer>{{.body = message_with(kReplyObject.dump())}});
  const NarrativeRun run = narrate(stand_in.url());
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.narrative, kReplyNarrative);
  const auto seen = stand_in.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].key, kKey);
  EXPECT_EQ(seen[0].version, "2023-06-01");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(base::parse_json(seen[0].body),
            (Json{{"model", "claude-test"},
                  {"max_tokens", 2000},
                  {"temperature", 0.3},
                  {"system", SYSTEM_PROMPT},
                  {"messages", {{{"role", "user"}, {"content", kOneFindingPrompt}}}}}));
  EXPECT_TRUE(run.pauses.empty());
  EXPECT_TRUE(run.logs.empty());
}

TEST(ModelNarrative, AnswersOfTheService) {
  if (!TALLYMERE_HAS_ANTHROPIC_CLIENT) GTEST_SKIP() << "built without the client module";
  using Answer = StandIn::Answer;
  const Json good = message_with(kReplyObject.dump());
  const Json rate_limited = error_body("rate_limit_error", "Number of requests exceeded");
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string error;  // expected message, or its start when it ends in ": "
    std::size_t requests = 1;
    std::size_t pauses = 0;
  };
  const std::vector<Case> cases = {
      {"fenced with a language tag",
       {{.body = message_with("```json\n" + kReplyObject.dump() + "\n```")}},
       ""},
      {"prose then the object",
       {{.body = message_with("Sure! " + kReplyObject.dump())}},
       "Malformed JSON in API response: "},
      {"white space only", {{.body = message_with(" \n ")}}, "Malformed JSON in API response: "},
      {"a missing field",
       {{.body = message_with(reply_with({}, {"pricing_caveat"}).dump())}},
       "AI response missing required fields: {'pricing_caveat'}"},
      {"text recommendations",
       {{.body = message_with(reply_with({{"recommendations", "x"}}).dump())}},
       "'recommendations' must be a list"},
      {"an array", {{.body = message_with("[1]")}}, "Failed to parse API response: "},
      {"refused key",
       {{.status = 401, .body = error_body("authentication_error", "invalid x-api-key")}},
       "Invalid Anthropic API key"},
      {"rate limited once", {{.status = 429, .body = rate_limited}, {.body = good}}, "", 2, 1},
      {"rate limited twice",
       {{.status = 429, .body = rate_limited}},
       "Rate limit retry failed: HTTP 429: Number of requests exceeded",
       2,
       1},
      {"server error",
       {{.status = 500, .body = error_body("api_error", "Internal server error")}},
       "Anthropic API error: HTTP 500: Internal server error"},
      {"overloaded",
       {{.status = 529, .body = error_body("overloaded_error", "Overloaded")}},
       "Anthropic API error: HTTP 529: Overloaded"},
      {"no content", {{.body = {{"content", Json::array()}}}}, "Empty response from Anthropic API"},
      {"empty text", {{.body = message_with("")}}, "Empty response from Anthropic API"},
      {"first block without text",
       {{.body = {{"content", {{{"type", "tool_use"}}}}}}},
       "Malformed reply from Anthropic API: its first content block carries no text"},
  };
  for (const Case& c : cases) {
    StandIn stand_in(c.answers);
    const NarrativeRun run = narrate(stand_in.url());
    if (c.error.ends_with(": "))
      EXPECT_TRUE(run.error.starts_with(c.error)) << c.name << ": " << run.error;
    else
      EXPECT_EQ(run.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(run.narrative, kReplyNarrative) << c.name;
    }
    EXPECT_EQ(stand_in.seen().size(), c.requests) << c.name;
    EXPECT_EQ(run.pauses, std::vector<double>(c.pauses, 2.0)) << c.name;
    const auto warnings = c.pauses ? 1u : 0u;
    ASSERT_EQ(run.logs.size(), warnings) << c.name;
    if (warnings) {
      EXPECT_EQ(run.logs[0].level, base::Level::warning);
      EXPECT_EQ(run.logs[0].logger, "tallymere.output.llm_narrative");
      EXPECT_EQ(run.logs[0].message, "Rate limited by Anthropic API, retrying in 2s...");
    }
    expect_no_key(run);
  }
}

// A port of 127.0.0.1 where nothing listens: bound for a moment, then released.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(ModelNarrative, TransportFailures) {
  if (!TALLYMERE_HAS_ANTHROPIC_CLIENT) GTEST_SKIP() << "built without the client module";
  {
    StandIn slow(std::vector<StandIn::Answer>{
        {.body = message_with(kReplyObject.dump()), .delay_ms = 1500}});
    const NarrativeRun run = narrate(slow.url(), 0.2);
    EXPECT_EQ(run.error, "Anthropic API request timed out");
    expect_no_key(run);
  }
  EXPECT_EQ(narrate("http://127.0.0.1:" + std::to_string(closed_port())).error,
            "Network unreachable — cannot connect to Anthropic API");
  {
    // A reply far beyond what 2,000 tokens can be is refused unread, as an AWS answer is.
    ScopedAwsEnv limit;
    limit.set("TALLYMERE_AWS_MAX_ANSWER_BYTES", "1000");
    StandIn large(std::vector<StandIn::Answer>{{.body = message_with(std::string(5000, 'x'))}});
    const NarrativeRun run = narrate(large.url());
    EXPECT_TRUE(run.error.starts_with(
        "Anthropic API error: Unable to parse the CreateMessage response (HTTP 200)"))
        << run.error;
    EXPECT_TRUE(base::contains(run.error, "larger than 1000 bytes")) << run.error;
  }
  {
    // A certificate no trust store holds is no network failure: the message says what failed
    // and names the setting of the bundle to trust.
    tallymere::testing_support::TlsServer untrusted;
    const NarrativeRun run = narrate(untrusted.url());
    EXPECT_TRUE(run.error.starts_with("Anthropic API error: SSL validation failed for"))
        << run.error;
    EXPECT_TRUE(base::contains(run.error, "certificate could not be verified")) << run.error;
    EXPECT_TRUE(base::contains(run.error, "AWS_CA_BUNDLE")) << run.error;
    expect_no_key(run);
  }
  // Plain http only to a loopback address: the key never travels in clear.
  for (const char* base : {"http://192.0.2.1:9", "http://api.example.com", "ftp://127.0.0.1"}) {
    const NarrativeRun run = narrate(base);
    EXPECT_TRUE(run.error.starts_with("Anthropic API error: ANTHROPIC_BASE_URL")) << run.error;
    expect_no_key(run);
  }
}

}  // namespace
}  // namespace tallymere::output
