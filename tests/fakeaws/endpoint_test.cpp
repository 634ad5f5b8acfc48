// fakeaws over HTTP, in process: our own client signs and sends, fakeaws verifies, answers and
// records.
#include "endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "server.h"
#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere::fakeaws {
namespace {

using providers::aws::AwsClient;
using providers::aws::ClientConfig;
using providers::aws::wire::make_session_from_credentials;

// The management account holds a lasting key and a temporary one that has already expired. The
// member account has no key of its own, so tests reach it by assuming its role with the external
// id. Under GetObject, the entry with a match answers for report.txt and the entry without one
// takes the remaining keys with a 404.
const char* kWorld = R"({
  "regions": ["us-east-1", "eu-west-1"],
  "organization": {"management_account": "111122223333"},
  "accounts": [
    {"id": "111122223333", "name": "mgmt",
     "credentials": [{"access_key_id": "AKIDMGMT", "secret_access_key": "mgmt/secret+key"},
                     {"access_key_id": "ASIAOLD", "secret_access_key": "old", "session_token": "tok",
                      "expires": "2020-01-01T00:00:00Z"}],
     "services": {
       "ec2": {"DescribeVolumes": {"Volumes": [{"VolumeId": "vol-1", "Size": 8}, {"VolumeId": "vol-2", "Size": 9},
                                               {"VolumeId": "vol-3", "Size": 10}]}},
       "s3": {"ListObjectsV2": {"Name": "b", "Contents": [{"Key": "a b.txt", "Size": 1}]},
              "GetObject": [{"match": {"Key": "report.txt"}, "response": {"Body": "hello", "ContentLength": 5}},
                            {"error": {"code": "NoSuchKey", "message": "The specified key does not exist.", "status": 404}}]},
       "dynamodb": {"ListTables": {"TableNames": ["t1", "t2", "t3"]}}
     }},
    {"id": "444455556666", "name": "member", "regions": ["eu-west-1"],
     "roles": [{"name": "Scanner", "external_id": "ext"}]}
  ]})";

