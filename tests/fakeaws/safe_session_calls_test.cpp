// Every AWS call tallymere makes goes through a SafeSession over the wire layer to fakeaws:
// the parameters arrive decoded as they were sent, the answers come back in the API's shape,
// lists page, errors read as AWS's, and only tallymere's own archive writes get past the guard
// (through the raw session).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>

#include "fakeaws_process.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/providers/aws/wire/model.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere {
namespace {

using providers::aws::SafeSession;
namespace wire = providers::aws::wire;

const std::string kCases = TALLYMERE_SOURCE_DIR "/tests/fakeaws/safe-session-calls.json";
const std::string kScanned = "111122223333";
const std::string kSessionRegion = "eu-west-1";

Json read_json_file(const std::string& path) {
  std::ifstream in(path);
  return Json::parse(in, nullptr, true, /*ignore_comments=*/true);
}

nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

Json without_metadata(Json response) {
  response.erase("ResponseMetadata");
  return response;
}

const std::string& api_name(const std::string& service, const std::string& operation) {
  const auto* op = wire::service_model(service).operation(operation);
  if (op == nullptr) throw LookupError(service + " has no operation " + operation);
  return op->name;
}

// The values at a path such as "Reservations[].Instances[].InstanceId" or "Keys[0]".
void collect(const Json& node, std::span<const std::string> steps, std::vector<Json>& out) {
  if (steps.empty()) {
    out.push_back(node);
    return;
  }
  std::string step = steps.front();
  std::optional<std::string> index;
  if (auto open = step.find('['); open != std::string::npos) {
    index = step.substr(open + 1, step.size() - open - 2);
    step.resize(open);
  }
  if (!node.is_object() || !node.contains(step)) return;
  const Json& value = node.at(step);
  if (!index) return collect(value, steps.subspan(1), out);
  if (!value.is_array()) return;
  if (index->empty()) {
    for (const Json& item : value) collect(item, steps.subspan(1), out);
  } else if (std::size_t i = std::stoul(*index); i < value.size()) {
    collect(value[i], steps.subspan(1), out);
  }
}

std::vector<Json> values_at(const std::vector<Json>& pages, const std::string& path) {
  const auto steps = base::split(path, '.');
  std::vector<Json> out;
  for (const Json& page : pages) collect(page, steps, out);
  return out;
}

// One service error per protocol form, answered in a region of its own.
const std::string kErrorRegion = "ap-southeast-2";
struct ErrorCase {
  const char* service;
  const char* operation;
  Json params;
  const char* code;
  const char* message;
  int status;
  const char* kind;                     // the modelled exception, else "ClientError"
  const char* read_code = nullptr;      // what the client reads when the wire has no body
  const char* read_message = nullptr;   // (HEAD answers)
  const char* signed_region = nullptr;  // a service with one endpoint signs for its own
};
const ErrorCase kErrors[] = {
    {"ec2",
     "describe_volumes",
     {{"VolumeIds", {"vol-9"}}},
     "InvalidVolume.NotFound",
     "The volume 'vol-9' does not exist.",
     400,
     "ClientError"},
    {"ec2", "describe_instances", Json::object(), "UnauthorizedOperation",
     "You are not authorized to perform this operation.", 403, "ClientError"},
    {"rds", "describe_db_instances", Json::object(), "DBInstanceNotFound",
     "DBInstance orders-db not found.", 404, "DBInstanceNotFoundFault"},
    {"cloudwatch", "list_metrics", Json::object(), "InvalidParameterCombination",
     "Namespace and MetricName are required together", 400, "InvalidParameterCombinationException"},
    {"ce",
     "get_cost_and_usage",
     {{"TimePeriod", {{"Start", "2024-05-01"}, {"End", "2024-05-31"}}},
      {"Granularity", "DAILY"},
      {"Metrics", {"UnblendedCost"}}},
     "DataUnavailableException",
     "Data is not available for the requested time period.",
     400,
     "DataUnavailableException",
     nullptr,
     nullptr,
     "us-east-1"},
    {"dynamodb",
     "describe_table",
     {{"TableName", "orders"}},
     "ResourceNotFoundException",
     "Requested resource not found: Table: orders not found",
     400,
     "ResourceNotFoundException"},
    {"secretsmanager", "list_secrets", Json::object(), "AccessDeniedException",
     "User: arn:aws:iam::111122223333:user/scanner is not authorized to perform: "
     "secretsmanager:ListSecrets",
     403, "ClientError"},
    {"lambda",
     "get_function",
     {{"FunctionName", "gone"}},
     "ResourceNotFoundException",
     "Function not found: arn:aws:lambda:ap-southeast-2:111122223333:function:gone",
     404,
     "ResourceNotFoundException"},
    {"bedrock", "list_custom_models", Json::object(), "ValidationException",
     "Unsupported operation in this region", 400, "ValidationException"},
    {"s3",
     "get_bucket_tagging",
     {{"Bucket", "reports-bucket"}},
     "NoSuchTagSet",
     "The TagSet does not exist",
     404,
     "ClientError"},
    {"s3", "list_buckets", Json::object(), "AccessDenied", "Access Denied", 403, "AccessDenied"},
    {"s3",
     "head_object",
     {{"Bucket", "reports-bucket"}, {"Key", "gone.json"}},
     "NoSuchKey",
     "The specified key does not exist.",
     404,
     "NoSuchKey",
     "404",
     "Not Found"},
};

// The world fakeaws answers from: the scanned account (management account of an
// Organization) with every case's answer, and a member account whose role it may assume.
Json world_of(const Json& cases) {
  // Answers of one operation tell their cases apart by their parameters: a case matches
  // only when the members that other cases send are absent from its request.
  std::map<std::string, std::set<std::string>> sent_members;
  for (const Json& c : cases)
    for (const auto& [member, value] : c["params"].items())
      sent_members[c["service"].get<std::string>() + "." + c["operation"].get<std::string>()]
          .insert(member);

  Json services = Json::object();
  for (const Json& c : cases) {
    if (!c.contains("response") && !c.contains("pages")) continue;  // built-in answer
    const std::string service = c["service"], operation = c["operation"];
    Json match = c["params"];
    for (const auto& member : sent_members[service + "." + operation])
      if (!match.contains(member)) match[member] = nullptr;
    Json& answers = services[service]["*"][api_name(service, operation)];
    if (c.contains("pages")) {
      const std::string token = c["token"];
      Json first = match, second = match;
      first[token] = nullptr;
      second[token] = c["pages"][0][token];
      answers.push_back({{"match", first}, {"response", c["pages"][0]}});
      answers.push_back({{"match", second}, {"response", c["pages"][1]}});
    } else {
      Json answer = {{"match", match}, {"response", c["response"]}};
      if (c.contains("page_size")) answer["page_size"] = c["page_size"];
      answers.push_back(answer);
    }
  }
  for (const ErrorCase& e : kErrors)
    services[e.service][e.signed_region ? e.signed_region : kErrorRegion]
            [api_name(e.service, e.operation)] = {
                {"match", e.params},
                {"error", {{"code", e.code}, {"message", e.message}, {"status", e.status}}}};
  // tallymere's own writes to its scan archive.
  services["s3"]["*"]["PutObject"] = {{"ETag", "\"0f343b0931126a20f133d67c2b018a3b\""},
                                      {"ServerSideEncryption", "aws:kms"}};
  services["s3"]["*"]["DeleteObject"] = Json::object();

  return {{"regions", {"us-east-1", "eu-west-1"}},
          {"organization", {{"management_account", kScanned}}},
          {"accounts",
           {{{"id", kScanned},
             {"name", "management"},
             {"credentials",
              {{{"access_key_id", "AKIAIOSFODNN7EXAMPLE"},
                {"secret_access_key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
                {"user", "scanner"}}}},
             {"services", services}},
            {{"id", "444455556666"},
             {"name", "workloads"},
             {"credentials",
              {{{"access_key_id", "AKIAI44QH8DHBEXAMPLE"},
                {"secret_access_key", "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY"}}}},
             {"roles",
              {{{"name", "TallymereScanner"},
                {"external_id", "ext-4f2a"},
                {"trusted_accounts", {kScanned}}}}}}}}};
}

class SafeSessionCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cases_ = new Json(read_json_file(kCases));
    world_path_ =
        new std::string((std::filesystem::temp_directory_path() /
                         ("tallymere-safe-session-calls-" + std::to_string(::getpid()) + ".json"))
                            .string());
    std::ofstream(*world_path_) << world_of(*cases_).dump(1);
    aws_ = new testing::FakeAwsServer(*world_path_, {.region = kSessionRegion});
    session_ = new SafeSession(wire::make_session());
  }
  static void TearDownTestSuite() {
    delete session_;
    delete aws_;
    std::filesystem::remove(*world_path_);
    delete world_path_;
    delete cases_;
  }

