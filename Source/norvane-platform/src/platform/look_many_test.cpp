#include "platform/look_many.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/beneath.h"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

// A folder with one of each kind of entry and, with `add_many`, many files.
class LookMany : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("look_many_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "file") << "12345";
    std::ofstream(dir_ / "ro") << "x";
    fs::permissions(dir_ / "ro", fs::perms::owner_read);
    fs::create_symlink(dir_ / "file", dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    folder_ = *open_root(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void add_many(int count) {
    for (int i = 0; i < count; ++i) std::ofstream(dir_ / ("f" + std::to_string(i))) << std::string(i, 'a');
  }

  // What a look gives, as text per name.
  std::map<std::string, std::string> looked(const std::vector<std::string>& names) {
    std::vector<const char*> pointers;
    for (const auto& name : names) pointers.push_back(name.c_str());
    std::vector<std::expected<EntryInfo, std::error_code>> out;
    look_at_names(folder_.get(), pointers, out);
    std::map<std::string, std::string> text;
    for (std::size_t i = 0; i < names.size(); ++i) text[names[i]] = describe(out[i]);
    return text;
  }

  static std::string describe(const std::expected<EntryInfo, std::error_code>& info) {
    if (!info) return "error " + std::to_string(info.error().value());
    return std::to_string(static_cast<int>(info->kind)) + " " + std::to_string(info->size) + " " +
           std::to_string(info->mtime_ns) + (info->writable ? " w" : " r");
  }

  // The same look through fstatat.
  std::string by_fstatat(const std::string& name) const {
    struct ::stat st {};
    if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "error " + std::to_string(errno);
    const int kind = S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? 2 : 3;
    return std::to_string(kind) + " " + std::to_string(st.st_size) + " " +
           std::to_string(time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) + ((st.st_mode & S_IWUSR) ? " w" : " r");
  }

  fs::path dir_;
  UniqueFd folder_;
};

TEST_F(LookMany, EachNameIsLookedAtAsFstatatDoes) {
  add_many(300);
  std::vector<std::string> names = {"file", "ro", "link", "pipe", "sub", "missing", "file"};
  for (int i = 0; i < 300; ++i) names.push_back("f" + std::to_string(i));
  std::map<std::string, std::string> expected;
  for (const auto& name : names) expected[name] = by_fstatat(name);
  EXPECT_EQ(expected["link"].substr(0, 1), "2");  // the link itself, not its target
  EXPECT_EQ(expected["missing"], "error " + std::to_string(ENOENT));
  EXPECT_EQ(looked(names), expected);
}

TEST_F(LookMany, AListingGivesEveryEntryWithWhatALookGives) {
  add_many(200);
  auto listing = list_folder(folder_.get());
  ASSERT_TRUE(listing.has_value());
  std::map<std::string, EntryKind> kinds;
  for (const auto& entry : *listing) kinds[entry.name] = entry.info.kind;
  EXPECT_EQ(kinds.size(), 205u);
  EXPECT_EQ(kinds["file"], EntryKind::File);
  EXPECT_EQ(kinds["sub"], EntryKind::Folder);
  EXPECT_EQ(kinds["link"], EntryKind::Link);
  EXPECT_EQ(kinds["pipe"], EntryKind::Other);
  for (const auto& entry : *listing) {
    if (entry.info.kind != EntryKind::File) continue;
    struct ::stat st {};
    ASSERT_EQ(::fstatat(folder_.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(entry.info.size, static_cast<std::uint64_t>(st.st_size)) << entry.name;
    EXPECT_EQ(entry.info.writable, entry.name != "ro") << entry.name;
  }
  // Listed again from the start, and names only.
  auto again = list_folder(folder_.get(), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 205u);
  EXPECT_TRUE(
      std::all_of(again->begin(), again->end(), [](const FolderEntry& e) { return e.info.kind == EntryKind::Other; }));
}

// A folder its reader may list but not search (read without execute permission) gives names whose
// entries can't be looked at: that is a folder that can't be read, not a folder of vanished entries
// (the scan would report its tracked files as deleted). Its listing fails; an entry gone meanwhile is
// still left out (above). Run as another user in a child when the test runs as root, which no
// permission stops.
TEST_F(LookMany, AFolderThatCanBeListedButNotSearchedFailsItsListing) {
  const fs::path closed = dir_ / "closed";
  fs::create_directories(closed / "inner");
  std::ofstream(closed / "file") << "x";
  fs::permissions(closed, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const int fd = ::open(closed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ::_exit(4);
    auto listing = list_folder(fd);
    if (listing) ::_exit(listing->empty() ? 1 : 2);
    ::_exit(listing.error() == std::errc::permission_denied ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(closed, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: listed as empty, 2: listed partly, 3-5: the child's own set-up";
}

}  // namespace
}  // namespace norvane::platform
