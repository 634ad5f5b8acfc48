/*
 * Tests the Bedrock model version rule against a fake AWS account and a small price list written
 * for the purpose. The fixture builds throughput summaries, sets the answers of the three Bedrock
 * calls and returns the findings by identifier. The tests then follow a scan from the outside in:
 * which newer versions count, which throughputs are judged, how prices set the confidence, how
 * tags matter, what happens when a call fails, and what the finished finding says. The price
 * snapshot outlives a single test, so the fixture resets it before and after each one.
 */
#include "tallymere/rules/modernization/superseded_model_pt.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::modernization {
namespace {

using namespace testing;

// Two families: the Sonnet models run from oldest to newest in this order, and so do the two Haiku
// models. The tests that use the catalogue rely on it holding them in the same sequence.
const std::string kSonnet3 = "anthropic.claude-3-sonnet-20240229-v1:0";
const std::string kSonnet35 = "anthropic.claude-3-5-sonnet-20240620-v1:0";
const std::string kSonnet35v2 = "anthropic.claude-3-5-sonnet-20241022-v2:0";
const std::string kHaiku3 = "anthropic.claude-3-haiku-20240307-v1:0";
const std::string kHaiku35 = "anthropic.claude-3-5-haiku-20241022-v1:0";

// The part after the last slash becomes the throughput's identifier, and that is the key the tests
// look findings up by.
std::string pt_arn(const std::string& name) {
  return "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/" + name;
}
std::string model_arn(const std::string& model) {
  return "arn:aws:bedrock:us-east-1::foundation-model/" + model;
}

class SupersededBedrockModelPTTest : public RuleTest {
 protected:
  // The reset has to follow the write: the next scan then loads this price list and not a snapshot
  // kept from an earlier test.
  SupersededBedrockModelPTTest() {
    Json prices = test_price_list();
    // The prices are chosen so that the newer model can be cheaper (Sonnet for six months, 30
    // against 35), equal (Sonnet without commitment, 70 and 70) or dearer (Haiku, 50 against 40).
    // No OneMonth price and no second region exist, which gives the cases without a price.
    prices["bedrock_provisioned_throughput"] = Json::parse(R"({
      "snapshot_date": "2025-06-01", "per": "hour", "prices": {"us-east-1": {
        ")" + kSonnet3 + R"(": {"NoCommitment": 70.0, "SixMonths": 35.0},
        ")" + kSonnet35 + R"(": {"NoCommitment": 70.0, "SixMonths": 30.0},
        ")" + kSonnet35v2 + R"(": {"NoCommitment": 60.0},
        ")" + kHaiku3 + R"(": {"NoCommitment": 40.0},
        ")" + kHaiku35 + R"(": {"NoCommitment": 50.0}}}})");
    price_file.write(prices);
    superseded_model_pt::_snapshot.reset();
  }
  // Keeps these prices from reaching tests that run later in the same process.
  ~SupersededBedrockModelPTTest() override { superseded_model_pt::_snapshot.reset(); }

