/*
 * Pins down the guard in two ways. Tables of cases feed the name rules and the SQL scanner
 * directly, without any session. The remaining tests put a SafeSession over a scripted FakeAws and
 * look at what reached it, so a refusal is shown by an empty call log as well as by the exception.
 * They also cover paging, region defaults, the unguarded raw session and concurrent use.
 */
#include "tallymere/providers/aws/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_aws.h"
#include "tallymere/base/errors.h"

namespace tallymere::providers::aws {
namespace {

TEST(SafeSessionGuard, LetsOnlyReadsThrough) {
  struct Case {
    const char* service;
    const char* operation;
    bool allowed;
  };
  // Rows cover the read prefixes, the two exceptions under their own and under foreign services,
  // plain writes, and edge names: wrong case and the empty string match no prefix.
  const Case cases[] = {
      {"ec2", "describe_volumes", true},
      {"s3", "list_objects_v2", true},
      {"s3", "get_bucket_lifecycle_configuration", true},
      {"s3", "head_object", true},
      {"cloudtrail", "lookup_events", true},
      {"dynamodb", "batch_get_item", true},
      {"resourcegroupstaggingapi", "get_resources", true},
      {"sagemaker", "search", false},  // no trailing "_": not a search_ call
      {"sagemaker", "search_training_plan_offerings", true},
      {"sts", "assume_role", true},
      {"athena", "start_query_execution", true},
      // Allowed writes are allowed for their own service only.
      {"glue", "start_query_execution", false},
      {"iam", "assume_role", false},
      {"ec2", "terminate_instances", false},
      {"ec2", "delete_volume", false},
      {"ec2", "create_tags", false},
      {"s3", "put_object", false},
      {"s3", "delete_object", false},
      {"s3", "put_bucket_lifecycle_configuration", false},
      {"logs", "put_retention_policy", false},
      {"athena", "stop_query_execution", false},
      {"rds", "modify_db_instance", false},
      {"ec2", "Describe_volumes", false},
      {"ec2", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_allowed_operation(c.service, c.operation), c.allowed)
        << c.service << " " << c.operation;
}

TEST(SafeSessionGuard, RefusesOperationsNamedLikeReadsThatAreNot) {
  struct Case {
    const char* service;
    const char* operation;
    const char* why;
  };
  // Each reason is only a fragment to be found in the full text, so the wording around it can
  // change without breaking the test. A new entry in the guard's table needs a row here to be
  // covered.
  const Case cases[] = {
      {"redshift", "get_cluster_credentials", "with AutoCreate, creates the database user"},
      {"redshift", "get_cluster_credentials_with_iam", "issues a database password"},
      {"redshift-serverless", "get_credentials", "issues a database password"},
      {"sts", "get_session_token", "issues AWS credentials"},
      {"sts", "get_federation_token", "issues AWS credentials"},
      {"sso", "get_role_credentials", "issues AWS credentials"},
      {"connect", "get_federation_token", "issues AWS credentials"},
      {"cognito-identity", "get_id", "creates an identity"},
      {"cognito-identity", "get_credentials_for_identity", "issues AWS credentials"},
      {"cognito-identity", "get_open_id_token", "issues a sign-in token"},
      {"cognito-identity", "get_open_id_token_for_developer_identity", "registers an identity"},
      {"ecr", "get_authorization_token", "issues a registry password"},
      {"ecr-public", "get_authorization_token", "issues a registry password"},
      {"codeartifact", "get_authorization_token", "issues a repository token"},
      {"lightsail", "get_instance_access_details", "creates temporary SSH keys"},
      {"lightsail", "get_relational_database_master_user_password", "a database password"},
      {"ec2", "get_password_data", "administrator password"},
      {"secretsmanager", "get_secret_value", "a secret value"},
      {"secretsmanager", "batch_get_secret_value", "secret values"},
      {"kms", "get_parameters_for_import", "creates an import token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    EXPECT_FALSE(is_allowed_operation(c.service, c.operation));
    auto why = not_a_read(c.service, c.operation);
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.why), std::string_view::npos) << *why;
  }
  // The same names of other services are reads.
  EXPECT_TRUE(is_allowed_operation("athena", "get_credentials"));
  // Same service and prefix as the refused get_password_data, yet not listed: the table matches
  // whole names.
  EXPECT_FALSE(not_a_read("ec2", "get_console_output"));
}

TEST(SafeSessionGuard, AthenaRunsOnlyOneQueryThatReads) {
  struct Case {
    const char* sql;
    bool runs;
  };
  // The accepted rows hide writing words and semicolons inside quotes, identifiers and comments;
  // the refused ones put them where they count, add a second statement, start with another word or
  // leave a quote or comment open.
  const Case cases[] = {
      {"SELECT 1", true},
      {"  \n\tselect line_item_resource_id from cur", true},
      {"-- idle resources\nSELECT 1", true},
      {"/* costs */ WITH t AS (SELECT 1 AS x) SELECT x FROM t", true},
      {"(SELECT 1) UNION (SELECT 2)", true},
      {"SELECT 1;", true},
      {"SELECT 1; -- done\n  /* end */ ", true},
      {"SELECT 'DROP TABLE cur; --' AS s", true},
      {"SELECT 'it''s; DELETE' FROM t", true},
      {"SELECT \"drop\", \"a\"\"; INSERT\" FROM \"insert\"", true},
      {"SELECT col -- ; DROP TABLE t\nFROM t", true},
      {"SELECT col /* ; UNLOAD */ FROM t", true},
      {"DROP TABLE cur", false},
      {"drop table cur", false},
      {"INSERT INTO t SELECT 1", false},
      {"UNLOAD (SELECT 1) TO 's3://bucket/x/' WITH (format = 'CSV')", false},
      {"CREATE TABLE t AS SELECT 1", false},
      {"WITH t AS (SELECT 1) INSERT INTO u SELECT * FROM t", false},
      {"SELECT 1; DROP TABLE t", false},
      {"SELECT 1;SELECT 2", false},
      {"SELECT 1; ;", false},
      {"SELECT * FROM t WHERE x IN (DELETE FROM u)", false},
      {"MSCK REPAIR TABLE cur", false},
      {"EXPLAIN SELECT 1", false},
      {"SHOW TABLES", false},
      {"SELECT 'not closed", false},
      {"SELECT \"not closed", false},
      {"SELECT 1 /* not closed", false},
      {"", false},
      {"-- only a comment", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_read_only_query(c.sql), c.runs) << c.sql;
}

TEST(SafeSessionGuard, RefusesChangesBeforeAnyRequest) {
  auto aws = std::make_shared<fake::FakeAws>("eu-west-1");
  // Any request that gets past the guard would succeed, so a broken guard shows up as ADD_FAILURE
  // below and not as some other error from the fake.
  aws->answer_unscripted_with({{"ok", true}});
  SafeSession session(aws);
  auto ec2 = session.client("ec2");
  // Written as try and catch because EXPECT_THROW would not let the test read the message, which
  // must name the rule and the operation.
  try {
    ec2->call("terminate_instances", {{"InstanceIds", {"i-1"}}});
    ADD_FAILURE() << "a change went through";
  } catch (const PermissionError& e) {
    EXPECT_NE(std::string(e.what()).find("never changes scanned resources"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("terminate_instances"), std::string::npos) << e.what();
  }
  auto s3 = session.client("s3");
  EXPECT_THROW(s3->generate_presigned_url("put_object", {{"Bucket", "b"}, {"Key", "k"}}, 60),
               PermissionError);
  // Must stay ahead of the allowed calls below, which do add to the log; at this point neither the
  // refused call nor the refused signing may have reached the fake.
  EXPECT_TRUE(aws->calls().empty());

  EXPECT_EQ(ec2->call("describe_volumes"), (Json{{"ok", true}}));
  EXPECT_NE(s3->generate_presigned_url("get_object", {{"Bucket", "b"}, {"Key", "k"}}, 60), "");
  // One for describe_volumes and one for the signed get_object: the fake logs signing as a call
  // too.
  EXPECT_EQ(aws->calls().size(), 2u);
}

TEST(SafeSessionGuard, PagesGoThroughTheGuard) {
  auto aws = std::make_shared<fake::FakeAws>();
  // Two scripted pages of one volume each, so a full run takes two requests.
  aws->on("ec2", "describe_volumes").pages({{{"Volumes", {1}}}, {{"Volumes", {2}}}});
  SafeSession session(aws);
  auto ec2 = session.client("ec2", "eu-west-1");
  EXPECT_EQ(ec2->get_paginator("describe_volumes").paginate().all().size(), 2u);
  // The whole chain is inside the macro, so the test does not fix which step of paging throws.
  EXPECT_THROW(ec2->get_paginator("delete_volumes").paginate().all(), PermissionError);
  EXPECT_EQ(aws->count("ec2", "describe_volumes"), 2u);
}

TEST(SafeSessionGuard, RawSessionIsUnguardedForTallymeresOwnWrites) {
  auto aws = std::make_shared<fake::FakeAws>();
  aws->on("s3", "put_object").returns({{"ETag", "\"abc\""}});
  SafeSession session(aws);
  // The guard refuses this same operation in the test above; taken from the raw session, the
  // client sends it.
  auto s3 = session._session().create_client("s3", "eu-west-1");
  EXPECT_EQ(s3->call("put_object", {{"Bucket", "archive"}, {"Key", "scans/t/x.json"}})["ETag"],
            "\"abc\"");
}

TEST(SafeSessionGuard, ClientsKeepServiceAndRegion) {
  auto aws = std::make_shared<fake::FakeAws>("ap-south-1");
  SafeSession session(aws);
  // No region is given, so the one the fake was built with must come through; the later client
  // overrides it.
  auto without_region = session.client("sts");
  EXPECT_EQ(without_region->service_name(), "sts");
  EXPECT_EQ(without_region->region_name(), "ap-south-1");
  EXPECT_EQ(session.client("ce", "us-east-1")->region_name(), "us-east-1");
  EXPECT_THROW(SafeSession(nullptr), ValueError);
}

TEST(SafeSessionGuard, ManyThreadsAskForClientsAtOnce) {
  auto aws = std::make_shared<fake::FakeAws>("eu-west-1");
  aws->answer_unscripted_with({});
  const SafeSession session(aws);
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The name passes by its get_ prefix for both services, so no thread meets a refusal, and
        // the fake answers it unscripted.
        session.client(t % 2 ? "ec2" : "sts", "us-east-1")->call("get_caller_identity");
        ++calls;
      }
    });
  for (auto& thread : threads) thread.join();
  // 8 threads times 25 rounds. Both totals are read after the joins, when nothing else touches
  // them.
  EXPECT_EQ(calls, 200);
  // As many raw clients as requests: client() makes a new one each time and shares none between
  // threads.
  EXPECT_EQ(aws->clients().size(), 200u);
}

}  // namespace
}  // namespace tallymere::providers::aws
