// Answers that a broken or hostile endpoint gives, read through the wire layer from a local
// server: pages that are not the operation's answer, numbers no resource can have, documents
// nested without end, page tokens that come back round, and answers that hang or trickle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/wire_session.h"
#include "tallymere/providers/aws/wire/wire_testing.h"

namespace tallymere::providers::aws::wire {
namespace {

using testing::LocalServer;
using testing::ScopedAwsEnv;

// Not well-formed as XML, with its open br and input tags and an unquoted attribute, so an XML
// reader already fails on the syntax. kProxyPage is the other case: well-formed, but with an html
// root that belongs to no operation.
const char* kLoginPage =
    "<!DOCTYPE html><html><head><title>Sign in</title></head>"
    "<body><form>Guest Wi-Fi<br><input name=u></form></body></html>";
const char* kProxyPage =
    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Proxy authentication required</p>"
    "</body></html>";

// A local endpoint whose handler answers every request; it counts the requests.
class Endpoint {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every route runs the same lambda, which captures this, so the endpoint has to stay where it
  // was built. The request is counted before the handler runs, so one whose answer hangs or is cut
  // off counts too.
  explicit Endpoint(Handler handler) : handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      handler_(req, res);
    };
    // The pattern matches any path. cpp-httplib serves HEAD through the Get handlers, which is how
    // head_bucket gets its answer.
    for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                       &httplib::Server::Delete})
      (server_.http().*route)(".*", serve);
    server_.start();
  }
  // A fixed answer to every request.
  Endpoint(std::string content_type, std::string body, int status = 200)
      : Endpoint([=](const httplib::Request&, httplib::Response& res) {
          res.status = status;
          res.set_content(body, content_type);
        }) {}

  std::string url() const { return server_.url(); }
  int requests() const { return requests_; }

 private:
  Handler handler_;
  std::atomic<int> requests_{0};
  // Declared last and so destroyed first: the handler and the counter are still there while the
  // server winds down.
  LocalServer server_;
};

class AnswerFaults : public ::testing::Test {
 protected:
  // One attempt, so that a single answer decides the outcome; the tests that look at retries set a
  // count of their own.
  AnswerFaults() { env.set("AWS_MAX_ATTEMPTS", "1"); }

  std::shared_ptr<AwsClient> client(const Endpoint& endpoint, const std::string& service) {
    // The endpoint's address travels through the environment, so it has to be set before the
    // session and the client are made.
    env.set("AWS_ENDPOINT_URL", endpoint.url());
    return make_session_from_credentials("AKIDTEST", "test-secret", "", "us-east-1")
        ->create_client(service, std::nullopt);
  }

  // The answer of one call against a fixed answer, or the kind of the error it raised.
  struct Outcome {
    std::optional<Json> answer;
    std::string error;
    std::string kind() const { return answer ? "read" : error; }
  };
  // Starts an endpoint for this one call and turns an AwsError into its kind, so that a table can
  // compare outcomes as strings. Other exceptions pass through and fail the test.
  Outcome call(const std::string& service, const std::string& operation, const Json& params,
               const std::string& content_type, const std::string& body, int status = 200) {
    Endpoint endpoint(content_type, body, status);
    try {
      return {client(endpoint, service)->call(operation, params), ""};
    } catch (const AwsError& e) {
      // Checked here for every table that goes through call(): a parser error has to name the
      // operation as the service spells it, such as DescribeLogGroups for describe_log_groups.
      if (e.kind() == "ResponseParserError") {
        const std::string& name = service_model(service).operation(operation)->name;
        EXPECT_TRUE(base::contains(e.what(), "Unable to parse the " + name + " response"))
            << e.what();
      }
      return {std::nullopt, e.kind()};
    }
  }

  ScopedAwsEnv env;
  // Pauses between retries are recorded instead of slept; the waits of the timeout test are real,
  // as they happen in the transfer.
  base::ScopedSleeper sleeper{std::make_shared<base::RecordingSleeper>()};
};

const Json kNoParams = Json::object();
const char* kXml = "text/xml";
const char* kJson11 = "application/x-amz-json-1.1";
const char* kJson = "application/json";