  // An in-service throughput of one model unit without commitment on the model, untagged;
  // `fields` replaces or adds summary fields.
  static Json pt(const std::string& name, const std::string& model,
                 const Json& fields = Json::object()) {
    Json summary = {{"provisionedModelName", name},
                    {"provisionedModelArn", pt_arn(name)},
                    {"modelArn", model_arn(model)},
                    {"foundationModelArn", model_arn(model)},
                    {"modelUnits", 1},
                    {"desiredModelUnits", 1},
                    {"status", "InService"}};
    // A merge patch removes a key whose new value is null, so passing `nullptr` tests a field that
    // is absent, not one that holds null.
    summary.merge_patch(fields);
    return summary;
  }
  // Sets a complete, working account in which no throughput has tags. Tests that need a failure or
  // special tags call this first and then override the one answer.
  void account(const Json& throughputs, const std::vector<std::string>& region_models) {
    aws->on("bedrock", "list_provisioned_model_throughputs")
        .returns({{"provisionedModelSummaries", throughputs}});
    probe(region_models);
    aws->on("bedrock", "list_tags_for_resource").returns({{"tags", Json::array()}});
  }
  void probe(const std::vector<std::string>& models) {
    Json summaries = Json::array();
    for (const auto& model : models) summaries.push_back({{"modelId", model}});
    aws->on("bedrock", "list_foundation_models").returns({{"modelSummaries", summaries}});
  }
  // Bedrock names the tag fields `key` and `value` in lower case, unlike EC2. The answer is tied
  // to one ARN, so the other throughputs stay untagged.
  void tags_of(const std::string& name, const Json& tags) {
    Json list = Json::array();
    for (const auto& [key, value] : tags.items()) list.push_back({{"key", key}, {"value", value}});
    aws->on("bedrock", "list_tags_for_resource")
        .when({{"resourceARN", pt_arn(name)}})
        .returns({{"tags", list}});
  }
  // Scans us-east-1, the one region with prices. Errors that leave the rule pass through, so
  // callers can test for them.
  std::map<std::string, core::FindingPtr> scan(bool with_checker = true) {
    core::ScanOptions opts = options(with_checker);
    opts.account_id = kAccount;
    return scan_by_id(rule, "us-east-1", opts);
  }

  SupersededBedrockModelPT rule;
};

TEST_F(SupersededBedrockModelPTTest, NewerVersionsThatTheRegionOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> region_models;
    std::vector<std::string> newer;  // empty: no finding
    bool probe_succeeded = true;
  };
  // The scanned throughput runs on Sonnet 3 in each case. Listed models that are older, of another
  // family or the same model are ignored, and the current model need not be listed itself, as the
  // second case shows. In the third case the listing is not empty, so the catalogue is not used
  // although it knows newer versions.
  const std::vector<Case> cases{
      {"one newer listed", {kSonnet35, kHaiku3, kSonnet3}, {kSonnet35}},
      {"both newer listed", {kSonnet35v2, kSonnet35}, {kSonnet35v2, kSonnet35}},
      {"none newer listed", {kSonnet3, kHaiku35}, {}},
      // A probe that lists nothing leaves the catalogue to answer.
      {"nothing listed", {}, {kSonnet35v2, kSonnet35}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account(Json::array({pt("chat", kSonnet3)}), c.region_models);
    auto found = scan();
    // A case without newer versions must give no finding at all, not one with an empty list.
    ASSERT_EQ(found.size(), c.newer.empty() ? 0u : 1u);
    if (c.newer.empty()) continue;
    const Json& e = found.at("chat")->evidence;
    EXPECT_EQ(e["newer_versions_available"], Json(c.newer));
    EXPECT_EQ(e["recommended_version"], c.newer.front());
    EXPECT_EQ(e["foundation_models_probe_succeeded"], c.probe_succeeded);
  }
  // The catalogue also answers for a second family, and the advice stays inside it: Haiku is
  // pointed to Haiku.
  account(Json::array({pt("fast", kHaiku3)}), {});
  EXPECT_EQ(scan().at("fast")->evidence["recommended_version"], kHaiku35);
}

TEST_F(SupersededBedrockModelPTTest, AFailedModelListingLeavesTheRegionUnjudged) {
  // A newer model is set up first, so without the failure on the next line there would be a
  // finding; the empty result is due to the failure alone.
  account(Json::array({pt("chat", kSonnet3)}), {kSonnet35});
  aws->on("bedrock", "list_foundation_models").fails("AccessDeniedException", "no models");
  EXPECT_TRUE(scan().empty());
  // One warning covers the region, however many throughputs it has.
  EXPECT_EQ(log.at(base::Level::warning).size(), 1u);
  EXPECT_TRUE(
      warned("AWS-BEDROCK-002: skipping the provisioned throughputs in us-east-1: An error "
             "occurred (AccessDeniedException) when calling the ListFoundationModels"));
  EXPECT_EQ(aws->count("bedrock", "list_tags_for_resource"), 0u);
}