// Runs a real server on a background thread of the test process, so a test can send requests over
// loopback and then read the same Recorder that the Endpoint writes to.
class EndpointTest : public ::testing::Test {
 protected:
  // The order matters: the server is built on the endpoint, and bind() must return the port before
  // a test body can build a URL from it. run() blocks, hence the thread of its own.
  void SetUp() override {
    endpoint_ = std::make_unique<Endpoint>(parse_world(kWorld, "w.json"), recorder_);
    server_ = std::make_unique<Server>(*endpoint_, ServerOptions{});
    port_ = server_->bind();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // stop() is what lets run() return; without it the join below would wait forever. The join
    // itself is needed because destroying a std::thread that is still joinable ends the process.
    server_->stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The defaults sign as the management account in us-east-1, and an empty token means a key
  // without a session token. Tests override the key, secret or token to provoke refusals, or pass
  // the keys that assume_role issued.
  std::shared_ptr<AwsClient> client(const std::string& service, const std::string& key = "AKIDMGMT",
                                    const std::string& secret = "mgmt/secret+key",
                                    const std::string& token = "",
                                    const std::string& region = "us-east-1") {
    ClientConfig config;
    config.endpoint_url = url();
    return make_session_from_credentials(key, secret, token, region)
        ->create_client(service, region, config);
  }

  // Folds the outcome of a call into one string, "code: message", so that a test can compare both
  // at once. A call that succeeds gives "no error", which then shows up as a plain mismatch.
  // Exceptions other than AwsError pass through and fail the test.
  static std::string error_code(const std::function<void()>& call) {
    try {
      call();
    } catch (const AwsError& e) {
      return e.code() + ": " + e.message();
    }
    return "no error";
  }

  // Declared before endpoint_, which keeps a reference to it: members are destroyed in reverse
  // order, so the recorder outlives the endpoint.
  Recorder recorder_;
  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Covers four wire protocols with one service apiece: ec2 (ec2), sts (query), s3 (rest-xml) and
// dynamodb (json). The ec2 calls must stay first, because the checks at the end read records 0 and
// 1 as the two pages of volumes.
TEST_F(EndpointTest, AnswersSignedCallsOfEveryProtocolAndRecordsThem) {
  auto ec2 = client("ec2", "AKIDMGMT", "mgmt/secret+key", "", "eu-west-1");
  std::vector<std::string> volumes;
  // Three volumes at two a page take two requests: the first yields vol-1 and vol-2, the second
  // sends the token back and yields vol-3.
  for (const auto& page : ec2->get_paginator("describe_volumes").paginate({{"MaxResults", 2}})) {
    for (const auto& v : page["Volumes"]) volumes.push_back(v["VolumeId"]);
  }
  EXPECT_EQ(volumes, (std::vector<std::string>{"vol-1", "vol-2", "vol-3"}));
  EXPECT_EQ(client("sts")->call("get_caller_identity")["Account"], "111122223333");
  // The blank in the key checks that it comes through the encoding and decoding of the answer
  // unchanged.
  EXPECT_EQ(client("s3")->call("list_objects_v2", {{"Bucket", "b"}})["Contents"][0]["Key"],
            "a b.txt");
  EXPECT_EQ(client("s3")->call("get_object", {{"Bucket", "b"}, {"Key", "report.txt"}})["Body"],
            "hello");
  // "other" does not match the report.txt entry, so the fixture's second GetObject entry answers
  // with its error.
  EXPECT_EQ(error_code([&] {
              client("s3")->call("get_object", {{"Bucket", "b"}, {"Key", "other"}});
            }),
            "NoSuchKey: The specified key does not exist.");
  auto tables = client("dynamodb")->get_paginator("list_tables").paginate({{"Limit", 2}}).all();
  // Three tables with a limit of 2 make the pages [t1, t2] and [t3]. This must be an ASSERT, since
  // tables[1] is read next.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[1]["TableNames"], Json::array({"t3"}));

  const Json calls = recorder_.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["service"], "ec2");
  EXPECT_EQ(calls[0]["operation"], "DescribeVolumes");
  // eu-west-1 differs from the default of client(), so this shows that the region is taken from
  // the request.
  EXPECT_EQ(calls[0]["region"], "eu-west-1");
  EXPECT_EQ(calls[0]["account"], "111122223333");
  EXPECT_EQ(calls[0]["params"], Json({{"MaxResults", 2}}));
  EXPECT_EQ(calls[0]["status"], 200);
  // The second page is a separate record, and its parameters carry the token the first answer gave
  // out.
  EXPECT_TRUE(calls[1]["params"].contains("NextToken"));
}

TEST_F(EndpointTest, RefusesWhatAwsRefusesWithItsOwnWords) {
  struct Case {
    const char* service;
    const char* key;
    const char* secret;
    const char* token;
    const char* expected;
  };
  // Covers a wrong secret, an unknown key, an expired key, and that same expired key without its
  // token. The last expects InvalidClientTokenId and not ExpiredToken, so a missing token takes
  // precedence over expiry. S3 words its refusals differently from the other services, hence its
  // own rows.
  const Case cases[] = {
      {"sts", "AKIDMGMT", "wrong", "",
       "SignatureDoesNotMatch: The request signature we calculated does not match the signature "
       "you provided. "
       "Check your AWS Secret Access Key and signing method. Consult the service documentation for "
       "details."},
      {"s3", "AKIDMGMT", "wrong", "",
       "SignatureDoesNotMatch: The request signature we calculated does not match the signature "
       "you provided. "
       "Check your key and signing method."},
      {"ec2", "AKIDNOBODY", "x", "",
       "InvalidClientTokenId: The security token included in the request is invalid."},
      {"dynamodb", "AKIDNOBODY", "x", "",
       "InvalidClientTokenId: The security token included in the request is invalid."},
      {"s3", "AKIDNOBODY", "x", "",
       "InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records."},
      {"sts", "ASIAOLD", "old", "tok",
       "ExpiredToken: The security token included in the request is expired"},
      {"sts", "ASIAOLD", "old", "",
       "InvalidClientTokenId: The security token included in the request is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.key + "/" + c.secret);
    auto aws = client(c.service, c.key, c.secret, c.token);
    // These operations need no parameters, so the call reaches the server and the refusal comes
    // from there, not from a check in the client.
    const std::string op = std::string(c.service) == "s3"    ? "list_buckets"
                           : std::string(c.service) == "ec2" ? "describe_volumes"
                           : std::string(c.service) == "sts" ? "get_caller_identity"
                                                             : "list_tables";
    EXPECT_EQ(error_code([&] { aws->call(op); }), c.expected);
  }
  // The failures are recorded too, with their codes.
  const Json calls = recorder_.calls();
  // Equality also shows that the client does not repeat a refused call: seven cases leave seven
  // records, in the order of the table.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0]["error"], "SignatureDoesNotMatch");
  EXPECT_EQ(calls[0]["status"], 403);
}

// Follows the issued credentials from one account to the other: the management key asks for the
// role, and what comes back must identify the caller as the member account.
TEST_F(EndpointTest, KeysFromAssumeRoleSignForTheMemberAccount) {
  Json answer =
      client("sts")->call("assume_role", {{"RoleArn", "arn:aws:iam::444455556666:role/Scanner"},
                                          {"RoleSessionName", "tallymere-scanner"},
                                          {"ExternalId", "ext"}});
  // A reference into answer, which therefore has to stay alive and unchanged while member() is in
  // use.
  const Json& creds = answer["Credentials"];
  auto member = [&](const std::string& service, const std::string& region) {
    return client(service, creds["AccessKeyId"], creds["SecretAccessKey"], creds["SessionToken"],
                  region);
  };
  Json me = member("sts", "us-east-1")->call("get_caller_identity");
  EXPECT_EQ(me["Account"], "444455556666");
  // The ARN is made up of the member account, the role name and the RoleSessionName sent above.
  EXPECT_EQ(me["Arn"], "arn:aws:sts::444455556666:assumed-role/Scanner/tallymere-scanner");
  Json regions = member("ec2", "eu-west-1")->call("describe_regions");
  // The world has two regions, but the member account lists just eu-west-1, so its own list
  // decides.
  ASSERT_EQ(regions["Regions"].size(), 1u);
  EXPECT_EQ(regions["Regions"][0]["RegionName"], "eu-west-1");
  // The same role without the ExternalId is refused. The first 13 characters are the code and its
  // colon, which leaves the message text open.
  EXPECT_EQ(error_code([&] {
              client("sts")->call("assume_role",
                                  {{"RoleArn", "arn:aws:iam::444455556666:role/Scanner"},
                                   {"RoleSessionName", "s"}});
            }).substr(0, 13),
            "AccessDenied:");
  // A forged signature with the issued key is still refused.
  auto forged = client("sts", creds["AccessKeyId"], "not-the-secret", creds["SessionToken"]);
  EXPECT_EQ(error_code([&] { forged->call("get_caller_identity"); }).substr(0, 22),
            "SignatureDoesNotMatch:");
}

TEST_F(EndpointTest, PresignedUrlsWorkWithPlainHttp) {
  auto s3 = client("s3");
  // The signature travels in the query string, so an HTTP client that knows nothing of AWS can use
  // the URL for the 600 seconds it is valid.
  const std::string url =
      s3->generate_presigned_url("get_object", {{"Bucket", "b"}, {"Key", "report.txt"}}, 600);
  // rfind with position 0 tests for a prefix. The URL must begin with the server's address,
  // because the next step cuts that off and passes just path and query to httplib.
  ASSERT_EQ(url.rfind(this->url(), 0), 0u) << url;
  httplib::Client http("127.0.0.1", port_);
  auto answer = http.Get(url.substr(this->url().size()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
  // Another key in the same signed URL is refused.
  std::string tampered = url.substr(this->url().size());
  // The signature covers the path, so a changed key no longer fits it. The 403 also shows that the
  // signature is checked before the fixture is asked, which would have answered this key with a
  // 404.
  tampered.replace(tampered.find("report.txt"), 10, "secret.txt");
  answer = http.Get(tampered);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_NE(answer->body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
}

// These requests are put together by hand and sent with httplib, because they have no signature or
// name things the service models do not contain.
TEST_F(EndpointTest, UnsignedAndUnknownRequestsGetAwsAnswersNotACrash) {
  httplib::Client http("127.0.0.1", port_);
  auto unsigned_answer = http.Post("/", "Action=DescribeVolumes&Version=2016-11-15",
                                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(unsigned_answer);
  EXPECT_EQ(unsigned_answer->status, 403);
  EXPECT_NE(unsigned_answer->body.find("MissingAuthenticationToken"), std::string::npos);

  // A signed request for an action EC2 does not have.
  auto ec2 = client("ec2");
  providers::aws::wire::HttpRequest request;
  request.method = "POST";
  request.host = "127.0.0.1:" + std::to_string(port_);
  request.body = "Action=LaunchRockets&Version=2016-11-15";
  request.set_header("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // The credential scope names the service, here ec2, whose actions are searched. The signature 00
  // is a dummy, yet the expected answer is InvalidAction, so the action is looked up before the
  // signature is verified.
  request.set_header("Authorization",
                     "AWS4-HMAC-SHA256 Credential=AKIDMGMT/20240101/us-east-1/ec2/aws4_request, "
                     "SignedHeaders=host, Signature=00");
  request.set_header("X-Amz-Date", "20240101T000000Z");
  httplib::Headers headers;
  for (const auto& [name, value] : request.headers) headers.emplace(name, value);
  auto unknown =
      http.Post("/", headers, request.body, "application/x-www-form-urlencoded; charset=utf-8");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_NE(unknown->body.find("<Code>InvalidAction</Code>"), std::string::npos);
  EXPECT_NE(unknown->body.find("The action LaunchRockets is not valid for this web service."),
            std::string::npos);

  // A service nobody knows.
  headers.erase("Authorization");
  headers.emplace(
      "Authorization",
      "AWS4-HMAC-SHA256 Credential=AKIDMGMT/20240101/us-east-1/nosuchservice/aws4_request, "
      "SignedHeaders=host, Signature=00");
  auto nobody =
      http.Post("/", headers, request.body, "application/x-www-form-urlencoded; charset=utf-8");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->status, 400);
}

// Needs no server, since the Endpoint constructor itself refuses the world. The cases put the
// wrong name at three depths: the service, an operation directly under it, and an operation under
// a region.
TEST(EndpointWorldTest, RefusesServicesAndOperationsTheModelsDoNotKnow) {
  struct Case {
    const char* services;
    const char* message;
  };
  const Case cases[] = {
      {R"({"ec3": {"DescribeVolumes": {}}})",
       "w.json: accounts[0].services.ec3: unknown service (known: "},
      {R"({"ec2": {"DescribeVolume": {}}})",
       "w.json: accounts[0].services.ec2.DescribeVolume: ec2 has no operation"},
      {R"({"s3": {"eu-west-1": {"GetObjekt": [{"response": {}}]}}})",
       "w.json: accounts[0].services.s3.eu-west-1.GetObjekt: s3 has no operation"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    // Wraps the fragment in a world of one account, which is why the expected paths begin with
    // accounts[0].services.
    const std::string text =
        std::string(R"({"accounts": [{"id": "111122223333", "services": )") + c.services + "}]}";
    try {
      Endpoint endpoint(parse_world(text, "w.json"), recorder);
      // Reached when the constructor accepts the world; it does not end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted " << c.services;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Snake-case names are accepted as well.
  Recorder recorder;
  EXPECT_NO_THROW(Endpoint(parse_world(R"({"accounts": [{"id": "111122223333",
      "services": {"ec2": {"describe_volumes": {}}}}]})",
                                       "w.json"),
                           recorder));
}

TEST_F(EndpointTest, CallLogIsServedOverHttp) {
  client("sts")->call("get_caller_identity");
  httplib::Client http("127.0.0.1", port_);
  auto calls = http.Get("/_fakeaws/calls");
  ASSERT_TRUE(calls);
  Json log = Json::parse(calls->body);
  // One entry means that the GET for the log is not itself recorded.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["operation"], "GetCallerIdentity");
  http.Delete("/_fakeaws/calls");
  // The DELETE empties the very recorder the fixture holds, and leaves no record of itself.
  EXPECT_EQ(recorder_.calls(), Json::array());
}

}  // namespace
}  // namespace tallymere::fakeaws
