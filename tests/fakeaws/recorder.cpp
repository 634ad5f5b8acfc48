#include "recorder.h"

#include <cerrno>
#include <cstring>

#include "tallymere/base/errors.h"

namespace tallymere::fakeaws {

Recorder::Recorder(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
  if (!file_) throw IoError("cannot write call record " + path + ": " + std::strerror(errno));
}

Recorder::~Recorder() {
  if (file_) std::fclose(file_);
}

void Recorder::record(Json call) {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::string line = call.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  calls_.push_back(std::move(call));
}

Json Recorder::calls() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& call : calls_) out.push_back(call);
  return out;
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace tallymere::fakeaws
