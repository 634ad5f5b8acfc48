// Whole scans with the idle rules through the tallymere program against a fakeaws world:
// the findings, their prices from the bundled snapshot, the totals and the skipped reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fakeaws_process.h"
#include "run_command.h"
#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "world_scan.h"

namespace {

using tallymere::Json;
using tallymere::testing::FakeAwsServer;
using tallymere::testing_support::CommandResult;
using tallymere::testing_support::run_command;

// Each test starts a fake AWS server from a JSON world, runs the real scan program over two
// regions and checks the report file, standard error and exit status. The worlds come from the
// source tree or are written into the test's own folder when a case needs a special refusal. Scans
// in a test write to one output path, so a report must be read before the next scan replaces it.
// Status 3 marks a scan that finished with some reads failed, and status 0 one without such
// failures. Later tests swap the price snapshot through the environment.
const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/idle.json";
// The order matters: the expected tables below list findings by region in command-line order, then
// by rule in the order given here.
const std::string kIdleRules = "AWS-EC2-001,AWS-ELB-001,AWS-NGW-001,AWS-DDB-001,AWS-S3-005";
const std::string kIdleRules2 = "AWS-LAMBDA-001,AWS-SM-002,AWS-SM-001,AWS-CWL-001,AWS-RS-002";

class IdleScanTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run in parallel out of each other's folders.
  // GoogleTest creates a fixture object for each test while that test is current, so
  // current_test_info() is not null here.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("tallymere-idle-e2e-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override { std::filesystem::create_directories(folder); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Runs `tallymere scan` of the rules over both regions of the world.
  CommandResult scan(const std::string& rules, std::vector<std::string> extra = {},
                     std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{TALLYMERE_BUILD_DIR "/bin/tallymere",
                                  "scan",
                                  "--region",
                                  "us-east-1",
                                  "--region",
                                  "eu-west-1",
                                  "--rules",
                                  rules,
                                  "-o",
                                  output()};
    // Extra options go last, after the fixed ones, so a test can add a format or a discount
    // without repeating the rest.
    args.insert(args.end(), extra.begin(), extra.end());
    // Inserting into a map leaves existing keys alone, so a value passed by the test wins over
    // these defaults; the price snapshot tests depend on that. The two AWS file paths name files
    // the fixture does not create, which keeps the settings of the machine's user out of the scan.
    env.insert({{"AWS_PROFILE", ""},
                {"TALLYMERE_PRICE_SNAPSHOT", ""},
                {"AWS_CONFIG_FILE", (folder / "no-config").string()},
                {"AWS_SHARED_CREDENTIALS_FILE", (folder / "no-credentials").string()}});
    return run_command(args, env);
  }
  std::string output() const { return (folder / "scan.json").string(); }
  std::string read_output() const {
    std::ifstream in(output());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Parses the whole file as one JSON document, so it suits the default format. Tests of CSV and
  // NDJSON output use read_output() and split the text themselves.
  Json envelope() const { return Json::parse(read_output()); }
};

TEST_F(IdleScanTest, FindsEveryKindOfIdleWasteInBothRegionsAndTotalsIt) {
  // The server has to be up before the scan and stay alive until it ends, so it is a local of the
  // test.
  FakeAwsServer aws(kWorld);
  auto run = scan(kIdleRules, {"--discount", "0.1", "--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: some resources could not be read
  const Json report = envelope();

  // One row per finding, in report order. The waste is a Json value rather than a double so that a
  // row can say null for a resource without a price.
  struct Expected {
    std::string rule, region, resource, confidence, impact, owner;
    Json waste;  // null: not priced
  };
  // Balancers are reported by full ARN, unlike the instances, gateways, tables and buckets, which
  // go by plain id or name.
  const std::string elb = "arn:aws:elasticloadbalancing:";
  // Monthly list prices: EBS gp3 0.08 and gp2 0.10 per GB; a balancer 0.0225 (us-east-1) or a
  // gateway balancer 0.014 (eu-west-1) an hour; a NAT gateway 0.045 or 0.048 an hour; the
  // tables' capacity and storage; S3 Standard 0.023 per GB.
  const std::vector<Expected> expected{
      {"AWS-EC2-001", "us-east-1", "i-0idle00000000001", "HIGH", "LOW", "UNOWNED", 13.0},
      {"AWS-EC2-001", "us-east-1", "i-0owned0000000001", "MEDIUM", "LOW", "OWNED", 2.0},
      {"AWS-ELB-001", "us-east-1",
       elb + "us-east-1:111122223333:loadbalancer/app/idle-alb/1111111111111111", "HIGH", "MEDIUM",
       "OWNED", 16.425},
      {"AWS-ELB-001", "us-east-1",
       elb + "us-east-1:111122223333:loadbalancer/net/unhealthy-nlb/3333333333333333", "MEDIUM",
       "MEDIUM", "UNOWNED", 16.425},
      {"AWS-NGW-001", "us-east-1", "nat-0idle000000001", "HIGH", "HIGH", "UNOWNED", 32.85},
      {"AWS-DDB-001", "us-east-1", "orders-archive", "HIGH", "HIGH", "UNOWNED", 5.694},
      {"AWS-S3-005", "us-east-1", "idle-east-archive", "HIGH", "LOW", "UNOWNED", 4.6},
      {"AWS-S3-005", "us-east-1", "notified-east", "HIGH", "MEDIUM", "UNOWNED", 0.23},
      {"AWS-EC2-001", "eu-west-1", "i-0euidle000000001", "HIGH", "LOW", "UNOWNED", nullptr},
      {"AWS-ELB-001", "eu-west-1",
       elb + "eu-west-1:111122223333:loadbalancer/gwy/gwlb-eu/5555555555555555", "HIGH", "MEDIUM",
       "UNOWNED", 10.22},
      {"AWS-NGW-001", "eu-west-1", "nat-0euidle00000001", "MEDIUM", "MEDIUM", "UNOWNED", 35.04},
      {"AWS-DDB-001", "eu-west-1", "events-eu", "MEDIUM", "HIGH", "OWNED", 1.25},
      {"AWS-S3-005", "eu-west-1", "idle-eu-exports", "HIGH", "LOW", "UNOWNED", 1.15},
  };
  // A fatal check, because the loop indexes the report by the positions of the expected table.
  ASSERT_EQ(report["findings"].size(), expected.size());
  double total = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& f = report["findings"][i];
    const Expected& e = expected[i];
    // Adds the resource to each failure message in this pass, since the checks below would
    // otherwise not say which row they belong to.
    SCOPED_TRACE(e.resource);
    EXPECT_EQ(f["rule_id"], e.rule);
    EXPECT_EQ(f["region"], e.region);
    EXPECT_EQ(f["resource_id"], e.resource);
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["category"], "idle");
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["impact_scope"], e.impact);
    EXPECT_EQ(f["ownership_signal"], e.owner);
    // Compared as JSON, so null matches only null. A month counts 730 hours: 0.0225 * 730 = 16.425
    // for a us-east-1 balancer and 0.048 * 730 = 35.04 for the eu-west-1 NAT gateway. At 0.023 per
    // GB, 4.6 stands for 200 GB in a bucket.
    EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);
    if (e.waste.is_null()) {
      EXPECT_TRUE(f["adjusted_monthly_waste_usd"].is_null());
    } else {
      // Unpriced findings add nothing to the total. The discount of 0.1 leaves a factor of 0.9, so
      // 16.425 becomes 14.7825.
      total += e.waste.get<double>();
      EXPECT_DOUBLE_EQ(f["adjusted_monthly_waste_usd"].get<double>(), e.waste.get<double>() * 0.9);
    }
    EXPECT_FALSE(f["remediation"].is_null());
  }
  EXPECT_EQ(report["finding_count"], expected.size());
  // The total adds up the amounts before discount, over both regions, and is rounded once at the
  // end: the rows sum to 138.884, which is reported as 138.88.
  EXPECT_EQ(report["total_monthly_waste_usd"], tallymere::base::round_to(total, 2));
  // Each rule that passed over resources says so once per region, with the first error and
  // the permissions a denial points to; its other findings stay.
  struct Skipped {
    std::string rule, first_error;
  };
  const std::vector<Skipped> skipped{
      {"AWS-EC2-001", "(UnauthorizedOperation) when calling the DescribeVolumes operation"},
      {"AWS-ELB-001", "(AccessDenied) when calling the GetMetricStatistics operation"},
      {"AWS-DDB-001", "(AccessDeniedException) when calling the ListTagsOfResource operation"}};
  // Fatal for the same reason as the findings count. The failures follow the order of the rules on
  // the command line.
  ASSERT_EQ(report["failed_rules"].size(), skipped.size()) << report["failed_rules"].dump();
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    const Json& failure = report["failed_rules"][i];
    const std::string error = failure["error"];
    EXPECT_EQ(failure["rule_id"], skipped[i].rule);
    EXPECT_EQ(failure["region"], "us-east-1");
    // rfind with position 0 matches at the very start or not at all, so a result of 0 means the
    // error begins with this text.
    EXPECT_EQ(
        error.rfind("Skipped 1 resource(s) after failed AWS reads; first: An error occurred " +
                        skipped[i].first_error,
                    0),
        0u)
        << error;
    EXPECT_NE(error.find("\n  Fix: tallymere iam-policy --rules " + skipped[i].rule),
              std::string::npos)
        << error;
  }

  // The host stamps each proposal; identifiers reach commands quoted.
  const std::string script = report["findings"][4]["remediation"]["cli_script"];
  // Index 4 is the idle NAT gateway of us-east-1, the fifth row of the table; a row added before
  // it would shift this index.
  EXPECT_EQ(script.rfind("#!/bin/bash\n# =====", 0), 0u) << script;
  EXPECT_NE(
      script.find("aws ec2 delete-nat-gateway --nat-gateway-id \"$NGW_ID\" --region \"$REGION\""),
      std::string::npos);

  // On standard error the permission hint follows its failure on indented lines.
  EXPECT_NE(run.err.find("Rule AWS-EC2-001 failed in us-east-1: Skipped 1 resource(s) after "
                         "failed AWS reads; first: An error occurred (UnauthorizedOperation) when "
                         "calling the DescribeVolumes operation: You are not authorized to "
                         "perform this operation.\n  Missing IAM permissions: "),
            std::string::npos)
      << run.err;

  // Resources whose reads were refused are passed over with a warning, never reported.
  for (const char* skipped :
       {"AWS-EC2-001: skipping i-0denied000000001 in us-east-1",
        "AWS-ELB-001: skipping arn:aws:elasticloadbalancing:us-east-1:111122223333:"
        "loadbalancer/app/denied-alb/4444444444444444 in us-east-1",
        "AWS-DDB-001: skipping tags-denied in us-east-1"})
    EXPECT_NE(run.err.find(skipped), std::string::npos) << run.err;
}

