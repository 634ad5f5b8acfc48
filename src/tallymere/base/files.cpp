/*
 * Reads files whole and replaces them through a temporary file in the same directory. Construction
 * picks the route: a regular or absent target gets a temporary file, anything else is opened
 * directly, and a non-empty temp_ marks the first route from then on. Buffered runs arrive in
 * put(); commit() flushes, closes and renames, in that order.
 */
#include "tallymere/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"

namespace tallymere::base {

std::optional<std::string> read_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

namespace {

[[noreturn]] void write_failed(const std::string& path, int error) {
  throw IoError("Could not write " + path + ": " + std::strerror(error));
}

// A new file beside `path` under a random name, created by us alone (never through a link).
int create_beside(const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = path + "." + new_uuid4().substr(0, 8) + ".tmp";
    // O_EXCL makes the open fail with EEXIST when the name is taken; only that error earns another
    // random name, up to eight tries.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal can interrupt a write before it moves a byte, so that is retried; a short write
    // just advances done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& text) {
  FileReplacement file(path);
  file.write(text);
  file.commit();
}

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {
  struct stat existing {};
  const bool exists = ::stat(path_.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    direct_.open(path_, std::ios::binary);
    return;
  }
  fd_ = create_beside(path_, temp_);
  if (fd_ < 0) {
    const int error = errno;
    temp_.clear();
    write_failed(path_, error);
  }
  // The umask may have trimmed the mode given to open, so the old bits are set explicitly. A throw
  // here skips the destructor, which is why fail() cleans up itself.
  if (exists && ::fchmod(fd_, existing.st_mode & 07777) != 0) fail(errno);
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) std::remove(temp_.c_str());
}

void FileReplacement::put(std::string_view run) {
  if (temp_.empty())
    direct_.write(run.data(), static_cast<std::streamsize>(run.size()));
  else if (!write_all(fd_, run))
    fail(errno);
}

void FileReplacement::commit() {
  flush();
  if (temp_.empty()) {
    direct_.close();
    if (!direct_) throw IoError("Could not write " + path_);
    return;
  }
  // fd_ is given up before the close, so neither fail() nor the destructor closes the same number
  // twice.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail(errno);
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail(errno);
  temp_.clear();
}

void FileReplacement::fail(int error) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::remove(temp_.c_str());
  temp_.clear();
  write_failed(path_, error);
}

}  // namespace tallymere::base
