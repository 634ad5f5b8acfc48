/*
 * Runs the wire sessions and clients end to end against an HTTP server on the local machine. A
 * test points the AWS endpoint variables at that server, builds a session, takes a client from it
 * and makes calls. The server recomputes the signature of what arrives, records the request and
 * then lets the test's handler choose the answer. Afterwards the test compares the recorded
 * requests, in order of arrival, with what it expects. Pauses between attempts go to a recording
 * sleeper, so the retry tests can inspect them. The environment must be set before the session and
 * client are made.
 */
#include "tallymere/providers/aws/wire/wire_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/sigv4.h"
#include "tallymere/providers/aws/wire/wire_testing.h"

namespace tallymere::providers::aws::wire {
namespace {

using testing::LocalServer;
using testing::ScopedAwsEnv;
using testing::TempHome;

// What the local endpoint received, and whether its signature checked out.
struct Exchange {
  HttpRequest request;
  // Empty when parse_received_signature finds no signature in the request; signature_ok then stays
  // false.
  std::optional<ReceivedSignature> signature;
  bool signature_ok = false;
};

// A local AWS endpoint: checks every request's SigV4 signature against the known secret keys
// and lets the test answer.
class FakeAws {
 public:
  using Handler = std::function<void(const Exchange&, httplib::Response&)>;

  // The ".*" pattern sends any path to handle, so a test needs no routes of its own. The routes
  // are in place before the server starts. HEAD needs no entry, because httplib serves it through
  // the Get handlers; the head_bucket test relies on that.
  explicit FakeAws(Handler handler) : handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                       &httplib::Server::Delete})
      (server_.http().*route)(".*", serve);
    server_.start();
  }

  std::string url() const { return server_.url(); }
  // Returns a copy taken under the lock, because the server's threads append to the list while the
  // test's thread reads it.
  std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

  // Secret keys by access key id. The ASIAROLE pair equals the credentials in kAssumeRole, so a
  // request signed with the assumed role can be verified as well.
  std::map<std::string, std::string> secrets{{"AKIDTEST", "test-secret"},
                                             {"ASIAROLE", "role-secret"}};

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Exchange exchange;
    // The URL is rebuilt from the Host header and the raw target, which still has its query string
    // and percent-encoding. The signature covers these as they were sent, so a decoded path such
    // as "x y.json" instead of "x%20y.json" would not give the same result.
    exchange.request =
        request_for_url(req.method, "http://" + req.get_header_value("Host") + req.target);
    for (const auto& [name, value] : req.headers)
      exchange.request.headers.emplace_back(name, value);
    exchange.request.body = req.body;
    exchange.signature = parse_received_signature(exchange.request);
    // The count check comes first because operator[] would add an unknown access key to the map
    // with an empty secret. A request with an unknown key keeps signature_ok false.
    if (exchange.signature && secrets.count(exchange.signature->access_key))
      exchange.signature_ok = expected_signature(exchange.request, *exchange.signature,
                                                 secrets[exchange.signature->access_key]) ==
                              exchange.signature->signature;
    {
      // The lock covers just the append, so the handler runs without it. Recording comes before
      // answering: once a call has its response, its exchange is already in the list.
      std::lock_guard lock(mutex_);
      exchanges_.push_back(exchange);
    }
    handler_(exchange, res);
  }

  Handler handler_;
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
  // Declared last and therefore destroyed first, while the handler, mutex and list that its routes
  // use still exist.
  LocalServer server_;
};

// The account is all digits, yet the tests expect it back as a string: the service model decides
// the type, not the look of the text.
const char* kCallerIdentity =
    "<GetCallerIdentityResponse "
    "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
    "<Arn>arn:aws:iam::123456789012:user/scanner</Arn><UserId>AIDA</UserId><Account>123456789012</"
    "Account>"
    "</GetCallerIdentityResult><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>"
    "</GetCallerIdentityResponse>";

