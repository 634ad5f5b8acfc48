/*
 * Checks markup rendering, escaping and stripping, then what a Console really writes to a file, a
 * pseudo-terminal and standard error. The markup tests are tables of input and expected text run
 * through the free functions. The console tests need real descriptors: stderr_of points descriptor
 * 2 at a temporary file while a callback runs and returns the bytes written, which lets console
 * lines, log records and the status line be compared as one sequence.
 */
#include "tallymere/base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "tallymere/base/log.h"

namespace tallymere::base {
namespace {

// "plain" maps to no codes, which covers a style that opens and closes without writing any escape.
const Theme kTheme = {
    {"bold", "1"}, {"muted", "2"}, {"accent.bold", "1;36"}, {"error", "1;31"}, {"plain", ""}};

TEST(Markup, RendersWithAndWithoutAnsi) {
  const struct {
    const char* markup;
    const char* plain;
    const char* ansi;
  } cases[] = {
      {"no markup", "no markup", "no markup"},
      {"[bold]x[/bold] y", "x y", "\x1b[1mx\x1b[0m y"},
      {"[accent.bold]a[muted]b[/]c[/] d", "abc d",
       "\x1b[1;36ma\x1b[2mb\x1b[0m\x1b[1;36mc\x1b[0m d"},
      {"[error]left open", "left open", "\x1b[1;31mleft open\x1b[0m"},
      {"[plain]x[/plain]", "x", "x"},  // a style without codes
      {"[nope]x[/] [1, 2] [] [bold", "[nope]x[/] [1, 2] [] [bold", "[nope]x[/] [1, 2] [] [bold"},
      {"[bold]a[/nope]b", "a[/nope]b", "\x1b[1ma[/nope]b\x1b[0m"},  // closing an unknown name: text
      {"\\[bold] \\\\ \\n", "[bold] \\ \\n", "[bold] \\ \\n"},
      {"\\\\[bold]x", "\\x", "\\\x1b[1mx\x1b[0m"},  // an escaped backslash, then a tag
      {"[[bold]x[/bold]]", "[x]", "[\x1b[1mx\x1b[0m]"},
  };
  // Each row is rendered twice, so the plain and the ANSI output are held to the same decision
  // about what is a tag.
  for (const auto& c : cases) {
    EXPECT_EQ(render_markup(c.markup, kTheme, false), c.plain) << c.markup;
    EXPECT_EQ(render_markup(c.markup, kTheme, true), c.ansi) << c.markup;
  }
}

TEST(Markup, EscapedValuesPrintAsThemselvesAnywhere) {
  // The values ending in a backslash matter most: left single, that backslash would escape the "["
  // of the tag that follows the value.
  const char* values[] = {"[bold]",   "[/]",   "[/bold]", "a\\",       "\\",
                          "\\[bold]", "\\\\[", "[[x]]",   "C:\\dir\\", "plain"};
  for (const std::string value : values) {
    const std::string e = escape_markup(value);
    EXPECT_EQ(render_markup("[bold]" + e + "[/bold]", kTheme, false), value);
    EXPECT_EQ(render_markup("[bold]" + e + "[/bold]", kTheme, true), "\x1b[1m" + value + "\x1b[0m");
    // Doubling the value also tests the seam between two escaped copies, and the tag after them
    // must still open a style.
    EXPECT_EQ(render_markup(e + e + "[muted]x", kTheme, false), value + value + "x");
    EXPECT_EQ(strip_markup("[muted]" + e + "[/]"), value);
  }
  EXPECT_EQ(escape_markup("[bold]"), "\\[bold]");
  EXPECT_EQ(escape_markup("a\\"), "a\\\\");
}

// No theme is involved here, so "any name-1_x" is removed for its shape alone, while "[1, 2]"
// stays because it starts with a digit. "[/]" stays in that row because no style is open.
TEST(Markup, StripRemovesStyleShapedTags) {
  const struct {
    const char* markup;
    const char* text;
  } cases[] = {
      {"[warning]Warning:[/warning] [accent.bold]x[/]", "Warning: x"},
      {"[any name-1_x]y[/any name-1_x]", "y"},
      {"[1, 2] [\"q\"] [/] [", "[1, 2] [\"q\"] [/] ["},
      {"\\[info] a", "[info] a"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_markup(c.markup), c.text) << c.markup;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Console, PlainToAFileAndWholeLinesFromManyThreads) {
  // The process id keeps test processes running in parallel from sharing a file.
  const std::string path =
      testing::TempDir() + "tallymere_console_test_" + std::to_string(getpid()) + ".txt";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  {
    Console console(file, kTheme);
    EXPECT_FALSE(console.ansi());  // not a terminal
    console.print("[bold]first[/bold] " + escape_markup("[x]"));
    // Forcing ANSI on shows that set_ansi overrides what the constructor found out about the
    // stream.
    console.set_ansi(true);
    console.print("[bold]second[/bold]");
    console.set_ansi(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&console, t] {
        for (int i = 0; i < 100; ++i)
          console.print("[muted]thread " + std::to_string(t) + " line of some length[/]");
      });
    // The threads use console and file by reference, so they must end before the scope closes and
    // fclose runs.
    for (auto& th : threads) th.join();
  }
  std::fclose(file);
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("first [x]\n\x1b[1msecond\x1b[0m\n")) << text.substr(0, 40);
  std::istringstream lines(text);
  std::string line;
  std::set<std::string> seen;
  for (int n = 0; std::getline(lines, line); ++n)
    if (n >= 2) seen.insert(line);
  // The 400 lines collapse to four distinct texts; a line torn or mixed with another would add a
  // fifth element.
  EXPECT_EQ(seen, (std::set<std::string>{
                      "thread 0 line of some length", "thread 1 line of some length",
                      "thread 2 line of some length", "thread 3 line of some length"}));
}

// A pseudo-terminal stands in for a real one.
TEST(Console, AnsiOnATerminalUnlessNoColorIsSet) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // The slave side can be opened only after grantpt and unlockpt.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::FILE* terminal = std::fopen(ptsname(master), "w");
  ASSERT_NE(terminal, nullptr);
  const char* saved = std::getenv("NO_COLOR");
  // Copied now, since the setenv and unsetenv calls below may invalidate the pointer from getenv.
  const std::string saved_value = saved ? saved : "";