  static inline Json* cases_ = nullptr;
  static inline std::string* world_path_ = nullptr;
  static inline testing::FakeAwsServer* aws_ = nullptr;
  static inline SafeSession* session_ = nullptr;
};

// Sends one case the way the product does and returns the pages it got back.
std::vector<Json> run_case(const SafeSession& session, const Json& c) {
  const std::string service = c["service"], operation = c["operation"];
  std::optional<std::string> region = kSessionRegion;
  if (c.contains("region"))
    region = c["region"].is_null() ? std::nullopt : std::optional(c["region"].get<std::string>());
  auto client = session.client(service, region);
  if (c.contains("page_size")) return client->get_paginator(operation).paginate(c["params"]).all();
  std::vector<Json> pages{client->call(operation, c["params"])};
  if (c.contains("pages")) {  // the caller's own loop on the next token
    const std::string token = c["token"];
    Json params = c["params"];
    while (pages.back().contains(token) && pages.size() < 5) {
      params[token] = pages.back()[token];
      pages.push_back(client->call(operation, params));
    }
  }
  return pages;
}

TEST_F(SafeSessionCalls, EveryCallGoesThroughTheGuardAndReadsBackWhatAwsAnswers) {
  for (const Json& c : *cases_) {
    const std::string service = c["service"], operation = c["operation"];
    SCOPED_TRACE(service + " " + operation + " " + c["params"].dump());
    aws_->clear_calls();
    std::vector<Json> pages;
    try {
      pages = run_case(*session_, c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }

    // What fakeaws decoded: the operation, the signing region and the parameters as sent.
    const bool paged = c.contains("pages") || c.contains("page_size");
    const Json calls = aws_->calls();
    if (calls.size() != (paged ? 2u : 1u)) {
      ADD_FAILURE() << "unexpected calls: " << calls.dump();
      continue;
    }
    std::string region = c.contains("region") && c["region"].is_string()
                             ? c["region"].get<std::string>()
                             : kSessionRegion;
    region = c.value("signed_region", region);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json& call = calls[i];
      EXPECT_EQ(call["service"], service);
      EXPECT_EQ(call["operation"], api_name(service, operation));
      EXPECT_EQ(call["region"], region);
      EXPECT_EQ(call["status"], 200) << call.dump();
      if (c.contains("response") || c.contains("pages")) {
        EXPECT_NE(call["answer"], "default");
      }
      Json decoded = call["params"];
      for (const auto& member : c.value("generated", Json::array())) {
        EXPECT_TRUE(decoded.contains(member)) << member;
        decoded.erase(member.get<std::string>());
      }
      if (i > 0) {  // the next page: the same request plus the token of the page before
        const auto& tokens =
            c.contains("token")
                ? std::vector<std::string>{c["token"].get<std::string>()}
                : session_->client(service, "us-east-1")->paginator_spec(operation).input_tokens;
        for (const auto& token : tokens) {
          EXPECT_TRUE(decoded.contains(token)) << token << " missing in " << decoded.dump();
          decoded.erase(token);
        }
      }
      EXPECT_EQ(unordered(decoded), unordered(c["params"]));
    }

    // What came back: the fields the product reads, as the world holds them.
    for (const auto& path : c["reads"]) {
      const std::vector<Json> got = values_at(pages, path);
      EXPECT_FALSE(got.empty()) << path;
      for (const Json& value : got) EXPECT_FALSE(value.is_null()) << path;
      std::vector<Json> expected;
      if (c.contains("response") && !c.value("first_page_only", false)) {
        expected = values_at({c["response"]}, path);
      } else if (c.contains("pages")) {
        expected = values_at(c["pages"].get<std::vector<Json>>(), path);
      } else {
        continue;  // a built-in answer or one page of several
      }
      EXPECT_EQ(unordered(got), unordered(expected)) << path;
    }
    if (c.contains("response") && !c.contains("page_size") && !c.value("first_page_only", false)) {
      Json whole = without_metadata(pages[0]);
      for (const auto& member : c.value("added", Json::array())) {
        EXPECT_TRUE(whole.contains(member)) << member;
        whole.erase(member.get<std::string>());
      }
      EXPECT_EQ(unordered(whole), unordered(c["response"]));
    }
    for (std::size_t i = 0; c.contains("pages") && i < pages.size(); ++i) {
      EXPECT_EQ(unordered(without_metadata(pages[i])), unordered(c["pages"][i]));
    }
  }
}

