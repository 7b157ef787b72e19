/*
 * Checks the names derived from a settings folder and the way a pipe name travels through the
 * address file. The tests that touch the disk each work in a scratch folder of their own, and the
 * address tests first call service_paths to have the folders and a candidate name. The rest writes
 * chosen contents or publishes a name, then compares what read_address makes of it.
 */
#include "daemon/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "daemon/testutil.h"

namespace norvane::daemon::paths {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" and invalid UTF-8 as given. The parent folder must exist already.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Two derivations from one folder share the hash but not the pipe name, whose last 32 characters
// are drawn anew.
TEST(ServicePaths, NamesDerivedFromTheSettingsFolder) {
  testing::ScratchFolder scratch;
  auto a = service_paths(scratch.settings());
  auto b = service_paths(scratch.settings());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->dir, scratch.settings() / "daemon");
  EXPECT_EQ(a->lock_file, a->dir / "daemon.lock");
  EXPECT_EQ(a->frontend_token_file, a->dir / "frontend-token");
  EXPECT_EQ(a->plugin_token_file("0123456789abcdef"), a->dir / "tokens" / "0123456789abcdef");
  EXPECT_EQ(a->hash, b->hash);
  EXPECT_NE(a->pipe_name, b->pipe_name);
  EXPECT_TRUE(std::regex_match(a->pipe_name, std::regex(R"(\\\\\.\\pipe\\norvane-[0-9a-f]{16}-[0-9a-f]{32})")))
      << a->pipe_name;
  // 9 characters of `\\.\pipe\`, 8 of `norvane-`, 16 of hash, a hyphen and 32 random ones make 66;
  // the hash therefore starts at 17.
  EXPECT_EQ(a->pipe_name.size(), 66u);
  EXPECT_EQ(a->pipe_name.substr(17, 16), a->hash);
  for (const fs::path& folder : {a->dir, a->tokens_dir()}) {
    // lstat looks at the entry itself, so a link in the folder's place would not pass for the
    // folder; the mask leaves only the permission bits.
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(ServicePaths, FolderHash) {
  // SHA-256 of "/home/ann/.config/norvane" begins with these 8 bytes.
  EXPECT_EQ(folder_hash("/home/ann/.config/norvane"), folder_hash(std::string("/home/ann/.config/norvane")));
  EXPECT_EQ(folder_hash("abc"), "ba7816bf8f01cfea");
  // The text is hashed as it is, so paths that differ only in case get different hashes.
  EXPECT_NE(folder_hash("/a/Norvane"), folder_hash("/a/norvane"));
  // A path that is not UTF-8 is hashed through its lossy text, the same every time.
  EXPECT_EQ(folder_hash("/a/\xFF"), folder_hash("/a/\xEF\xBF\xBD"));
}

// The link's target is a real folder, so the refusal comes from the link alone.
TEST(ServicePaths, AServiceFolderThatIsALinkIsRefused) {
  testing::ScratchFolder scratch;
  fs::create_directories(scratch.settings());
  fs::create_directories(scratch.root() / "elsewhere");
  fs::create_symlink(scratch.root() / "elsewhere", scratch.settings() / "daemon");
  EXPECT_EQ(service_paths(scratch.settings()).error(), std::errc::too_many_symbolic_link_levels);
}

TEST(Address, ReadFallsBackToTheCandidateName) {
  testing::ScratchFolder scratch;
  auto p = service_paths(scratch.settings());
  ASSERT_TRUE(p);
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string expected;
  };
  // Differs from the candidate, so each case shows which of the two names came back.
  const std::string name = "\\\\.\\pipe\\norvane-x";
  const Case cases[] = {
      {std::nullopt, p->pipe_name}, {"", p->pipe_name},         {" \r\n\t", p->pipe_name}, {"\xFF\xFE", p->pipe_name},
      {name + "\n", name},          {"  " + name + "  ", name}, {name + "\r\n", name},
  };
  for (const Case& c : cases) {
    // Removes what the case before wrote; a case without content must find no file.
    fs::remove(p->address_file());
    if (c.content) write_file(p->address_file(), *c.content);
    EXPECT_EQ(read_address(*p), c.expected);
  }
}

TEST(Address, WriteReplacesTheFile) {
  testing::ScratchFolder scratch;
  auto p = service_paths(scratch.settings());
  ASSERT_TRUE(p);
  ASSERT_TRUE(write_address(*p, "\\\\.\\pipe\\norvane-one"));
  ASSERT_TRUE(write_address(*p, p->pipe_name));
  EXPECT_EQ(read_address(*p), p->pipe_name);
  std::ifstream in(p->address_file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), p->pipe_name);  // no line end

  // A missing service folder is made again; a folder in the file's place cannot be replaced.
  fs::remove_all(p->dir);
  // Publishing succeeds although the whole folder was removed, because write_address ensures it
  // first.
  ASSERT_TRUE(write_address(*p, "y"));
  fs::remove(p->address_file());
  fs::create_directories(p->address_file() / "inside");
  auto failed = write_address(*p, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Couldn't use " + p->address_file().string() + ": Is a directory.");
}

TEST(Address, AKilledWritersTemporaryGoesWithTheNextWrite) {
  testing::ScratchFolder scratch;
  auto p = service_paths(scratch.settings());
  ASSERT_TRUE(p);
  // What a service killed between making its temporary file and renaming it leaves: no process holds
  // it, and its process id is not in use.
  const fs::path left = p->dir / ".address.999999999-0.tmp";
  // The file is only moments old, well under the one-minute age, so it goes because of its unused
  // process id.
  write_file(left, "\\\\.\\pipe\\norvane-half");
  ASSERT_TRUE(write_address(*p, p->pipe_name));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(read_address(*p), p->pipe_name);
}

}  // namespace
}  // namespace norvane::daemon::paths