TEST_F(IdleScanTest, FindsIdleFunctionsModelsLogGroupsAndWarehousesAndReportsWhatItCouldNotRead) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/idle2.json");
  // The same options as in the first test, so the factor of 0.9 applies here too.
  auto run = scan(kIdleRules2, {"--discount", "0.1", "--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: a listing and some reads were refused
  const Json report = envelope();

  // The same shape as in the first test, but the rows here all carry a number, and the loop relies
  // on it: get<double>() throws on null.
  struct Expected {
    std::string rule, region, resource, confidence, impact, owner;
    Json waste;  // null: not priced
  };
  // Functions are reported by ARN, while the models, log groups and warehouses of this table go by
  // name.
  const std::string fn = "arn:aws:lambda:us-east-1:111122223333:function:";
  // Provisioned concurrency at 4.646e-06 per GB-second (20 units of 1 GB); SageMaker and
  // Redshift from their built-in hourly prices (730 hours); log storage from the snapshot at
  // 0.03 per GB-month.
  const std::vector<Expected> expected{
      {"AWS-LAMBDA-001", "us-east-1", fn + "orders-nightly-export", "HIGH", "LOW", "UNOWNED",
       240.8486},
      {"AWS-LAMBDA-001", "us-east-1", fn + "legacy-webhook", "MEDIUM", "LOW", "OWNED", 0.0},
      {"AWS-SM-002", "us-east-1", "churn-predictor", "HIGH", "MEDIUM", "UNOWNED", 373.76},
      {"AWS-SM-001", "us-east-1", "research-nb", "MEDIUM", "LOW", "UNOWNED", 146.0},
      {"AWS-CWL-001", "us-east-1", "/aws/lambda/orders-nightly-export", "HIGH", "LOW", "UNOWNED",
       0.15},
      {"AWS-CWL-001", "us-east-1", "/empty/group", "MEDIUM", "LOW", "OWNED", 0.0},
      {"AWS-RS-002", "us-east-1", "analytics-idle", "HIGH", "HIGH", "UNOWNED", 365.0},
      {"AWS-RS-002", "us-east-1", "bi-owned-sparse", "MEDIUM", "HIGH", "OWNED", 792.78},
      {"AWS-SM-001", "eu-west-1", "eu-explorer", "MEDIUM", "LOW", "OWNED", 83.95},
      {"AWS-CWL-001", "eu-west-1", "/eu/silent", "HIGH", "LOW", "UNOWNED", 0.03},
      {"AWS-RS-002", "eu-west-1", "eu-warehouse", "MEDIUM", "HIGH", "UNOWNED", 730.0},
  };
  ASSERT_EQ(report["findings"].size(), expected.size()) << report["findings"].dump(1);
  double total = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& f = report["findings"][i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.resource);
    EXPECT_EQ(f["rule_id"], e.rule);
    EXPECT_EQ(f["region"], e.region);
    EXPECT_EQ(f["resource_id"], e.resource);
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["impact_scope"], e.impact);
    EXPECT_EQ(f["ownership_signal"], e.owner);
    // Allows for the last bits of floating-point arithmetic. Concurrency is counted over 30 days
    // of seconds: 20 * 4.646e-06 * 2,592,000 = 240.8486. The hourly services use 730 hours, so
    // 0.512 an hour gives 373.76. Five GB of logs at 0.03 give 0.15.
    EXPECT_DOUBLE_EQ(f["estimated_monthly_waste_usd"].get<double>(), e.waste.get<double>());
    total += e.waste.get<double>();
    // Nothing to discount is left without a discounted amount.
    if (e.waste == 0.0) {
      EXPECT_TRUE(f["adjusted_monthly_waste_usd"].is_null());
    } else {
      EXPECT_DOUBLE_EQ(f["adjusted_monthly_waste_usd"].get<double>(), e.waste.get<double>() * 0.9);
    }
    EXPECT_FALSE(f["remediation"].is_null());
  }
  // The rows sum to 2732.5186, so the report must say 2732.52. The two rows with zero waste are
  // findings all the same and count in the table's size.
  EXPECT_EQ(report["total_monthly_waste_usd"], tallymere::base::round_to(total, 2));
  // The Redshift proposal is advice without texts; the others are stamped scripts.
  EXPECT_TRUE(report["findings"][6]["remediation"]["cli_script"].is_null());
  // Index 2 is churn-predictor and index 6 above is analytics-idle, so both lookups depend on the
  // order of the table.
  const std::string script = report["findings"][2]["remediation"]["cli_script"];
  EXPECT_EQ(script.rfind("#!/bin/bash\n# =====", 0), 0u) << script;

  // The refused listing fails the rule in its region with the permissions it needs; resources
  // whose reads were refused are counted where they were passed over.
  struct Failed {
    // The region is part of the row because failures come from both regions here. They are ordered
    // like the findings: first by region, then by rule.
    std::string rule, region, error;
  };
  const std::vector<Failed> failed{
      {"AWS-LAMBDA-001", "us-east-1",
       "Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
       "(AccessDeniedException) when calling the GetFunction operation"},
      {"AWS-CWL-001", "us-east-1",
       "Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
       "(AccessDeniedException) when calling the DescribeLogStreams operation"},
      {"AWS-LAMBDA-001", "eu-west-1",
       "An error occurred (AccessDeniedException) when calling the ListFunctions operation"},
  };
  ASSERT_EQ(report["failed_rules"].size(), failed.size()) << report["failed_rules"].dump(1);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const Json& failure = report["failed_rules"][i];
    const std::string error = failure["error"];
    EXPECT_EQ(failure["rule_id"], failed[i].rule);
    EXPECT_EQ(failure["region"], failed[i].region);
    // Just the start is compared, as the permission hint follows the error in the same text.
    EXPECT_EQ(error.rfind(failed[i].error, 0), 0u) << error;
  }
  // Index 2 is the refused ListFunctions call in eu-west-1. Nothing was listed there, so its error
  // has no count of skipped resources, and the hint names the permissions of the whole rule rather
  // than the one that was denied.
  EXPECT_NE(std::string(report["failed_rules"][2]["error"])
                .find("Missing IAM permissions: sts:GetCallerIdentity, lambda:ListFunctions, "
                      "lambda:GetFunction, lambda:ListProvisionedConcurrencyConfigs, "
                      "cloudwatch:GetMetricStatistics"),
            std::string::npos)
      << report["failed_rules"][2]["error"];
  for (const char* skipped : {"AWS-LAMBDA-001: skipping tags-denied-fn in us-east-1",
                              "AWS-CWL-001: skipping /streams/denied in us-east-1"})
    EXPECT_NE(run.err.find(skipped), std::string::npos) << run.err;

  // The scan only read: every call it made describes, lists or gets.
  std::set<std::string> operations;
  // The set reduces repeated calls to one entry per operation, so an operation that writes would
  // be reported once rather than for each call.
  for (const Json& call : aws.calls()) operations.insert(call["operation"].get<std::string>());
  for (const std::string& operation : operations)
    EXPECT_TRUE(operation.starts_with("Describe") || operation.starts_with("List") ||
                operation.starts_with("Get"))
        << operation;
  // Both pages of the exported function's concurrency configurations were read.
  int concurrency_pages = 0;
  // Counts calls to the server, not results: a scan that stopped after the first page would give 1
  // here, even if its findings looked right.
  for (const Json& call : aws.calls())
    if (call["operation"] == "ListProvisionedConcurrencyConfigs" &&
        call["params"]["FunctionName"] == "orders-nightly-export")
      ++concurrency_pages;
  EXPECT_EQ(concurrency_pages, 2);
}

