#include "tallymere/base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tallymere::base {
namespace {

TEST(Files, ReadsFilesWholeAndRefusesMissingOnesAndDirectories) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "tallymere-files-test";
  std::filesystem::create_directories(dir);
  const std::string bytes("a\0b\r\nc", 6);
  std::ofstream((dir / "f.bin").string(), std::ios::binary) << bytes;
  EXPECT_EQ(read_file((dir / "f.bin").string()), bytes);
  EXPECT_EQ(read_file((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(read_file(dir.string()), std::nullopt);  // a directory
  EXPECT_EQ(read_file("/dev/null"), "");             // a device reads as what it holds
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallymere::base
