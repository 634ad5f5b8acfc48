// Fuzzes the reading of AWS answers of one protocol (FUZZED_PROTOCOL): the first byte picks
// an operation, the second the HTTP status, the rest is the body. Any answer must read or
// raise AwsError; anything else (a crash, another exception, a leak) is a finding. A
// GetMetricStatistics answer read straight into points must also give what its JSON reading
// gives: the same points, or the same error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/numbers.h"
#include "tallymere/providers/aws/wire/model.h"
#include "tallymere/providers/aws/wire/protocol.h"

namespace {

using tallymere::providers::aws::MetricDatapoints;
using tallymere::providers::aws::wire::HttpResponse;
using tallymere::providers::aws::wire::OperationModel;
using tallymere::providers::aws::wire::ServiceModel;

struct Target {
  const ServiceModel* service;
  const OperationModel* operation;
};

// Operations of every embedded service whose protocol is the fuzzed one.
const std::vector<Target>& targets() {
  static const std::vector<Target> all = [] {
    namespace wire = tallymere::providers::aws::wire;
    std::vector<Target> out;
    for (const auto& name : wire::known_services()) {
      const ServiceModel& service = wire::service_model(name);
      if (service.protocol() != FUZZED_PROTOCOL) continue;
      for (const auto& operation : service.operation_names())
        out.push_back({&service, service.operation(operation)});
    }
    return out;
  }();
  return all;
}

// The points as text (each time with its offset, each statistic), or the error's text.
template <typename Read>
std::string points_or_error(Read&& read) {
  std::string out;
  try {
    for (const auto& point : read()) {
      out += point.timestamp ? point.timestamp->isoformat() : "-";
      for (const auto& value :
           {point.sample_count, point.average, point.sum, point.minimum, point.maximum})
        out += value ? " " + tallymere::base::real_text(*value) : " -";
      out += "\n";
    }
  } catch (const tallymere::AwsError& e) {
    out = std::string("error: ") + e.what();
  }
  return out;
}

void compare_datapoints(const Target& target, const HttpResponse& response) {
  namespace aws = tallymere::providers::aws;
  const auto straight = points_or_error([&] {
    return aws::wire::parse_datapoints_response(*target.service, *target.operation, response);
  });
  const auto through_json = points_or_error([&] {
    return aws::datapoints_from_answer(
        aws::wire::parse_response(*target.service, *target.operation, response));
  });
  if (straight != through_json) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || targets().empty()) return 0;
  static const int kStatuses[] = {200, 200, 200, 204, 301, 400, 403, 500};
  const Target& target = targets()[data[0] % targets().size()];
  tallymere::providers::aws::wire::HttpResponse response;
  response.status = kStatuses[data[1] % std::size(kStatuses)];
  response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    tallymere::providers::aws::wire::parse_response(*target.service, *target.operation, response);
  } catch (const tallymere::AwsError&) {
  }
  if (target.operation->name == "GetMetricStatistics") compare_datapoints(target, response);
  return 0;
}