// scripts/demo scans the demo account: it must show waste of every idle rule, in both regions.
TEST_F(IdleScanTest, TheDemoAccountShowsEveryIdleRuleInBothRegions) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  // Both rule lists go into one scan, ten rules in all, without a discount or remediation.
  auto run = scan(kIdleRules + "," + kIdleRules2);
  // Status 0 rather than 3: no read may fail in the demo account.
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();
  std::set<std::string> rules, regions;
  for (const Json& f : report["findings"]) {
    rules.insert(f["rule_id"].get<std::string>());
    regions.insert(f["region"].get<std::string>());
  }
  // Equality of the sets works both ways: a rule without a finding fails the test, and so does a
  // finding of a rule that was not asked for.
  EXPECT_EQ(rules, (std::set<std::string>{"AWS-CWL-001", "AWS-DDB-001", "AWS-EC2-001",
                                          "AWS-ELB-001", "AWS-LAMBDA-001", "AWS-NGW-001",
                                          "AWS-RS-002", "AWS-S3-005", "AWS-SM-001", "AWS-SM-002"}));
  EXPECT_EQ(regions, (std::set<std::string>{"eu-west-1", "us-east-1"}));
  // Whether the age of the bundled prices is warned about depends on the day the test runs, so the
  // text is compared through this helper and not as it stands.
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err),
            "");  // nothing in the demo account is unreadable

  // Every finding is ranked; without a findings store, drift is not assessed.
  EXPECT_EQ(report["finding_count"], report["findings"].size());
  std::set<std::string> labels;
  for (const Json& f : report["findings"]) {
    // A fatal check, since the conversion to double on the next line would throw on null.
    ASSERT_TRUE(f["priority_score"].is_number()) << f.dump();
    const double score = f["priority_score"];
    const std::string label = f["priority_label"];
    // The lower bound belongs to the band: 60 is P1, 59.9 is P2, 40 is still P2, 20 is P3 and
    // anything below is P4.
    const std::string band = score >= 60 ? "P1" : score >= 40 ? "P2" : score >= 20 ? "P3" : "P4";
    EXPECT_EQ(label, band) << f["resource_id"] << " scores " << score;
    EXPECT_TRUE(score >= 0.0 && score <= 100.0) << score;
    EXPECT_TRUE(f["drift_status"].is_null()) << f["resource_id"];
    labels.insert(label);
  }
  // The band check above would also pass if all findings had the same score, so at least two
  // labels are asked for.
  EXPECT_GT(labels.size(), 1u);  // the ranking tells findings apart
}

