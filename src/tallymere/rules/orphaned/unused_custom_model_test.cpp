/*
 * Runs the Bedrock model rule against a scripted region and checks which models are reported, how
 * they are graded, what happens when a listing or read fails, and the exact proposal text. A test
 * describes models as Model rows; summaries() turns them into listing entries and at the same time
 * scripts the tags and metrics that belong to them. custom_models() installs those entries as the
 * custom listing, and scan() returns the findings by resource id. The last test also calls
 * generate_remediation with hand-made findings.
 */
#include "tallymere/rules/orphaned/unused_custom_model.h"

#include <set>

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// One model of the scripted region: its age, its daily invocation sums and its tags.
struct Model {
  // Serves as the last part of the ARN, as the metric dimension and, with "-name" added, as the
  // model's name.
  std::string id;
  // The default lies past 60 days, so a row with nothing but an id is graded HIGH.
  double age_days = 90;
  // Left empty, the metric returns no datapoints, which the rule counts as zero invocations.
  std::vector<double> daily_sums = {};
  Json tags = Json::object();
  Json fields = Json::object();  // replaces or adds summary fields; null removes one
};

class UnusedCustomBedrockModelTest : public RuleTest {
 protected:
  // An empty imported listing and an answer without tags are the defaults, so most tests need to
  // script custom models only.
  UnusedCustomBedrockModelTest() {
    model_paginators("bedrock", {"list_custom_models", "list_imported_models"});
    aws->on("bedrock", "list_imported_models").returns({{"modelSummaries", Json::array()}});
    aws->on("bedrock", "list_tags_for_resource").returns(Json::object());
  }

  // The last part of this ARN follows a slash, while a colon sits inside the model path, so
  // cutting at the last colon would give "0/" and the id instead of the id alone.
  static std::string arn(const std::string& id) {
    return "arn:aws:bedrock:us-east-1:111122223333:custom-model/base.model-v1:0/" + id;
  }

  // Besides returning the entries, this scripts the tag and metric answers of each row, so it has
  // to run before the scan even where a test places the entries in pages itself.
  Json summaries(const std::vector<Model>& models) {
    Json list = Json::array();
    for (const Model& m : models) {
      Json summary = {
          {"modelArn", arn(m.id)},
          {"modelName", m.id + "-name"},
          {"baseModelArn", "arn:aws:bedrock:us-east-1::foundation-model/base.model-v1:0"},
          {"creationTime", days_before_scan(m.age_days)}};
      // The patch comes after the standard fields, so a row can override any of them, and a null
      // drops the field from the summary.
      summary.merge_patch(m.fields);
      list.push_back(summary);
      Json tags = Json::array();
      for (const auto& [key, value] : m.tags.items())
        tags.push_back({{"key", key}, {"value", value}});
      // The answer is tied to the ARN built from the id, not to a modelArn replaced through
      // fields. A row with another ARN gets the fixture's general answer unless the test scripts
      // its own.
      aws->on("bedrock", "list_tags_for_resource")
          .when({{"resourceARN", arn(m.id)}})
          .returns({{"tags", tags}});
      // This too goes by the row's id, so a model that the rule ends up calling "unknown" needs a
      // metric of its own.
      metric("Invocations", dimension("ModelId", m.id), datapoints("Sum", m.daily_sums));
    }
    return list;
  }
  void custom_models(const std::vector<Model>& models) {
    aws->on("bedrock", "list_custom_models").returns({{"modelSummaries", summaries(models)}});
  }

  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "us-east-1", opts);
  }

  UnusedCustomBedrockModel rule;
};

// `tallymere plan` counts what a rule declares: every call the scan makes must be in it.
TEST_F(UnusedCustomBedrockModelTest, DeclaresEveryCallItMakes) {
  custom_models({{"idle"}});
  // One idle model of 90 days passes every gate and so triggers both listings, the tag read and
  // the metric read. Without a finding the check below could pass on fewer calls.
  ASSERT_EQ(scan(options()).size(), 1u);
  std::set<std::pair<std::string, std::string>> declared;
  for (const auto& call : rule.api_calls()) declared.emplace(call.service(), call.operation());
  // The check runs one way: a call that is made must be declared, but a declared call that is
  // never made goes unnoticed.
  for (const auto& call : aws->calls())
    EXPECT_TRUE(declared.contains({call.service, call.operation}))
        << call.service << "." << call.operation << " is not declared";
}