TEST_F(AnswerFaults, APageThatIsNotTheOperationsAnswerIsAParserError) {
  struct Case {
    const char* service;
    const char* operation;
    Json params;
    const char* content_type;
    std::string body;
    bool read;  // false: a parser error
  };
  // XML answers are judged by their root element: the volumes request is read from a
  // DescribeVolumesResponse with an empty set and refused from a DescribeInstancesResponse. An
  // empty body is refused too, except for head_bucket. JSON has to be an object, so [] fails, and
  // one known member is enough: list_tables is read although message is not a member of its
  // output.
  const Case cases[] = {
      {"sts", "get_caller_identity", kNoParams, "text/html", kLoginPage, false},
      {"sts", "get_caller_identity", kNoParams, "text/html", kProxyPage, false},
      {"sts", "get_caller_identity", kNoParams, kXml,
       "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>", false},
      {"sts", "get_caller_identity", kNoParams, kXml, "", false},
      {"sts", "get_caller_identity", kNoParams, kXml,
       "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
       "<GetCallerIdentityResult><Account>123456789012</Account></GetCallerIdentityResult>"
       "</GetCallerIdentityResponse>",
       true},
      {"ec2", "describe_volumes", kNoParams, kXml,
       "<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>", false},
      {"ec2", "describe_volumes", kNoParams, "text/html", kProxyPage, false},
      {"ec2", "describe_volumes", kNoParams, kXml,
       "<DescribeVolumesResponse><volumeSet/></DescribeVolumesResponse>", true},
      {"s3", "list_buckets", kNoParams, kXml, "<ListBucketResult><Name>b</Name></ListBucketResult>",
       false},
      {"s3", "list_buckets", kNoParams, kXml, "", false},
      {"s3", "list_buckets", kNoParams, kXml,
       "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>", true},
      {"s3", "head_bucket", {{"Bucket", "b"}}, kXml, "", true},  // headers only
      {"logs", "describe_log_groups", kNoParams, "text/html", kLoginPage, false},
      {"logs", "describe_log_groups", kNoParams, kJson11, "", false},
      {"logs", "describe_log_groups", kNoParams, kJson11, "[]", false},
      {"logs", "describe_log_groups", kNoParams, kJson11, "{}", true},
      {"lambda", "list_functions", kNoParams, "text/html", kProxyPage, false},
      {"lambda", "list_functions", kNoParams, kJson, "", false},
      {"lambda", "list_functions", kNoParams, kJson, R"({"Functions": []})", true},
      // A JSON object holding none of the output's members is a sign-in page, not an empty
      // answer; an empty object, or the output's members given as null, is an answer.
      {"dynamodb",
       "describe_table",
       {{"TableName", "t"}},
       kJson,
       R"({"message": "Please sign in"})",
       false},
      {"dynamodb", "describe_table", {{"TableName", "t"}}, kJson11, "{}", true},
      {"dynamodb", "describe_table", {{"TableName", "t"}}, kJson11, R"({"Table": null})", true},
      {"dynamodb", "list_tables", kNoParams, kJson11, R"({"message": "x", "TableNames": []})",
       true},
      {"lambda", "list_functions", kNoParams, kJson, R"({"message": "Please sign in"})", false},
      {"lambda", "list_functions", kNoParams, kJson, "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation + ": " + c.body);
    auto outcome = call(c.service, c.operation, c.params, c.content_type, c.body);
    EXPECT_EQ(outcome.kind(), c.read ? "read" : "ResponseParserError");
  }
}

TEST_F(AnswerFaults, NumbersNoResourceCanHaveAreParserErrors) {
  const Json metric = {{"Namespace", "AWS/NATGateway"},
                       {"MetricName", "BytesOutToDestination"},
                       {"StartTime", "2024-01-01T00:00:00Z"},
                       {"EndTime", "2024-01-02T00:00:00Z"},
                       {"Period", 86400},
                       {"Statistics", {"Sum"}}};
  auto datapoint = [](const std::string& sum) {
    return "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Datapoints><member><Sum>" +
           sum + "</Sum></member></Datapoints></GetMetricStatisticsResult>" +
           "</GetMetricStatisticsResponse>";
  };
  // The number is spliced in as text because a Json value could not hold a literal such as 1e999
  // and would respell others, such as 4e3.
  auto stored_bytes = [](const std::string& value) {
    return R"({"logGroups": [{"logGroupName": "g", "storedBytes": )" + value + "}]}";
  };
  auto created = [](const std::string& value) {
    return R"({"Table": {"TableName": "t", "CreationDateTime": )" + value + "}}";
  };
  struct Case {
    const char* service;
    const char* operation;
    Json params;
    const char* content_type;
    std::string body;
    const char* at;  // where the value is read
    Json expected;   // null: a parser error
  };
  const Json table = {{"TableName", "t"}};
  // Each type has its own range. Sum is a double and has to be finite. storedBytes is a signed
  // 64-bit integer: 9223372036854775807 is the largest accepted, 9223372036854775808 is one too
  // many, and 18446744073709551615 would fit only unsigned; 4e3 is read as 4000 despite its
  // exponent. CreationDateTime counts seconds: 9.2e12 is some 290,000 years, yet in microseconds,
  // 9.2e18, it still fits 64 bits, so an overflow check alone would not catch it. The volume size
  // holds integers in XML to a range too.
  const Case cases[] = {
      {"cloudwatch", "get_metric_statistics", metric, kXml, datapoint("NaN"), "", nullptr},
      {"cloudwatch", "get_metric_statistics", metric, kXml, datapoint("Infinity"), "", nullptr},
      {"cloudwatch", "get_metric_statistics", metric, kXml, datapoint("-Infinity"), "", nullptr},
      {"cloudwatch", "get_metric_statistics", metric, kXml, datapoint("1e999"), "", nullptr},
      {"cloudwatch", "get_metric_statistics", metric, kXml, datapoint("1.5e9"), "/Datapoints/0/Sum",
       1.5e9},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes("1e300"), "", nullptr},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes("1e999"), "", nullptr},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes("18446744073709551615"), "",
       nullptr},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes("9223372036854775808"), "",
       nullptr},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes("-9.3e18"), "", nullptr},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes(R"("NaN")"), "", nullptr},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes("9223372036854775807"),
       "/logGroups/0/storedBytes", INT64_MAX},
      {"logs", "describe_log_groups", kNoParams, kJson11, stored_bytes("4e3"),
       "/logGroups/0/storedBytes", 4000},
      {"dynamodb", "describe_table", table, kJson11, created("9.2e12"), "", nullptr},
      {"dynamodb", "describe_table", table, kJson11, created("-1e300"), "", nullptr},
      {"dynamodb", "describe_table", table, kJson11, created("1705314600.5"),
       "/Table/CreationDateTime", "2024-01-15T10:30:00.500000+00:00"},
      {"ec2", "describe_volumes", kNoParams, kXml,
       "<DescribeVolumesResponse><volumeSet><item><size>99999999999999999999</size></item>"
       "</volumeSet></DescribeVolumesResponse>",
       "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation + ": " + c.body);
    auto outcome = call(c.service, c.operation, c.params, c.content_type, c.body);
    if (c.expected.is_null()) {
      EXPECT_EQ(outcome.kind(), "ResponseParserError");
      continue;
    }
    ASSERT_EQ(outcome.kind(), "read");
    // nlohmann's comparison goes by value across number types, so this pins the number and not
    // whether it is held as an integer or a double.
    EXPECT_EQ(outcome.answer->at(Json::json_pointer(c.at)), c.expected);
  }
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  // times must not be negative, as it would turn into a huge size in this product. Reserving once
  // spares the repeated copying while up to 600,000 characters are put together.
  out.reserve(text.size() * times);
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(AnswerFaults, DocumentsNestedWithoutEndAreRefusedNotFollowed) {
  struct Case {
    const char* label;
    const char* service;
    const char* operation;
    int status;
    const char* content_type;
    std::string body;
    const char* outcome;  // the error kind, or "read"
  };
  // A reader that recurses once per level could run out of stack on these. The first three are
  // closed properly, so broken syntax is not what refuses them. The error body is never closed,
  // yet the 400 still comes out as a ClientError rather than a parser error. In the XML the a
  // elements match no member of a volume, so they are passed over and the answer is read.
  const Case cases[] = {
      {"a hundred thousand arrays", "logs", "describe_log_groups", 200, kJson11,
       R"({"logGroups": )" + repeated("[", 100000) + repeated("]", 100000) + "}",
       "ResponseParserError"},
      {"a hundred thousand objects", "logs", "describe_log_groups", 200, kJson11,
       R"({"logGroups": [)" + repeated(R"({"a": )", 100000) + "1" + repeated("}", 100000) + "]}",
       "ResponseParserError"},
      {"arrays just past the limit", "logs", "describe_log_groups", 200, kJson11,
       R"({"x": )" + repeated("[", 600) + repeated("]", 600) + "}", "ResponseParserError"},
      {"an error body nested without end", "logs", "describe_log_groups", 400, kJson11,
       R"({"__type": "ThrottlingException", "message": )" + repeated("[", 100000), "ClientError"},
      {"elements the shape never reads", "ec2", "describe_volumes", 200, kXml,
       "<DescribeVolumesResponse><volumeSet><item>" + repeated("<a>", 100000) +
           repeated("</a>", 100000) + "</item></volumeSet></DescribeVolumesResponse>",
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call(c.service, c.operation, kNoParams, c.content_type, c.body, c.status).kind(),
              c.outcome);
  }
}