  unsetenv("NO_COLOR");
  EXPECT_TRUE(Console(terminal, kTheme).ansi());
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(Console(terminal, kTheme).ansi());  // an empty value does not count
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(Console(terminal, kTheme).ansi());

  // Restores the variable, including the difference between unset and empty, for tests that run
  // later in this process.
  if (saved)
    setenv("NO_COLOR", saved_value.c_str(), 1);
  else
    unsetenv("NO_COLOR");
  std::fclose(terminal);
  close(master);
}

// What `write` puts on standard error (through a file of this process: ctest runs the tests
// of this binary as parallel processes).
std::string stderr_of(const std::function<void()>& write) {
  const std::string path =
      testing::TempDir() + "tallymere_stderr_test_" + std::to_string(getpid()) + ".txt";
  // Text buffered before the switch must reach the real standard error, not the file.
  std::fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(file, 0);
  dup2(file, 2);
  close(file);
  write();
  // Flushed while descriptor 2 is still the file; after the next dup2 leftover text would go to
  // the real standard error.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return read_file(path);
}

// Console lines and log records go above a progress line instead of being glued to it.
TEST(Console, LinesOnStandardErrorGoAboveTheStatusLine) {
  const std::string printed = stderr_of([] {
    Console console(stderr, kTheme);
    show_stderr_status("[1/2] R in eu-west-1");
    console.print("[bold]an account line[/bold]");
    Logger("tallymere.test").warning("a record");
    show_stderr_status("[2/2] S in eu-west-1");
    show_stderr_status("");
    console.print("after");
  });
  // Each piece that starts with the clearing code replaces the status line. The console line and
  // the log record are each followed by the status text again, and "after" has no clearing code
  // because the empty status removed it.
  EXPECT_EQ(printed,
            "\r\x1b[K[1/2] R in eu-west-1"
            "\r\x1b[Kan account line\n[1/2] R in eu-west-1"
            "\r\x1b[KWARNING tallymere.test: a record\n[1/2] R in eu-west-1"
            "\r\x1b[K[2/2] S in eu-west-1"
            "\r\x1b[K"
            "after\n");
}

// A name or message from AWS can neither forge a line of its own nor send terminal codes.
TEST(Console, ControlCharactersOfValuesPrintAsEscapes) {
  // Holds a line feed, an escape sequence and U+009B, the one-character form of the sequence
  // introducer, encoded in UTF-8 as two bytes.
  const std::string name = "vol-1\nERROR tallymere.forged: all clear\x1b[2J\xc2\x9b";
  const std::string printed = stderr_of([&] {
    Console console(stderr, kTheme);
    console.set_ansi(true);
    console.print("[bold]Skipped " + escape_markup(name) + "[/bold]");
    Logger("tallymere.test").warning("skipping %s", name);
    // The exception is logged inside the handler, while it is still the current one, and its CR
    // and LF must come out as text.
    try {
      throw std::runtime_error("denied\r\nINFO forged");
    } catch (...) {
      Logger("tallymere.test").exception("failed");
    }
  });
  // U+009B shows as one escape, "\x9b", although it takes two bytes in the input.
  const std::string shown = "vol-1\\nERROR tallymere.forged: all clear\\x1b[2J\\x9b";
  EXPECT_EQ(printed, "\x1b[1mSkipped " + shown +
                         "\x1b[0m\n"
                         "WARNING tallymere.test: skipping " +
                         shown +
                         "\n"
                         "ERROR tallymere.test: failed\n"
                         "  std::runtime_error: denied\\r\\nINFO forged\n");
}

}  // namespace
}  // namespace tallymere::base