// The expiration lies far ahead, so the role's credentials count as current when the next call is
// signed with them.
const char* kAssumeRole =
    "<AssumeRoleResponse "
    "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult><Credentials>"
    "<AccessKeyId>ASIAROLE</AccessKeyId><SecretAccessKey>role-secret</SecretAccessKey>"
    "<SessionToken>role-token</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></"
    "Credentials>"
    "<AssumedRoleUser><AssumedRoleId>AROA:s</AssumedRoleId><Arn>arn:aws:sts::1:assumed-role/r/s</"
    "Arn>"
    "</AssumedRoleUser></AssumeRoleResult><ResponseMetadata><RequestId>r-2</RequestId></"
    "ResponseMetadata>"
    "</AssumeRoleResponse>";

const char* kListObjects =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
    "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Name>old-bucket</Name><Prefix></Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>"
    "<IsTruncated>false</IsTruncated><Contents><Key>scans/a.json</Key><Size>12</Size></Contents>"
    "</ListBucketResult>";

// Reads one parameter of a form-encoded body, leaving its value percent-encoded. In
// "Action=AssumeRole&ExternalId=ext-1" the name "ExternalId" gives "ext-1". The "=" is part of the
// match, so a longer name with the same beginning is not taken. A missing parameter and an empty
// one both give "".
std::string body_param(const Exchange& exchange, const std::string& name) {
  for (const auto& pair : base::split(exchange.request.body, '&'))
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
  return "";
}

class WireSessionTest : public ::testing::Test {
 protected:
  ScopedAwsEnv env;
  // Must stay above scoped_sleeper, which is initialised from it; members are initialised in the
  // order of declaration.
  std::shared_ptr<base::RecordingSleeper> sleeper = std::make_shared<base::RecordingSleeper>();
  base::ScopedSleeper scoped_sleeper{sleeper};

  // Makes a client whose requests go to the fake server, signed with a key the server knows. The
  // session's own region is always eu-west-1, so passing nullopt for the region tests the fallback
  // to it.
  std::shared_ptr<AwsClient> client(const FakeAws& fake, const std::string& service,
                                    std::optional<std::string> region = "eu-west-1",
                                    const std::string& token = "tok") {
    env.set("AWS_ENDPOINT_URL", fake.url());
    return make_session_from_credentials("AKIDTEST", "test-secret", token, "eu-west-1")
        ->create_client(service, region);
  }
};

TEST_F(WireSessionTest, SignsSendsAndParses) {
  FakeAws fake([](const Exchange& exchange, httplib::Response& res) {
    // Tells the two protocols apart: the logs client names its operation in this header and sends
    // JSON, while the sts client names it in the form body as Action and expects XML.
    if (exchange.request.header("X-Amz-Target"))
      res.set_content("{\"logGroups\": [{\"logGroupName\": \"/app\", \"storedBytes\": 42}]}",
                      "application/x-amz-json-1.1");
    else
      res.set_content(kCallerIdentity, "text/xml");
  });
  Json groups = client(fake, "logs")->call("describe_log_groups", {{"logGroupNamePrefix", "/a"}});
  EXPECT_EQ(groups["logGroups"][0]["logGroupName"], "/app");
  EXPECT_EQ(groups["logGroups"][0]["storedBytes"], 42);
  Json identity = client(fake, "sts")->call("get_caller_identity");
  EXPECT_EQ(identity["Account"], "123456789012");

  auto exchanges = fake.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& exchange : exchanges) {
    EXPECT_TRUE(exchange.signature_ok);
    EXPECT_EQ(exchange.signature->scope.region, "eu-west-1");
    EXPECT_EQ(*exchange.request.header("X-Amz-Security-Token"), "tok");
  }
  EXPECT_EQ(exchanges[0].signature->scope.service, "logs");
  EXPECT_EQ(*exchanges[0].request.header("X-Amz-Target"), "Logs_20140328.DescribeLogGroups");
  EXPECT_EQ(exchanges[1].signature->scope.service, "sts");
  EXPECT_EQ(body_param(exchanges[1], "Action"), "GetCallerIdentity");
}