TEST_F(IdleScanTest, ARefusedListingFailsTheRuleWithThePermissionItNeeds) {
  const std::string world = (folder / "denied.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server reads it.
  std::ofstream(world) << R"({
    "regions": ["us-east-1", "eu-west-1"],
    "accounts": [{"id": "111122223333",
      "credentials": [{"access_key_id": "AKIADENIEDSCAN000001", "secret_access_key": "denied/secret"}],
      "services": {"s3": {"ListBuckets": {"error": {"code": "AccessDenied", "message": "Access Denied"}}}}}]})";
  FakeAwsServer aws(world);
  // The second rule meets no refusal in this world. The two failures expected below therefore
  // belong to the S3 rule, and the other rule shows that one failing rule does not drag the next
  // one down.
  auto run = scan("AWS-S3-005,AWS-DDB-001");
  EXPECT_EQ(run.status, 3) << run.err;  // partial
  const Json report = envelope();
  ASSERT_EQ(report["failed_rules"].size(), 2u);  // one per region
  const std::string error = report["failed_rules"][0]["error"];
  EXPECT_EQ(report["failed_rules"][0]["rule_id"], "AWS-S3-005");
  EXPECT_NE(error.find("(AccessDenied) when calling the ListBuckets operation"), std::string::npos)
      << error;
  EXPECT_NE(error.find("Missing IAM permissions: sts:GetCallerIdentity, s3:ListAllMyBuckets"),
            std::string::npos)
      << error;
  // A refused listing must not be taken for an empty or idle account.
  EXPECT_EQ(report["finding_count"], 0);
}

