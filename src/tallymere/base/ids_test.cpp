/*
 * Checks UUIDs for form, uniqueness and independence across a fork, and SHA-256 against known
 * digests and against itself when fed in pieces. The generator hands out bytes from a per-thread
 * block, so the tests draw many ids and fork with a block partly used.
 */
#include "tallymere/base/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace tallymere::base {
namespace {

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex.
bool has_uuid4_form(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos)
      return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, whose top two
  // bits, 10, allow just 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Ids, Uuid4IsRandomVersionFour) {
  EXPECT_FALSE(has_uuid4_form("123e4567-e89b-12d3-a456-426614174000"));  // version 1
  std::set<std::string> seen;
  // Enough ids to draw several blocks of random bytes.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid4();
    EXPECT_TRUE(has_uuid4_form(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, ForkedChildDoesNotRepeatTheParentsUuids) {
  new_uuid4();  // the parent holds random bytes it has not used yet
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // The child inherits a copy of the parent's unused bytes; without a fresh draw its id would
  // equal the one the parent takes below.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_uuid4();
    _exit(write(pipe_ends[1], id.data(), id.size()) == 36 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early gives end of file instead of a
  // read that never returns.
  close(pipe_ends[1]);
  char child_id[36];
  ASSERT_EQ(read(pipe_ends[0], child_id, sizeof child_id), 36);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_NE(std::string(child_id, 36), new_uuid4());
}

TEST(Ids, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Ids, Sha256OfPiecesIsTheDigestOfTheirJoinedText) {
  // No pieces and one empty piece must both give the digest of the empty text.
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"a", "", "bc"}, {std::string(100000, 'x'), "tail"}};
  for (const auto& pieces : cases) {
    Sha256Digest digest;
    std::string joined;
    for (const auto& piece : pieces) {
      digest.write(piece);
      joined += piece;
    }
    EXPECT_EQ(digest.hex(), sha256_hex(joined)) << pieces.size() << " pieces";
  }
}

}  // namespace
}  // namespace tallymere::base
