// Our client against real servers nobody on this team wrote: s3rver (S3) and dynalite
// (DynamoDB), pinned npm packages started on loopback ports.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "fakeaws_process.h"
#include "tallymere/base/errors.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere {
namespace {

using providers::aws::AwsClient;
using providers::aws::ClientConfig;

// The path is joined by string literal concatenation, so the macro must expand to a quoted string.
// Both tests run the servers' scripts from this folder, so the packages have to be installed there
// first.
const std::string kModules = TALLYMERE_SOURCE_DIR "/tests/peers/node_modules";

// Gives a client signed with the given key pair whose requests go to the local server through
// `endpoint_url`. The session is a temporary that this function drops on return, so the client has
// to work without the caller holding it.
std::shared_ptr<AwsClient> client_for(const testing::ServerProcess& server,
                                      const std::string& service, const std::string& key,
                                      const std::string& secret) {
  ClientConfig config;
  config.endpoint_url = server.endpoint();
  return providers::aws::wire::make_session_from_credentials(key, secret, "", "us-east-1")
      ->create_client(service, "us-east-1", config);
}

TEST(ThirdPartyServersTest, S3rverStoresListsServesAndDeletesObjects) {
  const std::string dir = ::testing::TempDir() + "s3rver-data";
  std::filesystem::create_directories(dir);
  // Port 0 lets the system pick a free port. The group in the pattern captures the real one from
  // the line s3rver prints when it is ready.
  testing::ServerProcess s3rver({"/usr/bin/node", kModules + "/s3rver/bin/s3rver.js", "-d", dir,
                                 "-a", "127.0.0.1", "-p", "0", "--silent"},
                                R"(S3rver listening on [^:]+:(\d+))");
  auto s3 = client_for(s3rver, "s3", "S3RVER", "S3RVER");  // s3rver's own keys

  s3->call("create_bucket", {{"Bucket", "tallymere-peer"}});
  Json buckets = s3->call("list_buckets");
  // The bucket is searched for among whatever is listed, so other buckets in the data folder do
  // not matter.
  bool listed = false;
  for (const auto& b : buckets["Buckets"]) listed = listed || b["Name"] == "tallymere-peer";
  EXPECT_TRUE(listed) << buckets.dump();

  // The blank, plus, tilde and slashes are the characters on which URL encoding and request
  // signing most easily disagree: "%20" for the blank, "%2B" for the plus, the tilde and slashes
  // left as they are.
  const std::string key = "scans/default/a b+c~.json";
  s3->call("put_object", {{"Bucket", "tallymere-peer"},
                          {"Key", key},
                          {"Body", "{\"ok\": true}"},
                          {"ContentType", "application/json"}});
  Json object = s3->call("get_object", {{"Bucket", "tallymere-peer"}, {"Key", key}});
  EXPECT_EQ(object["Body"], "{\"ok\": true}");
  EXPECT_EQ(object["ContentType"], "application/json");
  Json head = s3->call("head_object", {{"Bucket", "tallymere-peer"}, {"Key", key}});
  // The body {"ok": true} is 12 bytes long, counting its one blank.
  EXPECT_EQ(head["ContentLength"], 12);
  Json listing = s3->call("list_objects_v2", {{"Bucket", "tallymere-peer"}, {"Prefix", "scans/"}});
  // An assertion rather than an expectation, because the next line indexes the first entry.
  ASSERT_EQ(listing["Contents"].size(), 1u);
  EXPECT_EQ(listing["Contents"][0]["Key"], key);

  // A pre-signed GET works with plain HTTP.
  const std::string url =
      s3->generate_presigned_url("get_object", {{"Bucket", "tallymere-peer"}, {"Key", key}}, 300);
  // `rfind` with position 0 tests for a prefix. It must hold before the endpoint's length is cut
  // off below, which leaves the path and the signed query for the HTTP client.
  ASSERT_EQ(url.rfind(s3rver.endpoint(), 0), 0u) << url;
  httplib::Client http("127.0.0.1", s3rver.port());
  auto fetched = http.Get(url.substr(s3rver.endpoint().size()));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, "{\"ok\": true}");

  // What s3rver does not implement comes back as its error, not a crash.
  try {
    s3->call("list_multipart_uploads", {{"Bucket", "tallymere-peer"}});
    // Reached only when the call returns normally; an exception of another type leaves the test
    // body and fails it too.
    ADD_FAILURE() << "no error";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.code(), "NotImplemented");
  }

  // The object goes first, since S3 refuses to delete a bucket that still holds one. An empty
  // listing has no "Contents" member at all, so its absence is checked, not its size.
  s3->call("delete_object", {{"Bucket", "tallymere-peer"}, {"Key", key}});
  EXPECT_FALSE(s3->call("list_objects_v2", {{"Bucket", "tallymere-peer"}}).contains("Contents"));
  s3->call("delete_bucket", {{"Bucket", "tallymere-peer"}});
}

TEST(ThirdPartyServersTest, DynaliteListsTablesByPageAndDescribesAndTagsThem) {
  // Here the port is chosen before the start and passed on the command line, unlike s3rver's port
  // 0.
  const int port = testing::ServerProcess::free_port();
  testing::ServerProcess dynalite(
      {"/usr/bin/node", kModules + "/dynalite/cli.js", "--host", "127.0.0.1", "--port",
       std::to_string(port), "--createTableMs", "0", "--deleteTableMs", "0"},
      R"(Dynalite listening at: \w+://[^:]+:(\d+))");
  auto ddb = client_for(dynalite, "dynamodb", "AKIDDYNALITE", "dynalite-secret");
  const std::vector<std::string> names = {"t-alpha", "t-beta", "t-gamma"};
  for (const auto& name : names) {
    // The innermost braces make an object and the pair around them a list of one. The zero table
    // delays above let the tag call follow at once, using the ARN from this response.
    Json created = ddb->call(
        "create_table",
        {{"TableName", name},
         {"KeySchema", {{{"AttributeName", "pk"}, {"KeyType", "HASH"}}}},
         {"AttributeDefinitions", {{{"AttributeName", "pk"}, {"AttributeType", "S"}}}},
         {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 2}}}});
    ddb->call("tag_resource", {{"ResourceArn", created["TableDescription"]["TableArn"]},
                               {"Tags", {{{"Key", "team"}, {"Value", name}}}}});
  }
  std::vector<std::string> listed;
  int pages = 0;
  // Three tables at two per page give pages of 2 and 1, so a paginator that stopped early would
  // lose "t-gamma". The comparison below also depends on the order of the names.
  for (const auto& page : ddb->get_paginator("list_tables").paginate({{"Limit", 2}})) {
    ++pages;
    for (const auto& name : page["TableNames"]) listed.push_back(name);
  }
  EXPECT_EQ(listed, names);
  EXPECT_EQ(pages, 2);
  for (const auto& name : names) {
    Json table = ddb->call("describe_table", {{"TableName", name}})["Table"];
    EXPECT_EQ(table["TableName"], name);
    EXPECT_EQ(table["ProvisionedThroughput"]["ReadCapacityUnits"], 5);
    Json tags = ddb->call("list_tags_of_resource", {{"ResourceArn", table["TableArn"]}});
    EXPECT_EQ(tags["Tags"], Json::array({{{"Key", "team"}, {"Value", name}}}));
  }
}

}  // namespace
}  // namespace tallymere