// A metric read that stays throttled after the retries passes its resource over: the scan
// reports the rule and region as partly done in every format, and its other findings stay.
TEST_F(IdleScanTest, AThrottledMetricReadMakesTheScanPartialInEveryFormat) {
  const std::string world = (folder / "throttled.json").string();
  // Two gateways that differ in how their metrics answer: the entry matching the second one's id
  // returns the throttling error, and the entry without a match, listed after it, gives the first
  // one no datapoints, which makes it idle.
  std::ofstream(world) << R"({
    "regions": ["us-east-1", "eu-west-1"],
    "accounts": [{"id": "111122223333",
      "credentials": [{"access_key_id": "AKIATHROTTLED0000001", "secret_access_key": "throttled/secret"}],
      "services": {
        "ec2": {"us-east-1": {"DescribeNatGateways": {"NatGateways": [
          {"NatGatewayId": "nat-0quiet000000001", "State": "available", "VpcId": "vpc-1", "SubnetId": "subnet-1"},
          {"NatGatewayId": "nat-0throttled00001", "State": "available", "VpcId": "vpc-1", "SubnetId": "subnet-2"}]}}},
        "cloudwatch": {"GetMetricStatistics": [
          {"match": {"Dimensions": [{"Name": "NatGatewayId", "Value": "nat-0throttled00001"}]},
           "error": {"code": "Throttling", "message": "Rate exceeded"}},
          {"response": {"Datapoints": []}}]}}}]})";
  FakeAwsServer aws(world);
  // The limit counts the first call too, so 2 means one retry, which keeps the waiting between
  // attempts short.
  const std::map<std::string, std::string> one_retry{{"AWS_MAX_ATTEMPTS", "2"}};
  const std::string first_error =
      "An error occurred (Throttling) when calling the GetMetricStatistics operation: Rate "
      "exceeded";
  // A list of pairs that each begin with a string becomes a JSON object. It is compared whole with
  // both the JSON report and the NDJSON summary, so the two formats must describe the failure
  // identically.
  const Json skipped = {
      {"rule_id", "AWS-NGW-001"},
      {"region", "us-east-1"},
      {"error", "Skipped 1 resource(s) after failed AWS reads; first: " + first_error}};

  auto run = scan("AWS-NGW-001", {}, one_retry);
  ASSERT_EQ(run.status, 3) << run.err;
  Json report = envelope();
  // Json::array makes the one-element list explicit, where plain braces could be read as a copy of
  // the object itself.
  EXPECT_EQ(report["failed_rules"], Json::array({skipped}));
  ASSERT_EQ(report["findings"].size(), 1u);
  EXPECT_EQ(report["findings"][0]["resource_id"], "nat-0quiet000000001");
  EXPECT_NE(run.err.find("AWS-NGW-001: skipping nat-0throttled00001 in us-east-1: " + first_error),
            std::string::npos)
      << run.err;

  // The CSV holds the findings only, as before: a header and the one row.
  run = scan("AWS-NGW-001", {"--format", "csv"}, one_retry);
  // The CSV has no row for the failure, so the exit status and standard error are what tell its
  // reader that the scan was partial.
  EXPECT_EQ(run.status, 3) << run.err;
  const auto rows = tallymere::base::split(read_output(), '\n');
  ASSERT_EQ(rows.size(), 3u);  // header, one finding, and the empty text after the last break
  EXPECT_TRUE(rows[0].starts_with("finding_id,tenant_id,"));
  EXPECT_NE(rows[1].find(",nat-0quiet000000001,"), std::string::npos) << rows[1];

  run = scan("AWS-NGW-001", {"--format", "ndjson"}, one_retry);
  EXPECT_EQ(run.status, 3) << run.err;
  const auto lines = tallymere::base::split(read_output(), '\n');
  // Protects the index below: the sizes are unsigned, so subtracting 2 from a shorter list would
  // wrap around.
  ASSERT_GE(lines.size(), 2u);
  // The text ends with a line break, so the last element is empty and the summary is the one
  // before it. With one finding, the summary and the empty end, the size is 3 and the index 1.
  const Json summary = Json::parse(lines[lines.size() - 2]);
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["failed_rules"], Json::array({skipped}));
  EXPECT_EQ(summary["is_partial"], true);
}

