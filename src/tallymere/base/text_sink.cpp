#include "tallymere/base/text_sink.h"

#include <cstdio>

namespace tallymere::base {
namespace {

// The longest run passed on in one write: a pipe's room on Linux.
constexpr std::size_t kRunSize = 1 << 16;

}  // namespace

void BufferedSink::write(std::string_view piece) {
  if (buffer_.size() + piece.size() > kRunSize) flush();
  if (piece.size() > kRunSize)
    put(piece);
  else
    buffer_.append(piece);
}

void BufferedSink::flush() {
  if (buffer_.empty()) return;
  put(buffer_);
  buffer_.clear();
}

void StandardOutput::put(std::string_view run) {
  std::fwrite(run.data(), 1, run.size(), stdout);
  last_ = run.back();
}

void StandardOutput::finish() {
  flush();
  if (last_ != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tallymere::base
