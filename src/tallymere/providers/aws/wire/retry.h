// When a failed AWS call is tried again and how long to wait first: the "standard" retry
// mode of the AWS SDKs (throttling and transient errors, jittered exponential back-off).
#pragma once

#include <random>

#include "tallymere/base/errors.h"

namespace tallymere::providers::aws::wire {

// Attempts per call: AWS_MAX_ATTEMPTS, else the profile's max_attempts (when given), else 3.
// Throws ValueError for a value that is not a whole number of at least 1.
int max_attempts_setting(const std::string* profile_value = nullptr);

// True for throttling codes (Throttling, ThrottlingException, RequestLimitExceeded,
// TooManyRequestsException, SlowDown, ...), transient codes and statuses (500, 502, 503,
// 504, 429), and connections that were reset or timed out. A host name that does not
// resolve is not retried: it means the service has no endpoint there.
bool is_retryable(const AwsError& error);

// Pause before attempt `attempt` + 1 (attempt counts from 1): a uniform random part of
// min(2^(attempt-1), 20) seconds.
class Backoff {
 public:
  Backoff() : random_(std::random_device{}()) {}
  double delay(int attempt);

 private:
  std::mt19937 random_;
};

}  // namespace tallymere::providers::aws::wire