TEST_F(SupersededBedrockModelPTTest, WhichThroughputsAreJudged) {
  // Of nine throughputs four are reported. `creating` is not in service, `newest` has nothing
  // above it, and `custom` and `no-model` lead to no known family; these four are dropped
  // silently, while `bad-units` is skipped with a warning. The rest cover the fallbacks: an empty
  // modelArn gives way to foundationModelArn, and with both absent modelId is used. Units of 0
  // give way to the desired 2, and with neither present they count as 0.
  account(
      Json::array({
          pt("creating", kSonnet3, {{"status", "Creating"}}),
          pt("newest", kSonnet35v2),
          pt("custom", "x", {{"modelArn", pt_arn("custom-model/abc")}}),
          pt("no-model", "x", {{"modelArn", ""}, {"foundationModelArn", nullptr}}),
          pt("foundation-arn", "x", {{"modelArn", ""}, {"foundationModelArn", model_arn(kHaiku3)}}),
          pt("model-id", "x",
             {{"modelArn", nullptr}, {"foundationModelArn", nullptr}, {"modelId", kHaiku3}}),
          pt("desired-units", kHaiku3, {{"modelUnits", 0}, {"desiredModelUnits", 2}}),
          pt("no-units", kHaiku3, {{"modelUnits", nullptr}, {"desiredModelUnits", nullptr}}),
          pt("bad-units", kHaiku3, {{"modelUnits", "two"}}),
      }),
      {kHaiku35, kSonnet35v2});
  auto found = scan();
  // Comparing the whole map checks which throughputs were reported together with their units.
  std::map<std::string, Json> units;
  for (const auto& [id, f] : found) units[id] = f->evidence["model_units"];
  EXPECT_EQ(units,
            (std::map<std::string, Json>{
                {"foundation-arn", 1}, {"model-id", 1}, {"desired-units", 2}, {"no-units", 0}}));
  EXPECT_EQ(found.at("foundation-arn")->evidence["model_id"], kHaiku3);
  // The units are read before the tags, so this entry fails without a tag request and is not part
  // of the four counted below.
  EXPECT_TRUE(warned("AWS-BEDROCK-002: skipping " + pt_arn("bad-units") + " in us-east-1: "));
  // Tags are read only for throughputs with a newer version.
  EXPECT_EQ(aws->count("bedrock", "list_tags_for_resource"), 4u);
}

TEST_F(SupersededBedrockModelPTTest, ACheaperNewerModelGivesMediumConfidence) {
  struct Case {
    std::string name, model, commitment;
    Json current, recommended;
    bool cheaper;
  };
  // The expected values follow from the price list: 30 is below 35, 70 equals 70 and does not
  // count as cheaper, 50 is above 40, and OneMonth has no price for either model.
  const std::vector<Case> cases{
      {"lower", kSonnet3, "SixMonths", 35.0, 30.0, true},
      {"equal", kSonnet3, "NoCommitment", 70.0, 70.0, false},
      {"higher", kHaiku3, "NoCommitment", 40.0, 50.0, false},
      {"unpriced-term", kSonnet3, "OneMonth", nullptr, nullptr, false},
  };
  Json throughputs = Json::array();
  for (const Case& c : cases)
    throughputs.push_back(pt(c.name, c.model, {{"commitmentDuration", c.commitment}}));
  // The newest Sonnet is left out of the region on purpose. It costs 60 without commitment, so
  // recommending it would make the "equal" case a cheaper one.
  account(throughputs, {kSonnet35, kHaiku35});
  auto found = scan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Finding& f = *found.at(c.name);
    EXPECT_EQ(f.evidence["current_hourly_price_usd"], c.current);
    EXPECT_EQ(f.evidence["recommended_hourly_price_usd"], c.recommended);
    EXPECT_EQ(f.evidence["cheaper_available"], c.cheaper);
    // Every case still gives a finding; the price changes just the confidence.
    EXPECT_EQ(f.confidence.value(), c.cheaper ? "MEDIUM" : "LOW");
  }
  // Outside the priced regions nothing is cheaper.
  auto elsewhere = rule.scan(session, "ap-south-1", "acme", options());
  // The fake account answers alike for this region, so all four throughputs are found again, but
  // none has a price there.
  ASSERT_EQ(elsewhere.size(), cases.size());
  for (const auto& f : elsewhere) EXPECT_EQ(f->confidence.value(), "LOW");
}

