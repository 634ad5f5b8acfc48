// A private folder for one test's files, removed with everything in it when it goes out of
// scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tallymere::testing_support {

class TempFolder {
 public:
  // A new folder "/tmp/<prefix>-XXXXXX", readable by this user only.
  explicit TempFolder(const std::string& prefix = "tallymere-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a folder for " + prefix);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tallymere::testing_support
