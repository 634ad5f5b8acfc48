// Reading whole files, and replacing them whole.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tallymere/base/text_sink.h"

namespace tallymere::base {

// The bytes of a file (or of a device such as /dev/null); nullopt when it is missing, a
// directory or cannot be read (callers word their own error).
std::optional<std::string> read_file(const std::string& path);

// Writes the whole text to a new file beside `path` and renames it into place, so a failed
// write never leaves a cut-off file under the real name. A file replaced keeps its mode (a
// report kept private stays private); a new one gets 0666 less the umask. A path that is no
// regular file (/dev/stdout, a named pipe) is written directly. IoError on failure.
void write_file_atomically(const std::string& path, const std::string& text);

// The same replacement for a text written a piece at a time: the pieces go to the new file
// beside `path` in runs as they come (BufferedSink), and commit() renames it into place; ended
// without commit() (an error on the way), the new file is removed and the old one stays as it
// was. A path that is no regular file is written directly. IoError on failure, from any call.
class FileReplacement : public BufferedSink {
 public:
  explicit FileReplacement(std::string path);
  ~FileReplacement() override;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  void commit();

 private:
  void put(std::string_view run) override;
  [[noreturn]] void fail(int error);

  std::string path_;
  std::string temp_;      // the new file beside path_; empty when written directly
  int fd_ = -1;           // open on temp_
  std::ofstream direct_;  // a path that is no regular file
};

}  // namespace tallymere::base