// All rows are scanned together, so each model has to be matched with its own metric. Rows without
// calls differ by age alone, and the rows of 90 days differ by their sums: 4 and 6 give ten and a
// LOW finding, 5 and 6 give eleven and none.
TEST_F(UnusedCustomBedrockModelTest, GradedByInvocationsAndAge) {
  struct Case {
    Model m;
    const char* confidence;  // nullptr: no finding
    // Left null, the age in the evidence is not compared for that row.
    Json age_days = nullptr;
  };
  const std::vector<Case> cases{
      {{"young", 29.9}, nullptr},
      {{"thirty", 30.0}, "MEDIUM", 30.0},
      {{"sixty", 60.0}, "MEDIUM", 60.0},
      {{"just-past-sixty", 60.04}, "HIGH", 60.0},  // graded on the unrounded age
      {{"ten-calls", 90, {4, 6}}, "LOW"},
      {{"eleven-calls", 90, {5, 6}}, nullptr},
      {{"fractions", 90, {0.4, 0.4}}, "HIGH"},  // 0.8 calls count as none
  };
  std::vector<Model> models;
  for (const Case& c : cases) models.push_back(c.m);
  custom_models(models);
  auto found = scan(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.id);
    // The map holds one finding per id, so the count is 1 or 0, and a reported model that should
    // have been dropped fails here.
    ASSERT_EQ(found.count(c.m.id), c.confidence ? 1u : 0u);
    if (!c.confidence) continue;
    EXPECT_EQ(found.at(c.m.id)->confidence.value(), c.confidence);
    if (!c.age_days.is_null()) {
      EXPECT_EQ(found.at(c.m.id)->evidence["age_days"], c.age_days);
    }
  }
  // A model younger than the window costs no tag or metric read.
  EXPECT_EQ(metric_reads("Invocations"), cases.size() - 1);

  // This model has exactly the highest count that is still reported.
  const core::Finding& f = *found.at("ten-calls");
  // The dump fixes the key order and the number forms. 2025-10-24T10:30 is the scan time,
  // 2026-01-22T10:30, less 90 days.
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"model_arn":"arn:aws:bedrock:us-east-1:111122223333:custom-model/base.model-v1:0/ten-calls",)"
      R"("model_id":"ten-calls","model_name":"ten-calls-name","model_kind":"custom",)"
      R"("base_model_arn":"arn:aws:bedrock:us-east-1::foundation-model/base.model-v1:0",)"
      R"("creation_time":"2025-10-24T10:30:00+00:00","age_days":90.0,)"
      R"("invocations_last_30d":10,"lookback_days":30,)"
      R"("impact_scope_reason":"Custom models represent sunk training cost — the fine-tuning )"
      R"(job that produced them cannot be replayed without the original training data. )"
      R"(Deletion is irreversible. Verify the original training artefacts (JSONL files, )"
      R"(evaluation data) are archived and no downstream application references this model )"
      R"(before deleting.","cost_estimate_quality":"rough"})");
  EXPECT_EQ(f.account_id, "unknown");  // the rule takes the account from the options
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.pricing_basis, "bedrock-custom-model-storage");
  // The rule names a pricing basis but gives no amount, so both money fields stay unset.
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
  // The account is not looked up through STS when the options lack it.
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 0u);
  // The first read belongs to "thirty", as "young" was dropped before its metric.
  const Json read = aws->calls("cloudwatch", "get_metric_statistics")[0].params;
  EXPECT_EQ(read["Namespace"], "AWS/Bedrock");
  EXPECT_EQ(read["Period"], 86400);
  EXPECT_EQ(read["Statistics"], Json({"Sum"}));
  // The window starts 30 days before the scan time, 2026-01-22T10:30.
  EXPECT_EQ(read["StartTime"], "2025-12-23T10:30:00+00:00");

  core::ScanOptions with_account = options();
  with_account.account_id = kAccount;
  EXPECT_EQ(scan(with_account).at("thirty")->account_id, kAccount);
}