// A price snapshot that cannot be read (here a number beyond the range of a double) costs a
// warning: the scan goes on and the rules price from their own fallbacks.
TEST_F(IdleScanTest, AnUnreadablePriceSnapshotIsAWarningAndTheScanGoesOn) {
  const std::string snapshot = (folder / "snapshot.json").string();
  // A double reaches about 1.8e308, so 1e999 is well-formed JSON text that the parser still
  // rejects as a number.
  std::ofstream(snapshot) << R"({"snapshot_date": "2025-06-01", "currency": "USD", "kinds": {
    "nat_gateway": {"per": "hour", "prices": {"us-east-1": {"_default": 1e999}}}}})";
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan("AWS-NGW-001", {}, {{"TALLYMERE_PRICE_SNAPSHOT", snapshot}});
  // Not 3: a missing price source does not make the scan partial, because no AWS read failed.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.err.find("Price snapshot unavailable, estimates stay empty: price snapshot " + snapshot +
                   ": not JSON: Invalid JSON text: number overflow parsing "
                   "'1e999'"),
      std::string::npos)
      << run.err;
  const Json report = envelope();
  ASSERT_FALSE(report["findings"].empty());
  // A number here shows that the rule found a price without the snapshot, although the warning
  // speaks of empty estimates.
  EXPECT_TRUE(report["findings"][0]["estimated_monthly_waste_usd"].is_number());
}

