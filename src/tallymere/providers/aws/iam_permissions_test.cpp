/*
 * Holds the permission table and the feature lists against three other sources: the rule
 * identifiers written out here, the AWS service models on disk, and the calls that the installed
 * rules declare. Most checks walk one flattened view of the lists and split every action at its
 * colon. Names are translated both ways: from an IAM action to the operation in a service model,
 * and from an SDK call back to the action that authorises it. A new rule therefore needs its
 * identifier at the matching place in kRuleIds, and a new service prefix needs an entry in
 * kModelOfPrefix. The operation check reads the aws-sdk model files below the source directory and
 * throws when a service has none.
 */
#include "tallymere/providers/aws/iam_permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tallymere/base/errors.h"
#include "tallymere/providers/aws/wire/model.h"
#include "tallymere/rules/registry.h"

namespace tallymere::providers::aws {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every detection rule tallymere ships, in table order.
const std::vector<std::string> kRuleIds = {
    "AWS-EC2-001",         "AWS-ELB-001",     "AWS-NGW-001",     "AWS-DDB-001", "AWS-S3-005",
    "AWS-LAMBDA-001",      "AWS-SM-002",      "AWS-SM-001",      "AWS-CWL-001", "AWS-RS-002",
    "AWS-EBS-001",         "AWS-SNAP-001",    "AWS-AMI-001",     "AWS-SG-001",  "AWS-EIP-001",
    "AWS-S3-001",          "AWS-S3-003",      "AWS-BEDROCK-003", "AWS-ECR-001", "AWS-SECRETS-001",
    "AWS-SM-003",          "AWS-EC2-002",     "AWS-RDS-001",     "AWS-EBS-002", "AWS-DDB-002",
    "AWS-ECS-001",         "AWS-BEDROCK-004", "AWS-S3-002",      "AWS-S3-004",  "AWS-CWL-002",
    "AWS-CT-001",          "AWS-EC2-004",     "AWS-RDS-002",     "AWS-RDS-003", "AWS-EC2-005",
    "AWS-EBS-003",         "AWS-ECS-002",     "AWS-LAMBDA-003",  "AWS-SM-004",  "AWS-BEDROCK-002",
    "AWS-BEDROCK-005",     "AWS-EC2-003",     "AWS-RS-001",      "AWS-RI-001",  "AWS-RI-002",
    "AWS-ELASTICACHE-001", "AWS-BEDROCK-001", "AWS-SP-001",      "AWS-SP-002",
};

// IAM service prefix -> the file name prefix of its AWS service model.
const std::map<std::string, std::string> kModelOfPrefix = {
    {"application-autoscaling", "application-autoscaling"},
    {"athena", "athena"},
    {"bedrock", "bedrock"},
    {"ce", "ce"},
    {"cloudtrail", "cloudtrail"},
    {"cloudwatch", "monitoring"},
    {"compute-optimizer", "compute-optimizer"},
    {"cost-optimization-hub", "cost-optimization-hub"},
    {"dynamodb", "dynamodb"},
    {"ec2", "ec2"},
    {"ecr", "ecr"},
    {"ecs", "ecs"},
    {"elasticache", "elasticache"},
    {"elasticloadbalancing", "elasticloadbalancingv2"},
    {"glue", "glue"},
    {"lambda", "lambda"},
    {"logs", "logs"},
    {"organizations", "organizations"},
    {"pricing", "pricing"},
    {"rds", "rds"},
    {"redshift", "redshift"},
    {"s3", "s3"},
    {"sagemaker", "sagemaker"},
    {"secretsmanager", "secretsmanager"},
    {"sts", "sts"},
    {"tag", "resourcegroupstaggingapi"},
};

// S3 authorises these operations under other names (IAM action -> operation).
const std::map<std::string, std::string> kS3ActionOperation = {
    {"ListAllMyBuckets", "ListBuckets"},
    {"ListBucket", "ListObjectsV2"},
    {"GetLifecycleConfiguration", "GetBucketLifecycleConfiguration"},
    {"GetBucketNotification", "GetBucketNotificationConfiguration"},
    {"GetMetricsConfiguration", "ListBucketMetricsConfigurations"},
    {"GetIntelligentTieringConfiguration", "ListBucketIntelligentTieringConfigurations"},
    {"ListBucketMultipartUploads", "ListMultipartUploads"},
    {"ListMultipartUploadParts", "ListParts"},
};

// Pairs a list with the name that failure messages print, so that a bad action can be traced to
// its rule or feature.
struct NamedList {
  std::string name;
  // Not owned. It points at the original list, which lets a check recognise a list by its address.
  const std::vector<std::string>* actions;
};

// Every list of actions: the eight feature lists, then one per rule.
std::vector<NamedList> all_lists() {
  // A new feature list must be added here by hand, or the checks that walk all_lists() pass over
  // it. The rule entries below come from the table by themselves.
  std::vector<NamedList> lists = {
      {"COMMON_PERMISSIONS", &COMMON_PERMISSIONS},
      {"PRICING_PERMISSIONS", &PRICING_PERMISSIONS},
      {"INGESTION_PERMISSIONS", &INGESTION_PERMISSIONS},
      {"CUR_PERMISSIONS", &CUR_PERMISSIONS},
      {"ORG_PERMISSIONS", &ORG_PERMISSIONS},
      {"TAGGING_PERMISSIONS", &TAGGING_PERMISSIONS},
      {"BEDROCK_PERMISSIONS", &BEDROCK_PERMISSIONS},
      {"SCAN_ARCHIVE_PERMISSIONS", &SCAN_ARCHIVE_PERMISSIONS},
  };
  // Binding by reference matters: the stored address must be that of the table's own vector, not
  // of a copy that ends with the loop step. It stays valid because rule_permission_table() hands
  // out a reference to a table that outlives the call.
  for (const auto& [rule_id, actions] : rule_permission_table()) {
    lists.push_back({rule_id, &actions});
  }
  return lists;
}

// Splits at the first colon: "ec2:DescribeAddresses" gives {"ec2", "DescribeAddresses"}. Without a
// colon, find() returns npos, and npos + 1 wraps to 0, so both halves are the whole text. Callers
// that care must look for the colon themselves.
std::pair<std::string, std::string> split_action(const std::string& action) {
  auto colon = action.find(':');
  return {action.substr(0, colon), action.substr(colon + 1)};
}

// "service:Action": a lower-case service prefix, an action name in CamelCase.
bool well_formed(const std::string& action) {
  auto [prefix, name] = split_action(action);
  auto prefix_char = [](char c) { return std::islower(c) || std::isdigit(c) || c == '-'; };
  // The colon is tested on the whole action because split_action() returns two non-empty halves
  // even without one. The emptiness test on the name comes before name[0] is judged, so "s3:"
  // fails there. Wildcards fail too: the "*" in "s3:Get*" is not alphanumeric.
  return action.find(':') != std::string::npos && !prefix.empty() &&
         std::all_of(prefix.begin(), prefix.end(), prefix_char) && !name.empty() &&
         std::isupper(name[0]) && std::all_of(name.begin(), name.end(), ::isalnum);
}

// Judges by the leading verb alone, so "s3:GetObject" counts as a read although it returns object
// data. The test that uses this keeps a separate list of object actions for that reason.
bool reads_only(const std::string& action) {
  const std::string name = split_action(action).second;
  for (const char* verb : {"Describe", "List", "Get", "BatchGet"}) {
    if (name.starts_with(verb)) return true;
  }
  return false;
}

// The operation names of the newest model whose file starts with `model_prefix`.
std::set<std::string> model_operations(const std::string& model_prefix) {
  namespace fs = std::filesystem;
  // TALLYMERE_SOURCE_DIR is a macro that the build must define. directory_iterator throws when the
  // directory does not exist, so absent model files fail the test instead of letting it pass
  // unchecked.
  const fs::path apis = fs::path(TALLYMERE_SOURCE_DIR) / "tests/peers/node_modules/aws-sdk/apis";
  // "<prefix>-YYYY-MM-DD.min.json", not the models of sibling services ("bedrock-agent-...").
  const std::string stem = model_prefix + "-";
  fs::path newest;
  for (const auto& entry : fs::directory_iterator(apis)) {
    const auto name = entry.path().filename().string();
    // The 19 characters after the stem are a 10-character date and the 9 of ".min.json". For
    // "ec2-2016-11-15.min.json" that is 4 + 19 = 23. A sibling such as "bedrock-runtime-..."
    // shares the stem "bedrock-" but is longer, and its next character is a letter.
    const bool model = name.starts_with(stem) && name.ends_with(".min.json") &&
                       name.size() == stem.size() + 19 && std::isdigit(name[stem.size()]);
    // Candidates differ only in their date, and a year-month-day date sorts as text in time order,
    // so the greatest path is the latest model. The empty starting path is less than every real
    // one.
    if (model && entry.path() > newest) newest = entry.path();
  }
  if (newest.empty()) throw std::runtime_error("no service model for " + model_prefix);
  std::ifstream in(newest);
  const auto model = nlohmann::json::parse(in);
  std::set<std::string> operations;
  for (const auto& [name, _] : model.at("operations").items()) operations.insert(name);
  return operations;
}

// Equality with kRuleIds covers order, gaps, extras and duplicates together. The loop after it
// goes through rule_permissions(), so the lookup is exercised for each identifier and an entry
// without actions is caught.
TEST(RulePermissionTable, HoldsEveryRuleOnceInTableOrder) {
  std::vector<std::string> ids;
  for (const auto& entry : rule_permission_table()) ids.push_back(entry.first);
  EXPECT_THAT(ids, ElementsAreArray(kRuleIds));
  for (const auto& id : kRuleIds) EXPECT_FALSE(rule_permissions(id).empty()) << id;
}

TEST(PermissionLists, ActionsAreWellFormedAndListedOnce) {
  for (const auto& list : all_lists()) {
    EXPECT_FALSE(list.actions->empty()) << list.name;
    // Starts afresh for each list: an action may stand in several lists, as
    // "sts:GetCallerIdentity" may for many rules, but not twice in one.
    std::set<std::string> seen;
    for (const auto& action : *list.actions) {
      EXPECT_TRUE(well_formed(action)) << list.name << ": " << action;
      EXPECT_TRUE(kModelOfPrefix.count(split_action(action).first))
          << list.name << ": unknown service in " << action;
      // insert() reports false in its second member when the action was already there.
      EXPECT_TRUE(seen.insert(action).second) << list.name << ": " << action << " twice";
    }
  }
}

// A misspelt action grants nothing and IAM accepts it silently, so every action must name
// an operation of its service's model (S3's own action names through their operation).
TEST(PermissionLists, ActionsNameRealOperations) {
  // Caches the operation names by prefix, so a model file is found and parsed once and not again
  // for each action.
  std::map<std::string, std::set<std::string>> operations_of;
  for (const auto& list : all_lists()) {
    for (const auto& action : *list.actions) {
      auto [prefix, name] = split_action(action);
      auto model = kModelOfPrefix.find(prefix);
      if (model == kModelOfPrefix.end()) continue;  // reported by the well-formed test
      if (!operations_of.count(prefix)) operations_of[prefix] = model_operations(model->second);
      // For example "s3:ListBucket" is looked up as ListObjectsV2. S3 actions that are missing
      // from the map, such as GetObject, are already named like their operation and stay as they
      // are. The name is a copy from split_action(), so the list itself does not change.
      if (prefix == "s3" && kS3ActionOperation.count(name)) name = kS3ActionOperation.at(name);
      EXPECT_TRUE(operations_of[prefix].count(name)) << list.name << ": " << action;
    }
  }
}

// Everything but the archive list is granted on every resource: it must only read, and
// must not reach into object data.
TEST(PermissionLists, OnlyTheArchiveWritesOrReadsObjects) {
  // Neither action starts with a reading verb, yet a query cannot be run nor a member role assumed
  // without them. Another exception belongs here only if it may be granted on every resource.
  const std::set<std::string> needed_non_reads = {"athena:StartQueryExecution", "sts:AssumeRole"};
  const std::set<std::string> object_access = {"s3:GetObject", "s3:PutObject", "s3:DeleteObject"};
  for (const auto& list : all_lists()) {
    // Compared by address, not by content, so a different list with equal actions would still be
    // checked.
    if (list.actions == &SCAN_ARCHIVE_PERMISSIONS) continue;
    for (const auto& action : *list.actions) {
      EXPECT_TRUE(reads_only(action) || needed_non_reads.count(action))
          << list.name << ": " << action;
      EXPECT_FALSE(object_access.count(action)) << list.name << ": " << action;
    }
  }
  // The archive list skips the read-only check, so it is held to S3 actions instead, and to the
  // three that follow as a minimum.
  for (const auto& action : SCAN_ARCHIVE_PERMISSIONS) {
    EXPECT_EQ(split_action(action).first, "s3") << action;
  }
  for (const auto& needed : {"s3:GetObject", "s3:PutObject", "s3:ListBucket"}) {
    EXPECT_THAT(SCAN_ARCHIVE_PERMISSIONS, Contains(needed));
  }
}

// Calls that are easy to forget because they sit behind a tag or probe step.
TEST(RulePermissionTable, ListsTheTagAndBedrockCallsOfTheirRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AWS-LAMBDA-003", "lambda:ListTags"},
      {"AWS-SM-004", "sagemaker:ListTags"},
      {"AWS-BEDROCK-001", "bedrock:ListProvisionedModelThroughputs"},
      {"AWS-BEDROCK-001", "bedrock:ListTagsForResource"},
      {"AWS-BEDROCK-002", "bedrock:ListProvisionedModelThroughputs"},
      {"AWS-BEDROCK-002", "bedrock:ListFoundationModels"},
      {"AWS-BEDROCK-002", "bedrock:ListTagsForResource"},
      {"AWS-BEDROCK-003", "bedrock:ListCustomModels"},
      {"AWS-BEDROCK-003", "bedrock:ListImportedModels"},
      {"AWS-BEDROCK-003", "bedrock:ListTagsForResource"},
  };
  for (const auto& [rule_id, action] : cases) {
    EXPECT_THAT(rule_permissions(rule_id), Contains(action)) << rule_id;
  }
  // The Bedrock feature list covers every Bedrock action a rule needs.
  for (const auto& [rule_id, actions] : rule_permission_table()) {
    // The check runs one way: BEDROCK_PERMISSIONS may hold more than the rules need, since it also
    // serves the region probe. An action added to a Bedrock rule must be added there as well.
    for (const auto& action : actions) {
      if (split_action(action).first != "bedrock") continue;
      EXPECT_THAT(BEDROCK_PERMISSIONS, Contains(action)) << rule_id;
    }
  }
}

