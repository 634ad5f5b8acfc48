/*
 * Exercises reading and replacing against real files, a named pipe and /dev/null. The fixture
 * gives each of its tests its own empty directory, so listing it at the end shows whether a
 * temporary file was left behind. The checks cover content before and after commit, permission
 * bits, direct writes and the error text.
 */
#include "tallymere/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"

namespace tallymere::base {
namespace {

TEST(Files, ReadsFilesWholeAndRefusesMissingOnesAndDirectories) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "tallymere-files-test";
  std::filesystem::create_directories(dir);
  // The length is passed because the NUL would otherwise end the literal after one byte; the CR LF
  // pair shows that line ends are not translated.
  const std::string bytes("a\0b\r\nc", 6);
  std::ofstream((dir / "f.bin").string(), std::ios::binary) << bytes;
  EXPECT_EQ(read_file((dir / "f.bin").string()), bytes);
  EXPECT_EQ(read_file((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(read_file(dir.string()), std::nullopt);  // a directory
  EXPECT_EQ(read_file("/dev/null"), "");             // a device reads as what it holds
  std::filesystem::remove_all(dir);
}

class ReplaceFile : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              (std::string("tallymere-replace-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::perms mode(const std::filesystem::path& file) const {
    return std::filesystem::status(file).permissions() & std::filesystem::perms::mask;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      out.push_back(entry.path().filename().string());
    return out;
  }
};

TEST_F(ReplaceFile, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  using std::filesystem::perms;
  const auto report = dir / "report.json";
  // Modes 0600, 0640 and 0700. The 1000 bytes written first would show through if the three-byte
  // text did not replace them whole.
  for (const perms before :
       {perms::owner_read | perms::owner_write,
        perms::owner_read | perms::owner_write | perms::group_read, perms::owner_all}) {
    std::ofstream(report.string()) << std::string(1000, 'x');
    std::filesystem::permissions(report, before);
    write_file_atomically(report.string(), "new");
    EXPECT_EQ(read_file(report.string()), "new");
    EXPECT_EQ(mode(report), before);
  }
  // Pins the umask so that the expected mode is fixed: 0666 less 0022 is 0644. The old mask is put
  // back because it belongs to the whole process.
  const mode_t mask = ::umask(0022);
  write_file_atomically((dir / "fresh.json").string(), "{}");
  ::umask(mask);
  EXPECT_EQ(mode(dir / "fresh.json"),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  EXPECT_EQ(names().size(), 2u);  // nothing left beside them
}

TEST_F(ReplaceFile, APieceAtATimeReplacesTheFileOnlyWhenCommitted) {
  const auto report = dir / "report.csv";
  const std::string big(200000, 'b');  // more than the buffer holds
  const std::vector<std::string> pieces = {"head\n", "", big, "tail"};
  std::ofstream(report.string()) << "old";
  {
    FileReplacement file(report.string());
    for (const auto& piece : pieces) file.write(piece);
    // The 200000-byte piece has overflowed the buffer by now, so bytes have reached the temporary
    // file while the real name still shows the old text.
    EXPECT_EQ(read_file(report.string()), "old");
    file.commit();
  }
  EXPECT_EQ(read_file(report.string()), "head\n" + big + "tail");
  {
    FileReplacement abandoned(report.string());  // as when the writer fails half-way
    abandoned.write(big);
  }
  EXPECT_EQ(read_file(report.string()), "head\n" + big + "tail");
  EXPECT_EQ(names(), std::vector<std::string>{"report.csv"});
}

// A named pipe is written directly, and a text that fits one run of the buffer reaches it in
// one write once committed, as a text written whole does.
TEST_F(ReplaceFile, ANamedPipeGetsAShortTextInOneWriteWhenCommitted) {
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened first and without blocking: opening a pipe for writing waits for a
  // reader, and one thread plays both sides here.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string piece(10000, 'p');
  // Starts at -1 so a failed ioctl cannot pass for an empty pipe.
  int waiting_before_commit = -1;
  {
    FileReplacement file(fifo.string());
    for (int i = 0; i < 3; ++i) file.write(piece);
    ::ioctl(reader, FIONREAD, &waiting_before_commit);
    file.commit();
  }
  EXPECT_EQ(waiting_before_commit, 0);
  // Larger than the 30000 bytes expected, so a surplus would show. A failed read's -1 is clamped
  // to zero and leaves an empty text.
  std::string text(40000, '\0');
  text.resize(
      static_cast<std::size_t>(std::max<ssize_t>(::read(reader, text.data(), text.size()), 0)));
  ::close(reader);
  EXPECT_EQ(text, piece + piece + piece);
}

TEST_F(ReplaceFile, WritesDevicesDirectlyAndNamesThePathItCannotWrite) {
  EXPECT_NO_THROW(write_file_atomically("/dev/null", "text"));
  try {
    // The missing parent makes creating the temporary file fail with ENOENT, and the message must
    // name the requested path, not the random one.
    write_file_atomically((dir / "no-folder" / "r.json").string(), "x");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write " + (dir / "no-folder" / "r.json").string() +
                                         ": No such file or directory");
  }
}

}  // namespace
}  // namespace tallymere::base
