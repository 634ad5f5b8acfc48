/*
 * Runs the RDS helpers against a fake AWS client and checks results together with the requests
 * sent. The fixture's tests cover listing and tags, where a fault must leave as an exception
 * rather than as a shorter answer. The plain tests cover the command text and the MultiAZ flag,
 * which need no client.
 */
#include "tallymere/rules/kit/databases.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"

namespace tallymere::rules {
namespace {

class KitDatabases : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the session needs the fake, and the
  // client needs the session, so this order must stay.
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  providers::aws::SafeSession session{aws};
  std::shared_ptr<providers::aws::AwsClient> rds = session.client("rds", "eu-west-1");
};

TEST_F(KitDatabases, ListsEveryDbInstanceOfEveryPageWithoutFilters) {
  // The middle page has no "DBInstances" key at all; it must count as empty and not stop the
  // paging.
  aws->on("rds", "describe_db_instances")
      .pages({Json::parse(R"({"DBInstances": [{"DBInstanceIdentifier": "a"}]})"),
              Json::parse(R"({})"),
              Json::parse(R"({"DBInstances": [{"DBInstanceIdentifier": "b"}]})")});
  EXPECT_EQ(db_instances(*rds),
            Json::parse(R"([{"DBInstanceIdentifier": "a"}, {"DBInstanceIdentifier": "b"}])"));
  const auto calls = aws->calls("rds", "describe_db_instances");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].params.contains("Filters"));

  aws->on("rds", "describe_db_instances").fails("AccessDenied", "not allowed");
  EXPECT_THROW(db_instances(*rds), AwsError);
}

TEST_F(KitDatabases, TagsComeFromTheInstanceArnAndAnyFaultLeaves) {
  const Json db = {{"DBInstanceIdentifier", "a"},
                   {"DBInstanceArn", "arn:aws:rds:eu-west-1:1:db:a"}};
  // The empty value of "team" is a real tag value and must be kept, unlike the missing "Value"
  // tried further down.
  aws->on("rds", "list_tags_for_resource")
      .returns(Json::parse(
          R"({"TagList": [{"Key": "team", "Value": ""}, {"Key": "x", "Value": "1"}]})"));
  EXPECT_EQ(db_instance_tags(*rds, db), Json::parse(R"({"team": "", "x": "1"})"));
  EXPECT_EQ(aws->calls("rds", "list_tags_for_resource")[0].params,
            Json::parse(R"({"ResourceName": "arn:aws:rds:eu-west-1:1:db:a"})"));

  // Without an ARN there is nothing to ask for, so the lookup fails on the instance itself.
  EXPECT_THROW(db_instance_tags(*rds, {{"DBInstanceIdentifier", "a"}}), LookupError);
  aws->on("rds", "list_tags_for_resource").returns(Json::parse(R"({"TagList": [{"Key": "x"}]})"));
  EXPECT_THROW(db_instance_tags(*rds, db), LookupError);
  // The same answer that just threw is accepted in this mode, with the missing value read as an
  // empty string.
  EXPECT_EQ(db_instance_tags(*rds, db, MissingTagPart::empty), Json::parse(R"({"x": ""})"));
  aws->on("rds", "list_tags_for_resource").fails("AccessDenied", "no tags for you");
  EXPECT_THROW(db_instance_tags(*rds, db), AwsError);
}

TEST(KitDatabaseFields, TheClassChangeWaitsForTheMaintenanceWindowAndQuotesItsValues) {
  remediation::CommandArgs args;
  EXPECT_EQ(db_class_change_command(args, "orders-db", "db.m6i.large", "eu-west-1"),
            "aws rds modify-db-instance --db-instance-identifier 'orders-db' --db-instance-class "
            "'db.m6i.large' --no-apply-immediately --region 'eu-west-1'");
  EXPECT_FALSE(args.altered());
  // The command is ignored here; only the flag matters, which the semicolon sets because
  // sanitising has to change the identifier.
  db_class_change_command(args, "orders-db;reboot", "db.m6i.large", "eu-west-1");
  EXPECT_TRUE(args.altered());
}

TEST(KitDatabaseFields, MultiAzIsFalseWhenAbsentAndMustBeABoolean) {
  EXPECT_FALSE(multi_az(Json::object()));
  // An explicit null is treated like an absent flag.
  EXPECT_FALSE(multi_az({{"MultiAZ", nullptr}}));
  EXPECT_TRUE(multi_az({{"MultiAZ", true}}));
  EXPECT_THROW(multi_az({{"MultiAZ", "yes"}}), TypeError);
}

}  // namespace
}  // namespace tallymere::rules