TEST_F(AnswerFaults, APageTokenThatComesBackRoundStopsThePaginator) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> next;  // request token -> the answer's next token
    int requests;
    bool ends;  // false: a pagination error
  };
  // Requests are counted from the one without a token, keyed "". In a, b, c, b the requests send
  // nothing, a, b and c; the answer to c hands back b, so it ends at 4. The token just sent is c,
  // so every token sent has to be remembered, not the latest alone.
  const Case cases[] = {
      {"a, b, c, then no token", {{"", "a"}, {"a", "b"}, {"b", "c"}}, 4, true},
      {"the token sent handed back", {{"", "a"}, {"a", "a"}}, 2, false},
      {"a, b, a", {{"", "a"}, {"a", "b"}, {"b", "a"}}, 3, false},
      {"a, b, c, b", {{"", "a"}, {"a", "b"}, {"b", "c"}, {"c", "b"}}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Endpoint endpoint([&](const httplib::Request& req, httplib::Response& res) {
      // The first request has no nextToken, which reads as the empty string and picks the first
      // entry.
      const std::string sent = Json::parse(req.body).value("nextToken", "");
      Json page = {{"logGroups", {{{"logGroupName", "/g" + sent}}}}};
      // A token with no entry gets a page without nextToken, which ends the listing.
      if (auto it = c.next.find(sent); it != c.next.end()) page["nextToken"] = it->second;
      res.set_content(page.dump(), kJson11);
    });
    auto logs = client(endpoint, "logs");
    try {
      logs->get_paginator("describe_log_groups").paginate().all();
      EXPECT_TRUE(c.ends);
    } catch (const AwsError& e) {
      EXPECT_FALSE(c.ends) << e.what();
      EXPECT_EQ(e.kind(), "PaginationError");
      EXPECT_TRUE(base::contains(e.what(), "describe_log_groups")) << e.what();
    }
    EXPECT_EQ(endpoint.requests(), c.requests);
  }
}

