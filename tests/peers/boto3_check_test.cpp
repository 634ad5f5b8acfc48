// Debian's boto3, an AWS client nobody on this team wrote, against fakeaws: it must read back
// exactly the world's answers, and fakeaws must decode its requests into the same parameters
// as our own client's for the same calls.
#include <gtest/gtest.h>

#include <fstream>

#include "fakeaws_process.h"
#include "run_command.h"
#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/model.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere {
namespace {

const std::string kPeers = TALLYMERE_SOURCE_DIR "/tests/peers";

// The last argument lets the JSON files carry comments, which the parser would otherwise reject. A
// file that cannot be opened reads as empty and makes the parse throw.
Json read_json_file(const std::string& path) {
  std::ifstream in(path);
  return Json::parse(in, nullptr, true, /*ignore_comments=*/true);
}

// Plain nlohmann::json sorts the keys of its objects, so after this trip through text two objects
// with the same members are equal whatever order they were written in. The order of arrays still
// counts.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

TEST(Boto3CheckTest, ReadsBackTheWorldAndIsDecodedLikeOurClient) {
  const std::string world_path = kPeers + "/boto3-world.json";
  const Json world = read_json_file(world_path);
  const Json cases = read_json_file(kPeers + "/boto3-cases.json");
  // Started before the session is made, because the session finds the server through the
  // environment. Both clients talk to this one server, so its call log covers them both.
  testing::FakeAwsServer aws(world_path);

  // Our client, through the environment the launcher set.
  auto session = providers::aws::wire::make_session();
  std::vector<Json> ours;
  // Runs all cases in file order before boto3 starts; the comparisons below pair answers and
  // logged calls by index.
  for (const auto& c : cases) {
    const std::string service = c["service"];
    // The cases spell operations as AWS does, while call() wants the Python style name, so the
    // model translates.
    const auto* op = providers::aws::wire::service_model(service).operation_by_name(
        c["operation"].get<std::string>());
    ASSERT_NE(op, nullptr) << c["operation"];
    Json answer = session->create_client(service, "us-east-1")->call(op->python_name, c["params"]);
    // Describes the HTTP exchange and is not part of the world's answer, so it would spoil the
    // comparison.
    answer.erase("ResponseMetadata");
    ours.push_back(answer);
  }

  auto run = testing_support::run_command({"/usr/bin/python3", kPeers + "/boto3_check.py",
                                           aws.endpoint(), aws.access_key_id(),
                                           aws.secret_access_key(), kPeers + "/boto3-cases.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json theirs = Json::parse(run.out);
  // Fatal, as the loop below indexes both lists with the same i.
  ASSERT_EQ(theirs.size(), cases.size());

  const Json& fixtures = world["accounts"][0]["services"];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& c = cases[i];
    SCOPED_TRACE(c["service"].get<std::string>() + " " + c["operation"].get<std::string>());
    ASSERT_TRUE(theirs[i].contains("result")) << theirs[i].dump();
    const Json& boto3 = theirs[i]["result"];
    if (c["operation"] == "AssumeRole") {  // fresh keys on every call
      EXPECT_EQ(boto3["Credentials"]["AccessKeyId"].get<std::string>().substr(0, 4), "ASIA");
      EXPECT_EQ(boto3["AssumedRoleUser"], ours[i]["AssumedRoleUser"]);
      continue;
    }
    // Stays null when the first account has no entry for the operation. The contains() checks come
    // first because operator[] on a const Json must not be given a missing key.
    const Json* fixture = nullptr;
    if (fixtures.contains(c["service"]) &&
        fixtures[c["service"].get<std::string>()].contains(c["operation"])) {
      fixture = &fixtures[c["service"].get<std::string>()][c["operation"].get<std::string>()];
    }
    // With a fixture, each client is held to the fixture itself, so a mistake shared by both would
    // still show.
    if (fixture) {
      EXPECT_EQ(unordered(boto3), unordered(*fixture));
      EXPECT_EQ(unordered(ours[i]), unordered(*fixture));
    } else {  // answered from the world's accounts and regions
      // A copy, since fields may be erased from it before the comparison.
      Json mine = ours[i];
      // Debian's botocore predates the account "State" that replaced "Status".
      if (c["operation"] == "ListAccounts")
        for (Json& account : mine["Accounts"]) account.erase("State");
      EXPECT_EQ(unordered(boto3), unordered(mine));
    }
  }

  const Json calls = aws.calls();
  // Our calls fill the first half of the log and boto3's the second. With 5 cases there are 10
  // entries, and case 2 is found at 2 and at 5 + 2 = 7. A retry or an extra request by either
  // client would shift the pairs, so the count must match first.
  ASSERT_EQ(calls.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& mine = calls[i];
    const Json& other = calls[cases.size() + i];
    SCOPED_TRACE(mine["service"].get<std::string>() + " " + mine["operation"].get<std::string>());
    EXPECT_EQ(other["operation"], mine["operation"]);
    EXPECT_EQ(other["status"], 200);
    EXPECT_EQ(unordered(other["params"]), unordered(mine["params"]));
  }
}

// S3 ListParts pages with an integer part number marker, which boto3 parses as a number.
TEST(Boto3CheckTest, BothClientsPageS3PartsByPartNumber) {
  // A fresh server, so that the log checked at the end holds only the calls of this test.
  testing::FakeAwsServer aws(kPeers + "/boto3-world.json");
  const Json params = {{"Bucket", "logs-bucket"}, {"Key", "big.bin"}, {"UploadId", "up-1"}};

  auto client = providers::aws::wire::make_session()->create_client("s3", "us-east-1");
  std::vector<int> ours;
  for (const Json& page : client->get_paginator("list_parts").paginate(params))
    for (const Json& part : page["Parts"]) ours.push_back(part["PartNumber"]);
  EXPECT_EQ(ours, (std::vector<int>{1, 2, 3}));

  // With -c, sys.argv[1] is the endpoint, 2 and 3 are the keys and 4 the parameters as JSON. Path
  // addressing keeps the bucket out of the host name, so requests still go to the server's
  // address. Part numbers are printed per page to show where the pages break.
  const std::string program =
      "import json, sys, boto3\n"
      "from botocore.config import Config\n"
      "s3 = boto3.session.Session(aws_access_key_id=sys.argv[2], aws_secret_access_key=sys.argv[3],"
      " region_name='us-east-1').client('s3', endpoint_url=sys.argv[1],"
      " config=Config(s3={'addressing_style': 'path'}))\n"
      "pages = s3.get_paginator('list_parts').paginate(**json.loads(sys.argv[4]))\n"
      "print(json.dumps([[p['PartNumber'] for p in page['Parts']] for page in pages]))\n";
  auto run =
      testing_support::run_command({"/usr/bin/python3", "-c", program, aws.endpoint(),
                                    aws.access_key_id(), aws.secret_access_key(), params.dump()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), Json::parse("[[1, 2], [3]]"));
  const Json calls = aws.calls();
  // Two pages for each client, ours first, so index 3 is boto3's request for its second page. Its
  // marker is 2, the last part number of the first page, and must be decoded as a number, not as
  // text.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3]["params"]["PartNumberMarker"], 2);
}

}  // namespace
}  // namespace tallymere