TEST_F(SupersededBedrockModelPTTest, OwnersExemptionsAndFailedTagReads) {
  account(Json::array({pt("empty-owner", kSonnet3), pt("cost-centre", kSonnet3),
                       pt("creator", kSonnet3), pt("exempt", kSonnet3), pt("parked", kSonnet3),
                       pt("tags-denied", kSonnet3)}),
          {kSonnet35});
  // An owner key counts even with an empty value, and `cost-centre` is such a key while
  // `CreatedBy` is not.
  tags_of("empty-owner", {{"Owner", ""}});
  tags_of("cost-centre", {{"cost-centre", "42"}});
  tags_of("creator", {{"CreatedBy", "ci"}});
  tags_of("exempt", {{"tallymere:exempt", "2099-01-01"}});
  tags_of("parked", {{"tallymere:parked", "true"}});
  // With unreadable tags an exemption cannot be ruled out, so the throughput is skipped with a
  // warning and not reported; the others are still judged.
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", pt_arn("tags-denied")}})
      .fails("AccessDeniedException", "no tags");

  auto found = scan();
  const auto OWNED = core::OwnershipSignal::OWNED;
  const auto UNOWNED = core::OwnershipSignal::UNOWNED;
  EXPECT_EQ(found.at("empty-owner")->ownership_signal, OWNED);
  EXPECT_EQ(found.at("cost-centre")->ownership_signal, OWNED);
  EXPECT_EQ(found.at("creator")->ownership_signal, UNOWNED);
  EXPECT_EQ(found.at("parked")->ownership_signal, UNOWNED);  // no parked test for this rule
  EXPECT_EQ(found.count("exempt"), 0u);
  EXPECT_EQ(found.count("tags-denied"), 0u);
  EXPECT_TRUE(warned("AWS-BEDROCK-002: skipping " + pt_arn("tags-denied") + " in us-east-1: "));
  // The exemption tag works through the checker in the options. Without one the same throughput is
  // reported.
  EXPECT_EQ(scan(/*with_checker=*/false).count("exempt"), 1u);
}

TEST_F(SupersededBedrockModelPTTest, RegionsWithoutBedrockAndRefusedListings) {
  // Here the client itself cannot be created, which gives a warning and no findings.
  aws->fail_client("bedrock", AwsError("UnknownServiceError", "", "no bedrock", ""));
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(
      warned("AWS-BEDROCK-002: Bedrock client not available in us-east-1 "
             "(UnknownServiceError)"));

  // The failed client belongs to the old fake account, so the next steps need a new one, and a new
  // session because the old session still refers to the former.
  aws = std::make_shared<fake::FakeAws>();
  session = providers::aws::SafeSession(aws);
  aws->on("bedrock", "list_provisioned_model_throughputs")
      .raises(AwsError("EndpointConnectionError", "", "Could not connect", "List"));
  // Removes the warning of the first step, since this one has to show that an unreachable endpoint
  // is logged at debug level and gives no warning.
  log.clear();
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(log.contains(base::Level::debug,
                           "AWS-BEDROCK-002: Skipping us-east-1: Bedrock "
                           "unavailable"));
  EXPECT_TRUE(log.at(base::Level::warning).empty());

  // An answer without the summaries field counts as an empty list. The scan then ends before it
  // asks for the region's models, hence the count of 0.
  aws->on("bedrock", "list_provisioned_model_throughputs").returns(Json::object());
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(aws->count("bedrock", "list_foundation_models"), 0u);

  // Denied access does not mean that Bedrock is missing from the region, so the error must reach
  // the caller and not pass for an empty region.
  aws->on("bedrock", "list_provisioned_model_throughputs").fails("AccessDeniedException");
  EXPECT_THROW(scan(), AwsError);
}

