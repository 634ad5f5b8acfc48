/*
 * Checks endpoint resolution, the order of overrides, the refusal of bad regions and URLs, and S3
 * bucket addressing. Most tests are tables whose rows run through one loop, with the row's name or
 * input added to the failure message. Service descriptions mostly come from info(), which reads
 * the loaded service models, so a wrong prefix or service id in a model shows up here as well.
 */
#include "tallymere/providers/aws/wire/endpoints.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/providers/aws/wire/model.h"
#include "tallymere/providers/aws/wire/wire_testing.h"

namespace tallymere::providers::aws::wire {
namespace {

// Takes the four names from the service's model. The braces fill ServiceEndpointInfo by position,
// and since all four are strings, a change in the order of its fields would still compile and mix
// them up. A client name without a model makes service_model throw, so a typing error in a table
// fails the test.
ServiceEndpointInfo info(const std::string& client) {
  const ServiceModel& model = service_model(client);
  return {model.client_name(), model.service_id(), model.endpoint_prefix(), model.signing_name()};
}

TEST(Endpoints, AwsEndpointsByPartitionAndService) {
  testing::ScopedAwsEnv env;
  struct Case {
    std::string client, region, url, signing_region;
  };
  // Several rows use services whose endpoint prefix differs from the client name, such as
  // cloudwatch with "monitoring", so building the host from the client name would fail. The last
  // rows check that the host and the signing region move to the home region together.
  const Case cases[] = {
      {"ec2", "us-west-2", "https://ec2.us-west-2.amazonaws.com", "us-west-2"},
      {"ec2", "cn-north-1", "https://ec2.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"ec2", "us-gov-west-1", "https://ec2.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"cloudwatch", "eu-west-1", "https://monitoring.eu-west-1.amazonaws.com", "eu-west-1"},
      {"elbv2", "ap-south-1", "https://elasticloadbalancing.ap-south-1.amazonaws.com",
       "ap-south-1"},
      {"resourcegroupstaggingapi", "eu-north-1", "https://tagging.eu-north-1.amazonaws.com",
       "eu-north-1"},
      {"s3", "us-east-1", "https://s3.amazonaws.com", "us-east-1"},
      {"s3", "eu-west-1", "https://s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"sts", "eu-central-1", "https://sts.eu-central-1.amazonaws.com", "eu-central-1"},
      // One endpoint whatever region the client is made in.
      {"ce", "eu-west-1", "https://ce.us-east-1.amazonaws.com", "us-east-1"},
      {"organizations", "ap-southeast-2", "https://organizations.us-east-1.amazonaws.com",
       "us-east-1"},
      {"cost-optimization-hub", "eu-central-1",
       "https://cost-optimization-hub.us-east-1.amazonaws.com", "us-east-1"},
      {"ce", "cn-north-1", "https://ce.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " in " + c.region);
    ResolvedEndpoint endpoint = resolve_endpoint(info(c.client), c.region);
    EXPECT_EQ(endpoint.url(), c.url);
    EXPECT_EQ(endpoint.signing_region, c.signing_region);
    // Shows that the URL came from AWS naming and not from a configured one.
    EXPECT_FALSE(endpoint.custom);
  }
  // The setting changes the host only in us-east-1; the second check makes sure that eu-west-1,
  // regional already, stays as it was.
  ClientConfig regional;
  regional.s3_us_east_1_regional = true;
  EXPECT_EQ(resolve_endpoint(info("s3"), "us-east-1", regional).url(),
            "https://s3.us-east-1.amazonaws.com");
  EXPECT_EQ(resolve_endpoint(info("s3"), "eu-west-1", regional).url(),
            "https://s3.eu-west-1.amazonaws.com");
}

TEST(Endpoints, IamIsGlobal) {
  // Written out by hand, so this test does not depend on a model for IAM.
  ServiceEndpointInfo iam{"iam", "IAM", "iam", "iam"};
  EXPECT_EQ(resolve_endpoint(iam, "eu-west-1").url(), "https://iam.amazonaws.com");
  EXPECT_EQ(resolve_endpoint(iam, "eu-west-1").signing_region, "us-east-1");
  // us-gov-east-1 is first mapped to the home region us-gov-west-1, but the host shows neither of
  // them.
  EXPECT_EQ(resolve_endpoint(iam, "us-gov-east-1").url(), "https://iam.us-gov.amazonaws.com");
}

TEST(Endpoints, EnvironmentVariableNamesFollowTheServiceId) {
  const std::pair<const char*, const char*> cases[] = {
      {"ce", "COST_EXPLORER"},
      {"elbv2", "ELASTIC_LOAD_BALANCING_V2"},
      {"logs", "CLOUDWATCH_LOGS"},
      {"resourcegroupstaggingapi", "RESOURCE_GROUPS_TAGGING_API"},
      {"application-autoscaling", "APPLICATION_AUTO_SCALING"},
      {"s3", "S3"},
  };
  for (const auto& [client, suffix] : cases)
    EXPECT_EQ(endpoint_env_suffix(info(client).service_id), suffix) << client;
}

TEST(Endpoints, OverridesInOrderOfPrecedence) {
  struct Case {
    // Only a label for the failure trace; it takes no part in the check.
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> config_url;
    std::string client;
    std::string url;
  };
  // Where two variables compete, their URLs differ in the port, so the result tells which one was
  // used. The minio row also covers a trailing slash that has to go, and the last row a path
  // prefix that has to stay.
  const Case cases[] = {
      {"general variable",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}},
       {},
       "ec2",
       "http://127.0.0.1:4566"},
      {"service variable wins",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
        {"AWS_ENDPOINT_URL_COST_EXPLORER", "http://127.0.0.1:2"}},
       {},
       "ce",
       "http://127.0.0.1:2"},
      {"other service's variable ignored",
       {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:2"}},
       {},
       "ec2",
       "https://ec2.eu-west-1.amazonaws.com"},
      {"explicit configuration wins",
       {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:2"}},
       "https://minio.local:9000/",
       "s3",
       "https://minio.local:9000"},
      {"configured URLs switched off",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       {},
       "ec2",
       "https://ec2.eu-west-1.amazonaws.com"},
      {"path prefix kept",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566/aws/"}},
       {},
       "sts",
       "http://127.0.0.1:4566/aws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that its lifetime is one row: a variable set for one row, such
    // as AWS_IGNORE_CONFIGURED_ENDPOINT_URLS, must not reach the next.
    testing::ScopedAwsEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    ClientConfig config;
    config.endpoint_url = c.config_url;
    ResolvedEndpoint endpoint = resolve_endpoint(info(c.client), "eu-west-1", config);
    EXPECT_EQ(endpoint.url(), c.url);
    // A custom endpoint is signed for the client's own region; a service with one endpoint
    // (Cost Explorer) for the region that hosts it.
    EXPECT_EQ(endpoint.signing_region, c.client == "ce" ? "us-east-1" : "eu-west-1");
  }
}

TEST(Endpoints, RefusesRegionsAndUrlsThatAreNotWhatTheyClaim) {
  testing::ScopedAwsEnv env;
  // Each text breaks the label rule in its own way: empty, a dot, a slash, a leading hyphen and a
  // space.
  for (const char* region : {"", "eu-west-1.evil.com", "us-east-1/", "-bad", "eu west"}) {
    try {
      resolve_endpoint(info("ec2"), region);
      // Reached only when nothing was thrown. The failure is recorded without leaving the loop, so
      // the remaining regions are still tried.
      ADD_FAILURE() << "accepted region '" << region << "'";
    } catch (const AwsError& e) {
      EXPECT_EQ(e.kind(), "InvalidRegionError");
    }
  }
  // parse_endpoint_url itself refuses only the URL with a query; the other four depend on
  // parse_url to throw.
  for (const char* url :
       {"ftp://host", "127.0.0.1:4566", "http://", "http://host/?x=1", "http://user@host"}) {
    ClientConfig config;
    config.endpoint_url = url;
    EXPECT_THROW(resolve_endpoint(info("ec2"), "us-east-1", config), ValueError) << url;
  }
}

TEST(Endpoints, S3VirtualHostAddressing) {
  // Filled by position: scheme, host, base path, signing region, custom. The two differ in the
  // custom flag, which is what turns virtual hosts off when no style is given.
  ResolvedEndpoint aws{"https", "s3.eu-west-1.amazonaws.com", "", "eu-west-1", false};
  ResolvedEndpoint custom{"http", "127.0.0.1:4566", "", "eu-west-1", true};
  struct Case {
    std::string bucket;
    const ResolvedEndpoint* endpoint;
    std::optional<std::string> style;
    bool virtual_host;
  };
  // "ab" fails on length, "My_Bucket" on its characters and "-bucket" on its first character. The
  // "virtual" row shows that an explicit style beats the custom flag.
  const Case cases[] = {
      {"my-bucket-1", &aws, {}, true},
      {"my.dotted.bucket", &aws, {}, false},  // certificate would not match
      {"My_Bucket", &aws, {}, false},
      {"ab", &aws, {}, false},
      {"-bucket", &aws, {}, false},
      {"my-bucket", &aws, "path", false},
      {"my-bucket", &custom, {}, false},
      {"my-bucket", &custom, "virtual", true},
      {"my-bucket", &aws, "auto", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(s3_virtual_host(c.bucket, *c.endpoint, c.style), c.virtual_host)
        << c.bucket << " " << c.style.value_or("-");
}

TEST(Endpoints, NormalizeBucketRegion) {
  // The empty text and the null take different branches, the empty-string test and the is_string
  // test, but must give the same region.
  const std::pair<Json, std::string> cases[] = {
      {"EU", "eu-west-1"},        {"", "us-east-1"},
      {nullptr, "us-east-1"},     {"eu-central-1", "eu-central-1"},
      {"us-west-2", "us-west-2"},
  };
  for (const auto& [constraint, region] : cases)
    EXPECT_EQ(normalize_bucket_region(constraint), region) << constraint;
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