TEST_F(AnswerFaults, AnAnswerThatHangsOrTricklesRunsOutOfTimeAndIsRetried) {
  // Both answers would arrive whole, in the end: after 5 s, or at 20 bytes a second. They
  // stop holding back once `over` is set.
  using Answer = std::function<Endpoint::Handler(const std::atomic<bool>& over)>;
  // Waits in steps of 10 ms, 500 at most, so that setting over frees the server thread within a
  // step instead of after the full 5 s.
  Answer hang = [](const std::atomic<bool>& over) {
    return [&over](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 500 && !over; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("{}", kJson11);
    };
  };
  // Sends a blank every 50 ms, 100 in all, then {}. Blanks before a JSON document are allowed, so
  // the answer would be valid if it were waited for; only time can make the call fail.
  Answer trickle = [](const std::atomic<bool>& over) {
    return [&over](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(kJson11, [&over](std::size_t sent, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (sent < 100 && !over) return sink.write(" ", 1);
        sink.write("{}", 2);
        sink.done();
        return true;
      });
    };
  };
  struct Case {
    const char* label;
    Answer answer;
    std::map<std::string, std::string> settings;
    int attempts;
  };
  // The second case asks for just 1 byte a second, so the 20 that arrive pass the speed check and
  // the total of 0.3 s ends the request. The third asks for 1000 a second and ends after 1 s below
  // that. The first two allow 2 attempts, which shows that a timeout is retried.
  const Case cases[] = {
      {"nothing arrives: below the lowest speed", hang, {{"TALLYMERE_AWS_LOW_SPEED_TIME", "1"}}, 2},
      {"a trickle: out of total time",
       trickle,
       {{"TALLYMERE_AWS_REQUEST_TIMEOUT", "0.3"}, {"TALLYMERE_AWS_LOW_SPEED_LIMIT", "1"}},
       2},
      {"a trickle: below the lowest speed",
       trickle,
       {{"TALLYMERE_AWS_LOW_SPEED_TIME", "1"}, {"TALLYMERE_AWS_LOW_SPEED_LIMIT", "1000"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Holds this case's settings, which have to be in place before client() makes the session.
    ScopedAwsEnv scoped;
    for (const auto& [name, value] : c.settings) scoped.set(name, value);
    scoped.set("AWS_MAX_ATTEMPTS", std::to_string(c.attempts));
    // Destruction runs backwards: release sets the flag, the endpoint goes next, and the flag goes
    // last because the handlers hold a reference to it.
    std::atomic<bool> over{false};
    Endpoint endpoint(c.answer(over));
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = true; }  // before the endpoint stops: its handlers end at once
    } release{over};
    try {
      client(endpoint, "logs")->call("describe_log_groups");
      ADD_FAILURE() << "the answer was waited for";
    } catch (const AwsError& e) {
      EXPECT_EQ(e.kind(), "ReadTimeoutError") << e.what();
    }
    EXPECT_EQ(endpoint.requests(), c.attempts);
  }
}

TEST_F(AnswerFaults, AnAnswerLargerThanTheLimitIsAParserErrorAndIsReadNoFurther) {
  const std::string groups = R"({"logGroups": [{"logGroupName": ")";
  // The fixed text around the name takes 33 + 4 characters, so of_size(1000) holds 963 letters and
  // is exactly 1000 bytes long. A size under 37 would wrap the unsigned subtraction.
  const auto of_size = [&](std::size_t size) {
    return groups + std::string(size - groups.size() - 4, 'g') + R"("}]})";
  };
  // A stream without a length: 64 KiB chunks, up to 64 MiB, counted as they are sent.
  std::atomic<std::size_t> streamed{0};
  // Without a length up front the limit can act only while the body comes in; the first chunk of
  // 65536 bytes is already past 1000.
  const Endpoint::Handler endless = [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(kJson11, [&](std::size_t sent, httplib::DataSink& sink) {
      static const std::string chunk(64 << 10, ' ');
      if (sent >= (std::size_t{64} << 20)) {
        sink.done();
        return true;
      }
      streamed = sent + chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  };
  struct Case {
    const char* label;
    Endpoint::Handler answer;
    bool read;
  };
  // The of_size answers announce their length in the headers; endless does not. The 400 answer is
  // over the limit as well and ends as a parser error, not as a ClientError: the size limit goes
  // before the status.
  const Case cases[] = {
      {"at the limit", [&](auto&, auto& res) { res.set_content(of_size(1000), kJson11); }, true},
      {"one byte over, announced",
       [&](auto&, auto& res) { res.set_content(of_size(1001), kJson11); }, false},
      {"over, as it comes", endless, false},
      {"an error answer over",
       [&](auto&, auto& res) {
         res.status = 400;
         res.set_content(of_size(5000), kJson11);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedAwsEnv scoped;
    scoped.set("TALLYMERE_AWS_MAX_ANSWER_BYTES", "1000");
    // Three attempts are allowed so that the single request counted below comes from the decision
    // not to retry, not from a lack of attempts.
    scoped.set("AWS_MAX_ATTEMPTS", "3");
    Endpoint endpoint(c.answer);
    try {
      const Json answer = client(endpoint, "logs")->call("describe_log_groups");
      EXPECT_TRUE(c.read);
      EXPECT_EQ(answer["logGroups"][0]["logGroupName"].get<std::string>().size(),
                1000 - groups.size() - 4);
    } catch (const AwsError& e) {
      EXPECT_FALSE(c.read) << e.what();
      EXPECT_EQ(e.kind(), "ResponseParserError");
      EXPECT_TRUE(base::contains(e.what(), "Unable to parse the DescribeLogGroups response"))
          << e.what();
      EXPECT_TRUE(base::contains(e.what(), "larger than 1000 bytes")) << e.what();
      EXPECT_TRUE(base::contains(e.what(), "TALLYMERE_AWS_MAX_ANSWER_BYTES")) << e.what();
    }
    EXPECT_EQ(endpoint.requests(), 1);  // an answer too large comes back as large: no retry
  }
  // The stream ended with the transfer: the client read the first chunks only, never the
  // 64 MiB behind them (what the sockets buffer aside).
  EXPECT_LT(streamed.load(), std::size_t{16} << 20);
}

TEST_F(AnswerFaults, SizeAndTimeLimitSettingsMustBePositiveNumbers) {
  // Each setting is tried with text, zero, a negative, nan, a value that overflows a double and a
  // number with a unit behind it. None of them gives a finite limit above zero that the whole text
  // stands for.
  for (const char* name : {"TALLYMERE_AWS_REQUEST_TIMEOUT", "TALLYMERE_AWS_LOW_SPEED_LIMIT",
                           "TALLYMERE_AWS_LOW_SPEED_TIME", "TALLYMERE_AWS_MAX_ANSWER_BYTES"})
    for (const char* value : {"soon", "0", "-5", "nan", "1e999", "3s"}) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      ScopedAwsEnv scoped;
      scoped.set(name, value);
      try {
        // The settings are checked when the session is made, so a bad one fails here, without an
        // endpoint or a request.
        make_session_from_credentials("AK", "SK");
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        // The message has to name the variable, since the value alone would not lead a user to the
        // setting at fault.
        EXPECT_TRUE(base::contains(e.what(), name)) << e.what();
      }
    }
}

TEST_F(AnswerFaults, TextOfBlanksIsKeptAsSent) {
  struct Case {
    const char* service;
    const char* operation;
    Json params;
    std::string body;
    const char* at;
    const char* text;
  };
  // XML readers commonly drop text made of white space only, which would turn a tag value of three
  // blanks into an empty one. The three services wrap their tags differently, in item, Tag and
  // member elements, so the rule is checked on each form.
  const Case cases[] = {
      {"ec2", "describe_instances", kNoParams,
       "<DescribeInstancesResponse><reservationSet><item><instancesSet><item><tagSet><item>"
       "<key>owner</key><value>   </value></item></tagSet></item></instancesSet></item>"
       "</reservationSet></DescribeInstancesResponse>",
       "/Reservations/0/Instances/0/Tags/0/Value", "   "},
      {"s3",
       "get_bucket_tagging",
       {{"Bucket", "b"}},
       "<Tagging><TagSet><Tag><Key>team</Key><Value> \t </Value></Tag></TagSet></Tagging>",
       "/TagSet/0/Value",
       " \t "},
      {"elbv2",
       "describe_tags",
       {{"ResourceArns", {"arn:lb"}}},
       "<DescribeTagsResponse><DescribeTagsResult><TagDescriptions><member><Tags><member>"
       "<Key>tallymere:exempt</Key><Value> </Value></member></Tags></member></TagDescriptions>"
       "</DescribeTagsResult></DescribeTagsResponse>",
       "/TagDescriptions/0/Tags/0/Value",
       " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto outcome = call(c.service, c.operation, c.params, kXml, c.body);
    ASSERT_EQ(outcome.kind(), "read");
    EXPECT_EQ(outcome.answer->at(Json::json_pointer(c.at)), c.text);
  }
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