// The second page of each list has to be read for the expected models to appear, and the imported
// list starts with an empty page that must not end the paging.
TEST_F(UnusedCustomBedrockModelTest, EveryPageOfBothListsWithTheirKinds) {
  aws->on("bedrock", "list_custom_models")
      .pages({{{"modelSummaries", summaries({{"first-page"}})}},
              {{"modelSummaries", summaries({{"second-page"}})}}});
  // Removing modelName makes the rule fall back to importedModelName, checked below as "llama-ft".
  Json imported = summaries(
      {{"imported-one", 90, {}, {}, {{"modelName", nullptr}, {"importedModelName", "llama-ft"}}}});
  aws->on("bedrock", "list_imported_models")
      .pages({{{"modelSummaries", Json::array()}}, {{"modelSummaries", imported}}});
  // The rule is called directly because the map that scan() returns would lose the order in which
  // findings are made.
  const core::FindingList findings = rule.scan(session, "us-east-1", "acme", options());
  std::vector<std::string> order;
  for (const auto& f : findings) order.push_back(f->resource_id);
  EXPECT_EQ(order, (std::vector<std::string>{"first-page", "second-page", "imported-one"}));
  EXPECT_EQ(findings[2]->evidence["model_kind"], "imported");
  EXPECT_EQ(findings[2]->evidence["model_name"], "llama-ft");
  // The kind recorded at listing time has to reach the script, since the two kinds need different
  // delete commands.
  EXPECT_NE(findings[2]->remediation->cli_script->find("aws bedrock delete-imported-model \\\n"),
            std::string::npos);
  // The second request must carry the token of the first page; a repeated first request would have
  // none.
  EXPECT_EQ(aws->calls("bedrock", "list_custom_models")[1].params["nextToken"], "page-1");
}

// Separates a region without Bedrock, which quietly gives nothing, from a failure such as denied
// access, which must not look like an empty region.
TEST_F(UnusedCustomBedrockModelTest, WhereBedrockIsNotOfferedNothingIsReported) {
  // Unavailability shows itself in two ways: the endpoint cannot be reached, or the service
  // answers that the operation is not available.
  for (AwsError error :
       {AwsError("EndpointConnectionError", "", "Could not connect", "ListCustomModels"),
        fake::service_error("list_custom_models", "ValidationException",
                            "The operation is not available in this region")}) {
    SCOPED_TRACE(error.what());
    aws->on("bedrock", "list_custom_models").raises(error);
    aws->on("bedrock", "list_imported_models").raises(error);
    EXPECT_TRUE(scan(options()).empty());
    // An empty search text matches any message, so this rules out warnings of every wording.
    EXPECT_FALSE(log.contains(base::Level::warning, ""));
  }
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 0u);
  EXPECT_EQ(aws->count("cloudwatch", "get_metric_statistics"), 0u);

  // Imported models not offered: the custom ones are still judged.
  custom_models({{"tuned"}});
  // The imported listing still raises the last error of the loop, and each listing is judged
  // separately, so the custom model is found.
  EXPECT_EQ(scan(options()).size(), 1u);

  // Any other listing failure fails the rule in the region.
  aws->on("bedrock", "list_custom_models")
      .fails("AccessDeniedException",
             "User is not authorized to perform: bedrock:ListCustomModels");
  EXPECT_THROW(scan(options()), AwsError);

  // The denied listing is still scripted, but the client fails first and the listing is not
  // reached. The result is therefore empty and not an exception, this time with a warning.
  aws->fail_client("bedrock", AwsError("UnknownServiceError", "", "no such service", ""));
  EXPECT_TRUE(scan(options()).empty());
  EXPECT_TRUE(
      warned("AWS-BEDROCK-003: Bedrock client not available in us-east-1 (UnknownServiceError)"));
}