// The IAM action that authorises an SDK call ("elbv2", "describe_target_health" ->
// "elasticloadbalancing:DescribeTargetHealth").
std::string action_of_call(const std::string& service, const std::string& operation) {
  // The wire model takes the operation in the SDK's snake_case spelling, while its name member has
  // the CamelCase form that IAM uses. An unknown operation gives an empty string, which the caller
  // reports with the rule's identifier.
  const auto* model = wire::service_model(service).operation(operation);
  if (model == nullptr) return "";
  // Only clients whose name differs from their IAM prefix are listed; the others are used as the
  // prefix unchanged.
  static const std::map<std::string, std::string> kPrefixOfClient = {
      {"elbv2", "elasticloadbalancing"}, {"resourcegroupstaggingapi", "tag"}};
  auto prefix = kPrefixOfClient.find(service);
  std::string name = model->name;
  // Reads kS3ActionOperation backwards: ListObjectsV2 becomes ListBucket. The loop goes on after a
  // match, which changes nothing because no operation in the map is also one of its action names.
  // That must hold for new entries, or a name could be translated twice.
  if (service == "s3") {
    for (const auto& [action, s3_operation] : kS3ActionOperation)
      if (s3_operation == name) name = action;
  }
  return (prefix == kPrefixOfClient.end() ? service : prefix->second) + ":" + name;
}