TEST_F(SafeSessionCalls, ServiceErrorsReadAsAwsErrorsInEveryProtocol) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    const std::string code = c.read_code ? c.read_code : c.code;
    const std::string message = c.read_message ? c.read_message : c.message;
    const std::string operation = api_name(c.service, c.operation);
    try {
      session_->client(c.service, kErrorRegion)->call(c.operation, c.params);
      ADD_FAILURE() << "no error";
    } catch (const AwsError& e) {
      EXPECT_EQ(std::string(e.what()), "An error occurred (" + code + ") when calling the " +
                                           operation + " operation: " + message);
      EXPECT_EQ(e.kind(), c.read_code ? "ClientError" : c.kind);
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.operation(), operation);
      EXPECT_EQ(e.http_status(), c.status);
      EXPECT_EQ(e.response()["Error"]["Code"], code);
      EXPECT_EQ(e.response()["Error"]["Message"], message);
      EXPECT_EQ(e.response()["ResponseMetadata"]["HTTPStatusCode"], c.status);
    }
  }
}

TEST_F(SafeSessionCalls, EveryEmbeddedOperationIsEitherCalledHereOrRefusedByTheGuard) {
  std::set<std::pair<std::string, std::string>> called;
  for (const Json& c : *cases_) called.emplace(c["service"], c["operation"]);
  for (const auto& service : wire::known_services())
    for (const auto& operation : wire::service_model(service).operation_names()) {
      SCOPED_TRACE(service + " " + operation);
      EXPECT_EQ(providers::aws::is_allowed_operation(service, operation),
                called.contains({service, operation}));
    }
}