TEST_F(UnusedCustomBedrockModelTest, IdentifiersTimesTagsAndFailedReads) {
  // Each row varies one thing: how the model is identified, how its time is written, which tags it
  // has, or which read fails. The failures of the last three rows are scripted below.
  custom_models({
      {"nested", 90, {}, {}, {{"modelArn", "arn:aws:bedrock:x:1:custom-model/a/b/nested"}}},
      {"by-id", 90, {}, {}, {{"modelArn", nullptr}, {"modelId", "by-id"}}},
      {"anonymous", 90, {}, {}, {{"modelArn", nullptr}}},
      {"zulu", 0, {}, {}, {{"creationTime", "2025-10-01T00:00:00Z"}}},
      {"naive", 0, {}, {}, {{"creationTime", "2025-10-01T00:00:00"}}},
      {"no-time", 0, {}, {}, {{"creationTime", nullptr}}},
      {"bad-time", 0, {}, {}, {{"creationTime", "last autumn"}}},
      {"owned", 90, {}, {{"Owner", ""}}},
      {"costed", 90, {}, {{"cost-centre", "42"}}},
      {"exempt", 90, {}, {{"tallymere:exempt", "2026-06-01"}}},
      {"tags-denied"},
      {"bad-tag"},
      {"metric-denied"},
  });
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", arn("tags-denied")}})
      .fails("AccessDeniedException", "denied");
  // A tag with a key but no value makes the whole tag read fail; it is not taken as a tag with
  // empty text.
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", arn("bad-tag")}})
      .returns(Json::parse(R"({"tags": [{"key": "Owner"}]})"));
  metric_fails("Invocations", dimension("ModelId", "metric-denied"));
  // The last two summaries have no ARN: their tags are asked for under an empty one.
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", "by-id"}})
      .returns(Json::object());
  aws->on("bedrock", "list_tags_for_resource").when({{"resourceARN", ""}}).returns(Json::object());
  // The "anonymous" row has neither ARN nor id, so the rule reads its metric as "unknown" and not
  // under the row's own name.
  metric("Invocations", dimension("ModelId", "unknown"), Json::array());

  auto found = scan(options());
  EXPECT_TRUE(found.count("nested"));
  EXPECT_TRUE(found.count("by-id"));
  EXPECT_EQ(found.at("unknown")->evidence["model_arn"], "");
  EXPECT_EQ(found.at("zulu")->evidence["creation_time"], "2025-10-01T00:00:00+00:00");
  // A time without an offset must give the same result as the one marked "Z" above.
  EXPECT_EQ(found.at("naive")->evidence["creation_time"], "2025-10-01T00:00:00+00:00");
  // The Owner tag is empty here, so its key alone decides that the model is owned.
  EXPECT_EQ(found.at("owned")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("costed")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("by-id")->ownership_signal, core::OwnershipSignal::UNOWNED);
  for (const char* absent :
       {"no-time", "bad-time", "exempt", "tags-denied", "bad-tag", "metric-denied"})
    EXPECT_FALSE(found.count(absent)) << absent;
  // A summary without a creation time is the listing's own answer: passed over quietly.
  EXPECT_TRUE(
      log.contains(base::Level::debug, "AWS-BEDROCK-003: unknown creationTime for no-time"));
  EXPECT_TRUE(
      log.contains(base::Level::debug, "AWS-BEDROCK-003: unknown creationTime for bad-time"));
  // A failed read is no answer: the model is passed over with a warning.
  for (const char* name : {"tags-denied", "bad-tag", "metric-denied"})
    EXPECT_TRUE(warned(std::string("AWS-BEDROCK-003: skipping ") + arn(name) + " in us-east-1: "))
        << name;
  // Of 13 rows, two have no usable time, one is exempt and two fail on their tags, all before the
  // metric. That leaves 8, among them the one whose metric read itself fails.
  EXPECT_EQ(metric_reads("Invocations"), 8u);  // none for the exempt model
}

// Provides a finding without running a scan, so a test can leave out evidence keys or give them
// values that the scan would not produce.
core::Finding finding_for(const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = "tuned-7",
                       .rule_id = "AWS-BEDROCK-003",
                       .evidence = evidence,
                       .finding_id = "f-0103"};
}