TEST_F(SupersededBedrockModelPTTest, TheFindingAndItsAdvice) {
  account(
      Json::array({pt("chat", kSonnet3, {{"commitmentDuration", "SixMonths"}, {"modelUnits", 2}})}),
      {kSonnet35});
  const auto found = scan();
  const core::Finding& f = *found.at("chat");
  EXPECT_EQ(f.account_id, kAccount);
  EXPECT_EQ(f.resource_type, "bedrock:provisioned-throughput");
  // The waste is left unset, not 0: the rule gives hourly prices but claims no saving.
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.pricing_basis, "bedrock-pt-snapshot");
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.scanned_at, "2026-01-22T10:30:00+00:00");
  // The dump fixes the key order too. The throughput has two model units, yet the prices stay at
  // 35 and 30, so they are per unit and not multiplied.
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"provisioned_model_arn":")" + pt_arn("chat") +
          R"(","provisioned_model_id":"chat","model_id":")" + kSonnet3 +
          R"(","family":"claude-sonnet","commitment_duration":"SixMonths","model_units":2,)"
          R"("newer_versions_available":[")" +
          kSonnet35 + R"("],"recommended_version":")" + kSonnet35 +
          R"(","current_hourly_price_usd":35.0,"recommended_hourly_price_usd":30.0,)"
          R"("cheaper_available":true,"foundation_models_probe_succeeded":true,)"
          R"("lookback_days":0,"impact_scope_reason":"Switching to a newer model version )"
          R"(is a behavioural change: output characteristics, prompt compatibility, and )"
          R"(evaluation metrics must be re-validated before cutover. A parallel PT )"
          R"(reservation is typically maintained during the validation window. No )"
          R"(customer data is destroyed by this advisory.","cost_estimate_quality":"rough"})");

  const core::Remediation expected{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops =
          "# Bedrock Model Version Advisory\n"
          "# PT: chat\n"
          "# Current model: " +
          kSonnet3 +
          " (family: claude-sonnet)\n"
          "# Recommended:   " +
          kSonnet35 +
          "\n"
          "# Actions to evaluate:\n"
          "#   1. Run regression tests against the newer model version\n"
          "#   2. Compare prompt compatibility and output quality\n"
          "#   3. Confirm MU pricing for the newer version in your region\n"
          "#   4. Plan a parallel PT reservation during cutover\n"
          "#   5. Only after validation, let the current PT lapse at term end\n",
      .preconditions = {"Run evaluation benchmarks against the newer model version",
                        "Compare MU pricing at the same commitment duration",
                        "Plan parallel PT reservation during cutover validation",
                        "Budget approval for potential overlapping commitments"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "No execution risk — advisory only. Model swap itself is a behavioural "
          "change requiring regression testing.",
  };
  // This compares the advice stored by the scan, after `stamp_proposal_headers` has run, so it
  // also shows that the advisory text gains no extra header.
  EXPECT_EQ(f.remediation, expected);
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::HIGH);

  // Restored values are only data in the text; the identifier falls back to the resource.
  core::Finding restored;
  // Without the line break being removed, `$(reboot)` would start a line of its own outside the
  // comment. The characters `$`, `(`, `)` and the backquotes go as well, which leaves `ptreboot`
  // and `mx`. The evidence has no identifier, family or recommended version, so the first comes
  // from the resource id and the others read `unknown`.
  restored.resource_id = "pt\n$(reboot)";
  restored.evidence = {{"model_id", "m`x`"}};
  const std::string text = rule.generate_remediation(restored).openops.value();
  EXPECT_NE(text.find("# PT: ptreboot\n# Current model: mx (family: unknown)\n"
                      "# Recommended:   unknown\n"),
            std::string::npos);
}

TEST_F(SupersededBedrockModelPTTest, AThroughputArnWithoutAnIdentifierNamesTheFinding) {
  Json summary = pt("x", kSonnet3);
  // The ARN ends in a slash, so no identifier follows it. The finding is then named by the whole
  // ARN, while the evidence keeps the empty identifier as it was read.
  summary["provisionedModelArn"] = "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/";
  account(Json::array({summary}), {kSonnet35});
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/");
  EXPECT_EQ(found.begin()->second->evidence["provisioned_model_id"], "");
}

}  // namespace
}  // namespace tallymere::rules::modernization
