/*
 * Exercises the token files on real files in a scratch folder: trimming and encoding on read,
 * replacement with owner-only permissions, reuse or repair of an existing file, and creators
 * racing for one path. The last test compares tokens in memory. Files are written and read back
 * directly, so the checks do not depend on the functions being tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "daemon/frontend/frontend.h"
#include "daemon/testutil.h"

namespace norvane::daemon::frontend {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// regex_match has to cover the whole string, so a trailing newline or a 65th digit fails.
bool is_token(const std::string& t) {
  return std::regex_match(t, std::regex("[0-9a-f]{64}"));
}

TEST(TokenFiles, ReadTrimsAndChecksNoLength) {
  testing::ScratchFolder scratch;
  const fs::path file = scratch.root() / "t";
  write_file(file, "  abc\r\n");
  EXPECT_EQ(*read_token_file(file), "abc");
  // The byte 0xFF cannot occur in UTF-8, so this read fails on encoding, not on a missing file.
  write_file(file, "\xFF");
  EXPECT_FALSE(read_token_file(file));
  EXPECT_EQ(read_token_file(scratch.root() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(TokenFiles, FreshTokenReplacesTheFileOwnerOnly) {
  testing::ScratchFolder scratch;
  const fs::path file = scratch.root() / "frontend-token";
  auto first = write_fresh_token(file);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_token(*first));
  EXPECT_EQ(content(file), *first);
  auto second = write_fresh_token(file);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(content(file), *second);
  struct stat st {};
  // lstat does not follow links, so the mode belongs to the entry at this path itself.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link in the file's place is removed, never written through.
  fs::remove(file);
  // The link's target does not exist, so a write through the link would create it and the check
  // below would notice.
  fs::create_symlink(scratch.root() / "target", file);
  ASSERT_TRUE(write_fresh_token(file));
  EXPECT_FALSE(fs::exists(scratch.root() / "target"));
  EXPECT_FALSE(fs::is_symlink(file));
}

TEST(TokenFiles, ReadOrCreate) {
  testing::ScratchFolder scratch;
  const fs::path file = scratch.root() / "ws";
  auto made = read_or_create_token(file);
  ASSERT_TRUE(made);
  EXPECT_TRUE(is_token(*made));
  EXPECT_EQ(*read_or_create_token(file), *made);

  // Z is not a hex digit, so this value cannot have been generated; getting it back proves the
  // file was kept.
  const std::string odd(64, 'Z');
  write_file(file, odd + "\n");
  EXPECT_EQ(*read_or_create_token(file), odd);  // any 64 characters are accepted

  // 63 and 65 sit on either side of the accepted length. Each round waits out all the attempts,
  // roughly half a second, before the file is replaced.
  for (std::size_t length : {10u, 63u, 65u}) {
    write_file(file, std::string(length, 'a'));
    auto replaced = read_or_create_token(file);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(is_token(*replaced));
    EXPECT_EQ(content(file), *replaced);
  }
}

TEST(TokenFiles, ConcurrentCreatorsAgree) {
  testing::ScratchFolder scratch;
  const fs::path file = scratch.root() / "ws";
  std::vector<std::future<std::string>> creators;
  // One creator wins the exclusive create; the others may see an empty file first and must retry
  // until the token is there. A failure becomes an empty string, which either adds a second
  // element to the set or, if all fail, is rejected by is_token.
  for (int i = 0; i < 8; ++i)
    creators.push_back(std::async(std::launch::async, [&] { return read_or_create_token(file).value_or(""); }));
  std::set<std::string> tokens;
  for (auto& c : creators) tokens.insert(c.get());
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(is_token(*tokens.begin()));
}

TEST(TokenFiles, TokensMatchOnlyInFull) {
  const std::string token(64, 'a');
  EXPECT_TRUE(token_matches(token, token));
  // The comparison does not trim; that is left to reading the file.
  EXPECT_FALSE(token_matches(token, token + "\n"));
  EXPECT_FALSE(token_matches(token, token.substr(0, 63)));
  EXPECT_FALSE(token_matches(token, std::string(63, 'a') + "b"));
  EXPECT_FALSE(token_matches(token, ""));
  EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace norvane::daemon::frontend
