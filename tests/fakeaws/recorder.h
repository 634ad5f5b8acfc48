// The call log of a fakeaws run: every request it answered, readable by tests over HTTP
// (GET /_fakeaws/calls) and, when asked, appended to an NDJSON file as it happens.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::fakeaws {

class Recorder {
 public:
  Recorder() = default;
  // Also appends each call as one JSON line to `path` (created or truncated now).
  explicit Recorder(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Records one call: {"service", "operation", "region", "account", "params", "status",
  // and "error" (the code) when it failed}.
  void record(Json call);
  Json calls() const;  // a JSON list, oldest first
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Json> calls_;
  std::FILE* file_ = nullptr;
};

}  // namespace tallymere::fakeaws