TEST_F(UnusedCustomBedrockModelTest, TheAttachedProposalIsStampedAndDeletesOnlyAfterDelete) {
  // 61.25 days lie exactly between 61.2 and 61.3, and the tie goes to the even digit, hence "61.2"
  // in the texts below.
  custom_models({{"tuned-7", 61.25}});
  auto found = scan(options());
  const core::Remediation& attached = *found.at("tuned-7")->remediation;
  // The stamped header has to come after the "#!/bin/bash" line, because a shebang works only as
  // the first line of a script.
  EXPECT_EQ(*attached.cli_script,
            "#!/bin/bash\n" + core::PROPOSAL_HEADER_BASH +
                "# TallyMere — AWS-BEDROCK-003: Delete custom Bedrock model\n"
                "# Model: tuned-7-name (tuned-7)\n"
                "# Age: 61.2 days | Invocations (30d): 0\n"
                "#\n"
                "# WARNING: Deletion is effectively irreversible. The fine-tuning job\n"
                "# that produced this model cannot be replayed without the original\n"
                "# training data. Re-creating the model requires re-training and\n"
                "# re-validating from scratch. Confirm evaluation artefacts,\n"
                "# training JSONL, and downstream application references before\n"
                "# proceeding.\n"
                "set -euo pipefail\n"
                "\n"
                "MODEL_ID=\"tuned-7\"\n"
                "REGION=\"us-east-1\"\n"
                "\n"
                "read -p \"Delete custom model $MODEL_ID (IRREVERSIBLE)? Type DELETE: \" CONFIRM\n"
                "if [ \"$CONFIRM\" != \"DELETE\" ]; then echo \"Aborted.\"; exit 0; fi\n"
                "\n"
                "aws bedrock delete-custom-model \\\n"
                "    --model-identifier \"$MODEL_ID\" --region \"$REGION\"\n"
                "echo \"Deleted custom model $MODEL_ID.\"\n");
  EXPECT_EQ(*attached.openops,
            "# Unused Bedrock custom model\n"
            "# Model: tuned-7-name (tuned-7)\n"
            "# Age: 61.2 days, Invocations (30d): 0\n"
            "# Action: Archive training artefacts, then delete.\n");
  EXPECT_EQ(attached.terraform, std::nullopt);
  EXPECT_FALSE(attached.reversible);
  EXPECT_FALSE(attached.safe_to_automate);
  EXPECT_EQ(attached.preconditions.size(), 5u);
  // Stamping an already stamped proposal must change nothing, or a second pass would double the
  // header.
  EXPECT_EQ(rule.stamp_proposal_headers(attached), attached);

  // Evidence without the model's keys: an unknown custom model of age 0 and no invocations.
  auto fix = rule.generate_remediation(finding_for(Json::object()));
  EXPECT_NE(
      fix.cli_script->find("# Model: unknown (tuned-7)\n# Age: 0 days | Invocations (30d): 0\n"),
      std::string::npos);
  EXPECT_NE(fix.cli_script->find("delete-custom-model"), std::string::npos);
  // Characters outside the sanitiser's set leave the comments; a number that is none shows "?".
  fix = rule.generate_remediation(finding_for(
      {{"model_name", "tuned\n# rm -rf /"}, {"model_kind", "imported"}, {"age_days", "x"}}));
  // The line break and the "#" are gone, so the name stays on one comment line. The result is
  // still a full script, because a cleaned name does not turn it into advice.
  EXPECT_NE(fix.cli_script->find("# Model: tuned rm -rf / (tuned-7)\n# Age: ? days"),
            std::string::npos);
  EXPECT_NE(fix.cli_script->find("delete-imported-model"), std::string::npos);

  core::Finding altered = finding_for(Json::object());
  // The id goes into the command itself, so unlike the name above, a character that has to be
  // removed here withholds the script.
  altered.resource_id = "tuned;7";
  fix = rule.generate_remediation(altered);
  EXPECT_EQ(fix.cli_script->rfind("# Manual handling needed for AWS-BEDROCK-003 finding f-0103", 0),
            0u);
  EXPECT_EQ(fix.terraform, std::nullopt);
}

}  // namespace
}  // namespace tallymere::rules::orphaned
