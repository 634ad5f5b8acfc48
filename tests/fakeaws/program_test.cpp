// The fakeaws program as tests start it: the port line, the environment it sets, the call
// record file, a clean stop, and a refused fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakeaws_process.h"
#include "run_command.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere {
namespace {

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(FakeawsProgramTest, ServesTheWorldAndRecordsCallsToAFile) {
  const std::string world = write_file("program-world.json", R"({"accounts": [{"id": "111122223333",
      "credentials": [{"access_key_id": "AKIDPROGRAM", "secret_access_key": "s"}]}]})");
  const std::string record = ::testing::TempDir() + "program-calls.ndjson";
  {
    testing::FakeAwsServer aws(world, {.extra_args = {"--record", record}});
    EXPECT_EQ(std::getenv("AWS_ENDPOINT_URL"), aws.endpoint());
    EXPECT_STREQ(std::getenv("AWS_ACCESS_KEY_ID"), "AKIDPROGRAM");
    auto sts = providers::aws::wire::make_session()->create_client("sts", std::nullopt);
    EXPECT_EQ(sts->call("get_caller_identity")["Account"], "111122223333");
    EXPECT_EQ(aws.calls().size(), 1u);
  }
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(Json::parse(line)["operation"], "GetCallerIdentity");
}

TEST(FakeawsProgramTest, TheDemoWorldAnswersInBothRegions) {
  testing::FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto session = providers::aws::wire::make_session();
  Json regions = session->create_client("ec2", "us-east-1")->call("describe_regions");
  EXPECT_EQ(regions["Regions"].size(), 2u);
  for (const char* region : {"us-east-1", "eu-west-1"}) {
    Json volumes = session->create_client("ec2", region)->call("describe_volumes");
    EXPECT_FALSE(volumes["Volumes"].empty()) << region;
  }
  EXPECT_EQ(session->create_client("sts", std::nullopt)->call("get_caller_identity")["Account"],
            "111122223333");
}

TEST(FakeawsProgramTest, RefusesAMalformedFixtureAtStart) {
  const std::string world = write_file("bad-world.json", R"({"accounts": [{"id": "12"}]})");
  auto run = testing_support::run_command({testing::FakeAwsServer::program(), "--world", world});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "fakeaws: " + world + ": accounts[0].id: expected a 12-digit account id, got \"12\"\n");
}

}  // namespace
}  // namespace tallymere
