/*
 * Tests that tags are merged over pages for both services, and that a SageMaker read which fails
 * or goes in circles ends in an error instead of a partial result.
 */
#include "tallymere/rules/kit/tags.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules {
namespace {

using namespace testing;

class TagKitTest : public RuleTest {
 protected:
  // DynamoDB needs no model here, as dynamodb_tags calls its operation directly and follows the
  // tokens itself.
  TagKitTest() { model_paginators("sagemaker", {"list_tags"}); }
};

TEST_F(TagKitTest, TagsOnEveryPageCount) {
  // An owner tag on the second page of the answer still names the owner.
  const std::string arn = "arn:aws:sagemaker:us-east-1:111122223333:training-job/train";
  aws->on("sagemaker", "list_tags")
      .when({{"ResourceArn", arn}})
      .pages({{{"Tags", tag_list({{"Project", "vision"}})}},
              {{"Tags", tag_list({{"Owner", "ml-team"}})}}});
  const std::string table = "arn:aws:dynamodb:us-east-1:111122223333:table/t";
  // Owner is on both pages, so the result shows that the later value, data, replaces old.
  aws->on("dynamodb", "list_tags_of_resource")
      .when({{"ResourceArn", table}})
      .pages({{{"Tags", tag_list({{"Owner", "old"}})}},
              {{"Tags", tag_list({{"Owner", "data"}, {"Team", "core"}})}}});

  EXPECT_EQ(sagemaker_tags(*session.client("sagemaker", "us-east-1"), arn),
            Json({{"Project", "vision"}, {"Owner", "ml-team"}}));
  EXPECT_EQ(dynamodb_tags(*session.client("dynamodb", "us-east-1"), table),
            Json({{"Owner", "data"}, {"Team", "core"}}));
  // Index 1 is the second call, which must carry the token that came with the first page.
  EXPECT_EQ(aws->calls("sagemaker", "list_tags")[1].params["NextToken"], "page-1");
}

TEST_F(TagKitTest, AFailedOrCirclingTagReadLeaves) {
  // This answer gives the same token each time, so the second one repeats a token already sent.
  aws->on("sagemaker", "list_tags").returns({{"Tags", Json::array()}, {"NextToken", "again"}});
  EXPECT_THROW(sagemaker_tags(*session.client("sagemaker", "us-east-1"), "arn:x"), AwsError);
  aws->on("sagemaker", "list_tags").fails("AccessDeniedException", "no");
  EXPECT_THROW(sagemaker_tags(*session.client("sagemaker", "us-east-1"), "arn:x"), AwsError);
}

}  // namespace
}  // namespace tallymere::rules