TEST_F(WireSessionTest, BadCallsFailBeforeAnyRequest) {
  // The handler does nothing, since no request should arrive; the check of the exchanges at the
  // end proves that the errors were raised locally.
  FakeAws fake([](const Exchange&, httplib::Response&) {});
  auto ec2 = client(fake, "ec2");
  EXPECT_THROW(ec2->call("describe_everything"), LookupError);
  EXPECT_THROW(ec2->call("describe_volumes", {{"NoSuchMember", 1}}), ValueError);
  EXPECT_FALSE(ec2->has_operation("run_everything"));
  auto sts = client(fake, "sts");
  EXPECT_THROW(sts->get_paginator("get_caller_identity"), ValueError);  // not pageable
  EXPECT_FALSE(sts->can_paginate("get_everything"));
  auto session = make_session_from_credentials("AKIDTEST", "test-secret");
  // Each pair has one bad setting beside a good one, so a failure shows which check is missing:
  // first the signature version, then the addressing style. The first pair spells out its type so
  // that the list's element type can be deduced.
  for (auto [version, style] :
       {std::pair<const char*, const char*>{"s3", "path"}, {"s3v4", "sideways"}}) {
    ClientConfig config;
    config.signature_version = version;
    config.addressing_style = style;
    EXPECT_THROW(session->create_client("s3", "eu-west-1", config), ValueError)
        << version << " " << style;
  }
  EXPECT_TRUE(fake.exchanges().empty());
}

TEST_F(WireSessionTest, RetriesThrottlingAndTransientErrors) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // answers in turn; the last repeats
    std::optional<std::string> max_attempts;
    // Counts the first attempt too, so 3 means two retries.
    std::size_t requests;
    bool succeeds;
    std::string error_code;
  };
  const Case cases[] = {
      {"two server errors then success", {500, 502, 200}, {}, 3, true, ""},
      {"throttled throughout", {429}, {}, 3, false, "ThrottlingException"},
      {"AWS_MAX_ATTEMPTS raises the count", {503}, "5", 5, false, "ServiceUnavailableException"},
      {"AWS_MAX_ATTEMPTS=1 never retries", {503}, "1", 1, false, "ServiceUnavailableException"},
      {"access denied is final", {403}, {}, 1, false, "AccessDeniedException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<int> statuses(c.statuses.begin(), c.statuses.end());
    FakeAws fake([&](const Exchange&, httplib::Response& res) {
      int status = statuses.front();
      // Keeps the last status in the queue so that it repeats. {500, 502, 200} answers three
      // requests in turn, while {429} answers any number of them.
      if (statuses.size() > 1) statuses.pop_front();
      // 429 and 403 in the table stand for error kinds, not for the status sent. Both go out as
      // 400 with the kind in "__type", so the client has to tell the retryable error from the
      // final one by its code.
      res.status = status == 429 || status == 403 ? 400 : status;
      if (status == 200) res.set_content("{\"logGroups\": []}", "application/x-amz-json-1.1");
      if (status == 429)
        res.set_content("{\"__type\": \"ThrottlingException\", \"message\": \"Rate exceeded\"}",
                        "application/x-amz-json-1.1");
      if (status == 403)
        res.set_content("{\"__type\": \"AccessDeniedException\", \"message\": \"no\"}",
                        "application/x-amz-json-1.1");
      if (status >= 500)
        res.set_content("{\"__type\": \"ServiceUnavailableException\", \"message\": \"busy\"}",
                        "application/x-amz-json-1.1");
    });
    if (c.max_attempts)
      env.set("AWS_MAX_ATTEMPTS", *c.max_attempts);
    else
      env.unset("AWS_MAX_ATTEMPTS");
    auto logs = client(fake, "logs");
    // The sleeper is shared by all the cases, so each one looks only at the pauses added after
    // this point.
    std::size_t pauses_before = sleeper->pauses().size();
    try {
      logs->call("describe_log_groups");
      EXPECT_TRUE(c.succeeds);
    } catch (const AwsError& e) {
      EXPECT_FALSE(c.succeeds) << e.what();
      EXPECT_EQ(e.code(), c.error_code);
    }
    EXPECT_EQ(fake.exchanges().size(), c.requests);
    auto pauses = sleeper->pauses();
    // There is one pause between two attempts and none after the last: 5 requests give 4 pauses,
    // and a single request gives none.
    ASSERT_EQ(pauses.size() - pauses_before, c.requests - 1);
    for (std::size_t i = pauses_before; i < pauses.size(); ++i) {
      EXPECT_GE(pauses[i], 0);
      // The upper bound doubles with each retry: 1, 2, 4 and 8 for the four pauses of the
      // five-attempt case. Just the range is checked, so the delay may vary within it.
      EXPECT_LE(pauses[i], 1 << (i - pauses_before));
    }
  }
}

