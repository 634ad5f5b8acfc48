/*
 * Checks the retry rules against tables of expected results: which errors are retried, which
 * source of the attempts setting wins, and how far the random pause may reach. The pause test
 * draws from a randomly seeded generator, so it asserts bounds and not exact values.
 */
#include "tallymere/providers/aws/wire/retry.h"

#include <gtest/gtest.h>

#include "tallymere/providers/aws/wire/wire_testing.h"

namespace tallymere::providers::aws::wire {
namespace {

TEST(Retry, WhichErrorsAreRetried) {
  struct Case {
    AwsError error;
    bool retried;
  };
  // Code and status vary separately, so that Throttling with 400 can pass only through its code
  // and an empty code with 502 only through its status.
  auto service = [](const char* code, int status) {
    return AwsError("ClientError", code, "m", "Op", status);
  };
  auto local = [](const char* kind) { return AwsError(kind, "", "m", "Op"); };
  const Case cases[] = {
      {service("Throttling", 400), true},
      {service("ThrottlingException", 400), true},
      {service("RequestLimitExceeded", 503), true},
      {service("TooManyRequestsException", 429), true},
      {service("SlowDown", 503), true},
      {service("ProvisionedThroughputExceededException", 400), true},
      {service("InternalError", 500), true},
      {service("", 502), true},
      {service("", 504), true},
      {local("ConnectionClosedError"), true},
      {local("ReadTimeoutError"), true},
      {local("ConnectTimeoutError"), true},
      {service("AccessDeniedException", 400), false},
      {service("ValidationException", 400), false},
      {service("NoSuchBucket", 404), false},
      {local("EndpointConnectionError"), false},  // no endpoint there: retrying will not help
      {local("SSLError"), false},
      {local("NoCredentialsError"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_retryable(c.error), c.retried)
        << c.error.kind() << " " << c.error.code() << " " << c.error.http_status();
}

TEST(Retry, AttemptsSetting) {
  testing::ScopedAwsEnv env;
  // Expects the built-in default, so AWS_MAX_ATTEMPTS must not be set at this point.
  EXPECT_EQ(max_attempts_setting(), 3);
  const std::string profile_value = "7";
  EXPECT_EQ(max_attempts_setting(&profile_value), 7);
  env.set("AWS_MAX_ATTEMPTS", "5");
  EXPECT_EQ(max_attempts_setting(&profile_value), 5);  // the environment wins
  // "0" and "-1" parse but are below 1, "three" has no digits, and in "2.5" parsing stops at the
  // point after one of three characters.
  for (const char* bad : {"0", "-1", "three", "2.5"}) {
    env.set("AWS_MAX_ATTEMPTS", bad);
    EXPECT_THROW(max_attempts_setting(), ValueError) << bad;
  }
}

TEST(Retry, BackoffIsJitteredWithinAGrowingCap) {
  Backoff backoff;
  // Indexed by attempt - 1. The sixth entry is 20 and not 2^5 = 32 because the cap stops growing
  // there.
  const double caps[] = {1, 2, 4, 8, 16, 20, 20};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    double highest = 0;
    for (int i = 0; i < 200; ++i) {
      double delay = backoff.delay(attempt);
      ASSERT_GE(delay, 0);
      ASSERT_LE(delay, caps[attempt - 1]);
      highest = std::max(highest, delay);
    }
    // All 200 draws would have to fall in the lower half for this to fail by chance, about 1 in
    // 2^200.
    EXPECT_GT(highest, caps[attempt - 1] / 2) << "attempt " << attempt;  // actually spread out
  }
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
