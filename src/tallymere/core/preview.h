// What a rule declares of its AWS calls (ApiCallDescriptor), and the dry-run call planner.
#pragma once

#include <optional>
#include <string>

namespace tallymere::core {

// One AWS call a rule makes while it scans. Immutable.
class ApiCallDescriptor {
 public:
  ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern = "fixed",
                    std::optional<int> fixed_count = 1, std::string note = "")
      : service_(std::move(service)),
        operation_(std::move(operation)),
        call_pattern_(std::move(call_pattern)),
        fixed_count_(fixed_count),
        note_(std::move(note)) {}

  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }
  // "fixed", "per_resource" or "per_resource_conditional" (any other word counts as per resource).
  const std::string& call_pattern() const { return call_pattern_; }
  // Calls per region of an account for "fixed"; not read for the other patterns.
  std::optional<int> fixed_count() const { return fixed_count_; }
  const std::string& note() const { return note_; }

  bool operator==(const ApiCallDescriptor&) const = default;

 private:
  std::string service_;
  std::string operation_;
  std::string call_pattern_;
  std::optional<int> fixed_count_;
  std::string note_;
};

// A per-resource call with only a note: ApiCallDescriptor("ec2", "describe_snapshots",
// "per_resource", 1, "...") reads the same as per_resource("ec2", "describe_snapshots", "...").
inline ApiCallDescriptor per_resource(std::string service, std::string operation, std::string note,
                                      std::string pattern = "per_resource") {
  return ApiCallDescriptor(std::move(service), std::move(operation), std::move(pattern), 1,
                           std::move(note));
}

}  // namespace tallymere::core