TEST_F(IdleScanTest, PricesOlderThanHalfAYearAtScanTimeAreNamedInOneWarning) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  const std::string bundled_path = TALLYMERE_BUILD_DIR "/data/price-snapshot.json";
  std::ifstream in(bundled_path);
  const Json bundled = Json::parse(in);
  // Read once, so the dates of the copies and the age of the bundled snapshot are measured from
  // the same moment.
  const auto now = tallymere::base::DateTime::now_utc();
  // The bundled snapshot with another date, `days` before today.
  const auto dated = [&](int days) {
    Json copy = bundled;
    // The first ten characters of an ISO date and time are the date: "2025-06-01T12:00:00" gives
    // "2025-06-01", the form the snapshot uses.
    copy["snapshot_date"] = (now - tallymere::base::days(days)).isoformat().substr(0, 10);
    // The number of days is part of the name, so the two copies exist side by side while the cases
    // run.
    const std::string path = (folder / ("prices-" + std::to_string(days) + ".json")).string();
    std::ofstream(path) << copy.dump();
    return std::make_pair(path, copy["snapshot_date"].get<std::string>());
  };
  const std::string bundled_date = bundled["snapshot_date"];
  // Worked out from today's date instead of being fixed, so the test keeps passing as the bundled
  // snapshot ages past the limit. The other two cases, at 200 and 10 days, lie far enough from 181
  // that a day's rounding cannot change them.
  const bool bundled_is_old =
      now - tallymere::base::DateTime::parse_iso(bundled_date) > tallymere::base::days(181);
  struct Case {
    const char* name;
    std::string snapshot, date;  // "" : the bundled one
    bool warned;
  };
  const auto [old_path, old_date] = dated(200);
  const auto [new_path, new_date] = dated(10);
  // The date is looked at only in cases that expect a warning, so the one of the 10-day copy is
  // carried along without being compared.
  const Case cases[] = {
      {"bundled", "", bundled_date, bundled_is_old},
      {"200 days old", old_path, old_date, true},
      {"10 days old", new_path, new_date, false},
  };
  for (const Case& c : cases) {
    const auto run = scan("AWS-NGW-001", {}, {{"TALLYMERE_PRICE_SNAPSHOT", c.snapshot}});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const auto lines = tallymere::base::split(run.err, '\n');
    // Counts lines rather than searching the text once, so a warning repeated for each region
    // would be noticed.
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return tallymere::base::contains(line, "The price snapshot ");
    });
    EXPECT_EQ(warnings, c.warned ? 1 : 0) << c.name << ": " << run.err;
    if (c.warned) {
      // The warning has to name the date of the snapshot in use and the variable that replaces it,
      // so that the user can act on it.
      EXPECT_TRUE(tallymere::base::contains(run.err, "is dated " + c.date)) << run.err;
      EXPECT_TRUE(tallymere::base::contains(run.err, "TALLYMERE_PRICE_SNAPSHOT")) << run.err;
    }
  }
}