// A call a rule declares but its entry does not grant fails with AccessDenied under a policy
// that `tallymere iam-policy` wrote for that very rule.
TEST(RulePermissionTable, GrantsEveryCallThatAnInstalledRuleDeclares) {
  std::set<std::string> installed;
  for (const auto& rule : rules::resolve_rules()) {
    const std::string& id = rule->rule_id();
    installed.insert(id);
    // The lookup with a fallback returns an empty list for a rule without an entry, so the
    // expectations below report it and the loop goes on to the other rules, where
    // rule_permissions() would throw and end the test.
    const auto granted = rule_permissions_or(id);
    // Vectors are compared, so a rule must report its entry in the table's order too.
    EXPECT_EQ(rule->required_permissions(), granted) << id;
    for (const auto& call : rule->api_calls()) {
      const std::string action = action_of_call(call.service(), call.operation());
      EXPECT_NE(action, "") << id << ": " << call.service() << " has no " << call.operation();
      EXPECT_THAT(granted, Contains(action)) << id << " declares " << call.operation();
    }
  }
  // Compares in both directions: a listed rule that is not installed fails, and so does an
  // installed rule that is not listed.
  EXPECT_EQ(installed, std::set<std::string>(kRuleIds.begin(), kRuleIds.end()));
}

TEST(RulePermissions, SubscriptLookupThrowsNamingTheRule) {
  EXPECT_EQ(rule_permissions("AWS-EIP-001"),
            (std::vector<std::string>{"sts:GetCallerIdentity", "ec2:DescribeAddresses"}));
  try {
    rule_permissions("AWS-NOPE-001");
    // Reached only when nothing was thrown. FAIL() records a failure and returns from the test, so
    // the handler below does not see it.
    FAIL() << "no LookupError";
  } catch (const LookupError& error) {
    EXPECT_THAT(error.what(), HasSubstr("AWS-NOPE-001"));
  }
}

TEST(RulePermissions, DefaultLookupFallsBackOnlyForUnknownRules) {
  const std::vector<std::string> fallback = {"secretsmanager:ListSecrets"};
  EXPECT_EQ(rule_permissions_or("AWS-NOPE-001", fallback), fallback);
  EXPECT_TRUE(rule_permissions_or("AWS-NOPE-001").empty());
  // A known rule must ignore the fallback, even one that is not empty.
  EXPECT_EQ(rule_permissions_or("AWS-RI-002", fallback), rule_permissions("AWS-RI-002"));
}

}  // namespace
}  // namespace tallymere::providers::aws
