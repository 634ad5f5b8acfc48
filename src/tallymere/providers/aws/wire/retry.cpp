/*
 * Decides whether a failed AWS call is worth another attempt, how many attempts a call gets and
 * how long to pause in between. The error test and the attempts setting keep no state of their
 * own, while each Backoff advances its own random generator.
 */
#include "tallymere/providers/aws/wire/retry.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "tallymere/providers/aws/wire/environment.h"

namespace tallymere::providers::aws::wire {
namespace {

const std::set<std::string>& retryable_codes() {
  static const std::set<std::string> codes{
      // throttling
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException",
      // transient
      "RequestTimeout", "RequestTimeoutException", "InternalError", "ServiceUnavailable"};
  return codes;
}

const std::set<std::string>& retryable_kinds() {
  static const std::set<std::string> kinds{"ConnectionClosedError", "ConnectTimeoutError",
                                           "ReadTimeoutError"};
  return kinds;
}

int parse_attempts(const std::string& text, const std::string& source) {
  std::size_t used = 0;
  int value = 0;
  // When stoi throws, for no digits or a number too large for int, value is still 0, so the check
  // below rejects the text, even an empty one whose size equals used.
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < 1)
    throw ValueError(source + " must be a whole number of at least 1, got '" + text + "'");
  return value;
}

}  // namespace

int max_attempts_setting(const std::string* profile_value) {
  if (auto value = env_value("AWS_MAX_ATTEMPTS")) return parse_attempts(*value, "AWS_MAX_ATTEMPTS");
  if (profile_value != nullptr) return parse_attempts(*profile_value, "max_attempts");
  return 3;
}

bool is_retryable(const AwsError& error) {
  // One match is enough: a Throttling code is retried although its status is 400, and an empty
  // code with status 502 is retried for the status.
  if (retryable_kinds().count(error.kind())) return true;
  if (retryable_codes().count(error.code())) return true;
  int status = error.http_status();
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

double Backoff::delay(int attempt) {
  // Attempt 1 gives a cap of 1 second and attempt 5 gives 16; attempt 6 would give 32 and is held
  // at 20. Working in double keeps large attempt numbers from overflowing.
  double cap = std::min(std::pow(2.0, attempt - 1), 20.0);
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) * cap;
}

}  // namespace tallymere::providers::aws::wire