// A finite price whose month is beyond what a number holds leaves that waste unknown: the
// report is still JSON, with the findings and a total of the amounts that are known.
TEST_F(IdleScanTest, APriceTooLargeToComputeLeavesTheWasteUnknown) {
  const std::string snapshot = (folder / "snapshot.json").string();
  // 1e308 still fits in a double, so the snapshot loads without complaint. Multiplied by the hours
  // of a month it passes the limit of about 1.8e308 and becomes infinite, so the failure shows up
  // in the computation and not in the parser.
  std::ofstream(snapshot) << R"({"snapshot_date": "2025-06-01", "currency": "USD", "kinds": {
    "nat_gateway": {"per": "hour", "prices": {"us-east-1": {"_default": 1e308}}}}})";
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan("AWS-NGW-001", {}, {{"TALLYMERE_PRICE_SNAPSHOT", snapshot}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("is too large to compute and is left unknown"), std::string::npos)
      << run.err;
  // Searched in the raw text before parsing, because JSON has no infinity and a parse error would
  // say less about the cause.
  EXPECT_EQ(read_output().find("Infinity"), std::string::npos) << read_output();
  const Json report = envelope();
  double known = 0.0;
  for (const Json& finding : report["findings"]) {
    const Json& waste = finding["estimated_monthly_waste_usd"];
    // The oversized price is set for us-east-1 alone, so null is required there. Other regions may
    // have an amount, and it goes into the sum if they do.
    if (finding["region"] == "us-east-1") {
      EXPECT_TRUE(waste.is_null()) << finding;
    }
    if (waste.is_number()) known += waste.get<double>();
  }
  // Adding one infinite amount would have spoiled the whole total; leaving the unknown ones out
  // keeps it a finite number.
  EXPECT_EQ(report["total_monthly_waste_usd"], tallymere::base::round_to(known, 2));
}

}  // namespace