TEST_F(SafeSessionCalls, TheGuardRefusesWritesSecretsAndWritingQueriesBeforeAnyRequest) {
  const Json results = {{"OutputLocation", "s3://tallymere-athena-results/"}};
  auto query = [&](const char* sql) {
    return Json{{"QueryString", sql}, {"ResultConfiguration", results}};
  };
  struct Case {
    const char* service;
    const char* operation;
    Json params;
  };
  const Case refused[] = {
      {"athena", "start_query_execution", query("DROP TABLE cur")},
      {"athena", "start_query_execution", query("INSERT INTO cur SELECT * FROM cur")},
      {"athena", "start_query_execution", query("UNLOAD (SELECT 1) TO 's3://b/x/'")},
      {"athena", "start_query_execution", query("CREATE TABLE t AS SELECT * FROM cur")},
      {"athena", "start_query_execution",
       query("WITH t AS (SELECT 1) INSERT INTO cur SELECT * FROM t")},
      {"athena", "start_query_execution", query("SELECT 1; DROP TABLE cur")},
      {"athena", "start_query_execution", {{"ResultConfiguration", results}}},
      {"redshift",
       "get_cluster_credentials",
       {{"DbUser", "scanner"}, {"ClusterIdentifier", "warehouse"}, {"AutoCreate", true}}},
      {"sts", "get_session_token", Json::object()},
      {"secretsmanager", "get_secret_value", {{"SecretId", "prod/db"}}},
      {"ec2", "terminate_instances", {{"InstanceIds", {"i-0a1b2c3d4e5f60001"}}}},
  };
  aws_->clear_calls();
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation + " " + c.params.dump());
    EXPECT_THROW(session_->client(c.service, kSessionRegion)->call(c.operation, c.params),
                 PermissionError);
  }
  EXPECT_TRUE(aws_->calls().empty()) << aws_->calls().dump();

  session_->client("athena", kSessionRegion)
      ->call("start_query_execution",
             query("/* idle */ WITH t AS (SELECT 'DROP;' AS s) SELECT s FROM t; -- done"));
  EXPECT_EQ(aws_->calls().size(), 1u);
}

