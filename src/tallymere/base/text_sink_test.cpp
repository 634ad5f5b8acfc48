#include "tallymere/base/text_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tallymere::base {
namespace {

constexpr std::size_t kRun = 1 << 16;

// Keeps each run it is handed.
class Runs : public BufferedSink {
 public:
  std::vector<std::string> runs;
  void end() { flush(); }

 private:
  void put(std::string_view run) override { runs.emplace_back(run); }
};

TEST(BufferedSink, PassesPiecesOnInRunsOfUpTo64KiB) {
  const std::string a(40000, 'a'), b(30000, 'b'), whole(kRun, 'w'), longer(kRun + 1, 'l');
  std::vector<std::string> hundreds(1000, std::string(100, 'h'));
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> runs;
  } cases[] = {
      {"nothing", {}, {}},
      {"empty pieces", {"", ""}, {}},
      {"a short text", {"ab", "", "c"}, {"abc"}},
      {"one run exactly", {whole}, {whole}},
      {"two pieces too long together", {a, b}, {a, b}},
      {"a piece longer than a run, alone", {"x", longer, "y"}, {"x", longer, "y"}},
      {"many small pieces", hundreds, {std::string(65500, 'h'), std::string(34500, 'h')}},
  };
  for (const auto& c : cases) {
    Runs sink;
    for (const auto& piece : c.pieces) sink.write(piece);
    if (c.runs.size() == 1) {
      EXPECT_TRUE(sink.runs.empty()) << c.name << ": passed on early";
    }
    sink.end();
    EXPECT_EQ(sink.runs, c.runs) << c.name;
  }
}

// Standard output pointed at a pipe while it lives; the pipe can be read once it is gone.
class StandardOutputToPipe {
 public:
  StandardOutputToPipe() {
    std::fflush(stdout);
    EXPECT_EQ(::pipe(ends_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends_[1], STDOUT_FILENO);
    ::close(ends_[1]);
  }
  ~StandardOutputToPipe() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // The bytes written to the pipe and not yet read.
  int waiting() const {
    int bytes = -1;
    ::ioctl(ends_[0], FIONREAD, &bytes);
    return bytes;
  }
  int read_end() const { return ends_[0]; }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

// What is left in a pipe whose writers are all closed; closes it.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// A text that fits the pipe reaches it in one write once finished, as a text printed whole
// does, so a reader that stops early never cuts the writer off half-way.
TEST(StandardOutput, WritesATextThatFitsOneRunWholeWhenFinishedEndingItsLastLine) {
  const std::string piece(10000, 'x');
  const struct {
    std::vector<std::string> pieces;
    std::string printed;
  } cases[] = {
      {{piece, piece, piece}, piece + piece + piece + "\n"},
      {{"a\n", ""}, "a\n"},
      {{"a", "\n"}, "a\n"},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) {
    int waiting_before_finish = -1;
    int read_end = -1;
    {
      StandardOutputToPipe pipe;
      read_end = pipe.read_end();
      StandardOutput out;
      for (const auto& p : c.pieces) out.write(p);
      waiting_before_finish = pipe.waiting();
      out.finish();
    }
    EXPECT_EQ(waiting_before_finish, 0);
    EXPECT_EQ(read_to_end(read_end), c.printed);
  }
}

}  // namespace
}  // namespace tallymere::base