TEST_F(WireSessionTest, PaginatorFollowsTokens) {
  FakeAws fake([](const Exchange& exchange, httplib::Response& res) {
    Json request = Json::parse(exchange.request.body);
    std::string token = request.value("nextToken", "");
    // The group's name carries the token that asked for the page, so the names show both which
    // pages were fetched and in what order. The page for token "2" has no nextToken, which ends
    // the iteration.
    Json page = {{"logGroups", Json::array({{{"logGroupName", "/g" + token}}})}};
    if (token == "") page["nextToken"] = "1";
    if (token == "1") page["nextToken"] = "2";
    res.set_content(page.dump(), "application/x-amz-json-1.1");
  });
  auto logs = client(fake, "logs");
  std::vector<std::string> names;
  for (const Json& page : logs->get_paginator("describe_log_groups")
                              .paginate({{"PaginationConfig", {{"PageSize", 1}}}}))
    names.push_back(page["logGroups"][0]["logGroupName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"/g", "/g1", "/g2"}));
  auto exchanges = fake.exchanges();
  ASSERT_EQ(exchanges.size(), 3u);
  // PageSize is sent as the operation's own "limit" member, and the first request has no nextToken
  // at all rather than an empty one.
  EXPECT_EQ(Json::parse(exchanges[0].request.body), (Json{{"limit", 1}}));
  EXPECT_EQ(Json::parse(exchanges[2].request.body), (Json{{"limit", 1}, {"nextToken", "2"}}));
}

TEST_F(WireSessionTest, S3FollowsTheBucketRegionOnce) {
  struct Case {
    const char* name;
    int status;
    bool header;  // region in x-amz-bucket-region, else only in the body
  };
  const Case cases[] = {{"301 with header", 301, true},
                        {"400 region error without header", 400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake([&](const Exchange& exchange, httplib::Response& res) {
      // Both regions are served from the same address, so the region in the signature's scope is
      // what shows where the client meant the request to go.
      if (exchange.signature->scope.region == "eu-central-1") {
        res.set_content(kListObjects, "application/xml");
        return;
      }
      res.status = c.status;
      if (c.header) res.set_header("x-amz-bucket-region", "eu-central-1");
      // The 301 body names no region, so the client must take it from the header; the 400 answer
      // has no header, so there it must read the Region element.
      res.set_content(
          c.status == 301
              ? "<Error><Code>PermanentRedirect</Code><Message>use the endpoint</Message></Error>"
              : "<Error><Code>AuthorizationHeaderMalformed</Code><Message>wrong region"
                "</Message><Region>eu-central-1</Region></Error>",
          "application/xml");
    });
    auto s3 = client(fake, "s3", std::nullopt);  // no region: the session's (eu-west-1)
    Json listing = s3->call("list_objects_v2", {{"Bucket", "old-bucket"}});
    EXPECT_EQ(listing["Contents"][0]["Key"], "scans/a.json");
    s3->call("list_objects_v2", {{"Bucket", "old-bucket"}, {"Prefix", "scans/"}});
    auto exchanges = fake.exchanges();
    ASSERT_EQ(exchanges.size(), 3u);  // the second call goes straight to the bucket's region
    EXPECT_EQ(exchanges[0].signature->scope.region, "eu-west-1");
    EXPECT_EQ(exchanges[1].signature->scope.region, "eu-central-1");
    EXPECT_EQ(exchanges[2].signature->scope.region, "eu-central-1");
    for (const auto& exchange : exchanges) {
      // A request sent on to another region needs a new signature, because the region is part of
      // the SigV4 scope and signing key.
      EXPECT_TRUE(exchange.signature_ok);
      EXPECT_EQ(exchange.request.path, "/old-bucket");  // path style on a custom endpoint
    }
    // Following a redirect is not a retry after a failure, so it causes no pause.
    EXPECT_TRUE(sleeper->pauses().empty());
  }
}

TEST_F(WireSessionTest, S3RedirectIsFollowedOnlyOnce) {
  FakeAws fake([](const Exchange& exchange, httplib::Response& res) {
    res.status = 301;
    // Names a region other than the one just used: us-east-1 is sent to us-west-2, and us-west-2
    // to ap-south-1. The second redirect is raised as an error, which makes two requests. The
    // handler sets no body, so the header is the sole source of the region.
    res.set_header("x-amz-bucket-region",
                   exchange.signature->scope.region == "us-west-2" ? "ap-south-1" : "us-west-2");
  });
  auto s3 = client(fake, "s3", "us-east-1");
  EXPECT_THROW(s3->call("head_bucket", {{"Bucket", "wandering"}}), AwsError);
  EXPECT_EQ(fake.exchanges().size(), 2u);
}

TEST_F(WireSessionTest, PresignedGetObjectUrlIsAcceptedAsSigned) {
  FakeAws fake([](const Exchange& exchange, httplib::Response& res) {
    // The status depends on the signature check, so a 200 below means that the URL alone was
    // enough to authorise the request.
    res.status = exchange.signature_ok ? 200 : 403;
    res.set_content("{\"scan\": 1}", "application/json");
  });
  auto s3 = client(fake, "s3", "eu-west-1");
  std::string url = s3->generate_presigned_url(
      "get_object", {{"Bucket", "archive"}, {"Key", "scans/acme/x y.json"}}, 900);
  // The space in the key is encoded as %20, while the slashes stay as they are and separate the
  // path's parts.
  EXPECT_TRUE(url.starts_with(fake.url() + "/archive/scans/acme/x%20y.json?")) << url;
  // A bare transport with no credentials, like any holder of the URL; what authorises the request
  // is in the query string.
  HttpTransport transport;
  HttpResponse response = transport.send(request_for_url("GET", url));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"scan\": 1}");
  auto exchanges = fake.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(exchanges[0].signature->presigned);
  EXPECT_EQ(exchanges[0].signature->expires_in, 900);
  // Zero and a negative number lie below the range, and 604801 is one second past its upper end.
  for (int bad : {0, -5, 604801})
    EXPECT_THROW(s3->generate_presigned_url("get_object", {{"Bucket", "a"}, {"Key", "k"}}, bad),
                 ValueError);
  EXPECT_THROW(s3->generate_presigned_url("get_everything", {}, 60), LookupError);
}

TEST_F(WireSessionTest, ClientRegions) {
  auto with_region = make_session_from_credentials("AK", "SK", "", "eu-north-1");
  auto without_region = make_session_from_credentials("AK", "SK");
  EXPECT_EQ(with_region->create_client("sts", std::nullopt)->region_name(), "eu-north-1");
  EXPECT_EQ(with_region->create_client("sts", "ap-south-1")->region_name(), "ap-south-1");
  EXPECT_EQ(without_region->create_client("sts", std::nullopt)->region_name(), "us-east-1");
  try {
    with_region->create_client("no-such-service", std::nullopt);
    ADD_FAILURE() << "unknown service accepted";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.kind(), "UnknownServiceError");
  }
  // Many threads asking one session for clients at once.
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it; each makes 25 clients, hence the 200 expected below.
  // They alternate between s3 and ec2, so clients of different services are created at the same
  // time.
  std::atomic<int> made{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (with_region->create_client(i % 2 ? "ec2" : "s3", "eu-west-1")->service_name().size() >
            1)
          ++made;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made, 200);
}

TEST_F(WireSessionTest, DefaultRegionOfAProfileSession) {
  TempHome home(env);
  home.write(".aws/config",
             "[default]\nregion = ap-southeast-2\n[profile ops]\nregion = ca-central-1\n");
  // The ops profile has no credentials here, yet its region is still expected: making a session
  // does not require credentials.
  home.write(".aws/credentials", "[default]\naws_access_key_id = a\naws_secret_access_key = s\n");
  struct Case {
    std::optional<std::string> profile, region, aws_region, aws_default_region;
    std::optional<std::string> expected;
  };
  // The rows go up the order of precedence: the profile's region, AWS_DEFAULT_REGION over the
  // profile, AWS_REGION over AWS_DEFAULT_REGION, and last the argument over both AWS_REGION and
  // the profile.
  const Case cases[] = {
      {{}, {}, {}, {}, "ap-southeast-2"},
      {"ops", {}, {}, {}, "ca-central-1"},
      {{}, {}, {}, "us-west-1", "us-west-1"},
      {{}, {}, "eu-south-1", "us-west-1", "eu-south-1"},
      {"ops", "sa-east-1", "eu-south-1", {}, "sa-east-1"},
  };
  for (const Case& c : cases) {
    // Each case has its own scope, so a region variable set for one row does not carry over into
    // the next.
    ScopedAwsEnv scoped;
    if (c.aws_region) scoped.set("AWS_REGION", *c.aws_region);
    if (c.aws_default_region) scoped.set("AWS_DEFAULT_REGION", *c.aws_default_region);
    EXPECT_EQ(make_session(c.profile, c.region)->region_name(), c.expected)
        << c.expected.value_or("-");
  }
  EXPECT_THROW(make_session("missing"), AwsError);
}

TEST_F(WireSessionTest, RoleProfileAssumesItsRoleThroughSts) {
  FakeAws fake([](const Exchange& exchange, httplib::Response& res) {
    // One server plays both parts: it hands out the role's credentials and then answers the call
    // made with them.
    std::string action = body_param(exchange, "Action");
    res.set_content(action == "AssumeRole" ? kAssumeRole : kCallerIdentity, "text/xml");
  });
  TempHome home(env);
  home.write(
      ".aws/config",
      "[profile audit]\nrole_arn = arn:aws:iam::111122223333:role/Audit\nsource_profile = base\n"
      "external_id = ext-1\nregion = eu-west-2\n");
  home.write(".aws/credentials",
             "[base]\naws_access_key_id = AKIDTEST\naws_secret_access_key = test-secret\n");
  // The variable for STS alone, where the other tests use the general AWS_ENDPOINT_URL. Both the
  // AssumeRole request and the identity call must honour it, or they would not reach the fake
  // server.
  env.set("AWS_ENDPOINT_URL_STS", fake.url());
  auto session = make_session("audit");
  EXPECT_EQ(session->region_name(), "eu-west-2");
  Json identity = session->create_client("sts", std::nullopt)->call("get_caller_identity");
  EXPECT_EQ(identity["Account"], "123456789012");
  auto exchanges = fake.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  // The order matters: AssumeRole is signed with the source profile's key, and the identity call
  // that follows is signed with the key and token from its answer.
  EXPECT_EQ(body_param(exchanges[0], "Action"), "AssumeRole");
  EXPECT_EQ(body_param(exchanges[0], "ExternalId"), "ext-1");
  EXPECT_EQ(exchanges[0].signature->access_key, "AKIDTEST");
  EXPECT_EQ(exchanges[0].signature->scope.region, "eu-west-2");
  EXPECT_EQ(exchanges[1].signature->access_key, "ASIAROLE");
  EXPECT_EQ(*exchanges[1].request.header("X-Amz-Security-Token"), "role-token");
  for (const auto& exchange : exchanges) EXPECT_TRUE(exchange.signature_ok);
}

TEST_F(WireSessionTest, NoCredentialsIsRaisedBeforeAnyRequest) {
  FakeAws fake([](const Exchange&, httplib::Response&) {});
  // Nothing is written to this home directory, so there is no profile file to take credentials
  // from.
  TempHome home(env);
  env.set("AWS_ENDPOINT_URL", fake.url());
  // Kept outside the try block because making the session and the client must succeed without
  // credentials; the error belongs to the call, which is when signing needs them.
  auto sts = make_session()->create_client("sts", std::nullopt);
  try {
    sts->call("get_caller_identity");
    ADD_FAILURE() << "called without credentials";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.kind(), "NoCredentialsError");
  }
  EXPECT_TRUE(fake.exchanges().empty());
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