TEST_F(SafeSessionCalls, ArchiveWritesPassOnlyThroughTheRawSession) {
  const Json put = {{"Bucket", "tallymere-archive"},
                    {"Key", "scans/acme/latest.json"},
                    {"Body", "{\"findings\": []}"},
                    {"ContentType", "application/json"},
                    {"ServerSideEncryption", "aws:kms"},
                    {"CacheControl", "no-cache, must-revalidate"},
                    {"Metadata", {{"tallymere-scan-timestamp", "20240531T120000Z"}}}};
  const Json remove = {{"Bucket", "tallymere-archive"},
                       {"Key", "scans/acme/20240531T120000Z.json"}};
  aws_->clear_calls();
  auto guarded = session_->client("s3", "us-east-1");
  EXPECT_THROW(guarded->call("put_object", put), PermissionError);
  EXPECT_THROW(guarded->call("delete_object", remove), PermissionError);
  EXPECT_TRUE(aws_->calls().empty());

  auto raw = session_->_session().create_client("s3", "us-east-1");
  EXPECT_EQ(raw->call("put_object", put)["ServerSideEncryption"], "aws:kms");
  raw->call("delete_object", remove);
  const Json calls = aws_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["operation"], "PutObject");
  Json decoded = calls[0]["params"];
  EXPECT_EQ(decoded["ContentLength"], put["Body"].get<std::string>().size());  // from the body
  decoded.erase("ContentLength");
  EXPECT_EQ(unordered(decoded), unordered(put));
  EXPECT_EQ(calls[1]["operation"], "DeleteObject");
  EXPECT_EQ(unordered(calls[1]["params"]), unordered(remove));
}

TEST_F(SafeSessionCalls, PresignedArchiveLinkServesTheObject) {
  const std::string url =
      session_->client("s3", "us-east-1")
          ->generate_presigned_url(
              "get_object",
              {{"Bucket", "tallymere-archive"}, {"Key", "scans/acme/20240531T120000Z.json"}}, 3600);
  ASSERT_TRUE(url.starts_with(aws_->endpoint())) << url;
  httplib::Client http(aws_->endpoint());
  auto answer = http.Get(url.substr(aws_->endpoint().size()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "{\"schema_version\": \"1.0\", \"findings\": []}");
}

}  // namespace
}  // namespace tallymere
