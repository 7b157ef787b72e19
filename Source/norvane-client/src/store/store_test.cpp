/*
 * Exercises the error sentences, the choice and creation of the settings folder, and the atomic
 * file write, against real folders on disk. The folder tests set environment variables through
 * ScopedEnv, call config_dir, then compare the returned path, the error's kind and path, or the
 * permission bits. Each fixture owns a TempFolder that is built anew for each test, so tests share
 * no files. The environment, the umask and the current folder belong to the whole process, so a
 * change to one of them reaches beyond the test that makes it.
 */
#include "store/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "local_db/local_db.h"
#include "store/client.h"
#include "store/registry.h"
#include "store/testutil.h"
#include "store/trust.h"

namespace norvane::store {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

TEST(StoreErrorText, EveryVariantReadsAsItsSentence) {
  struct Case {
    StoreError error;
    std::string text;
  };
  // Some rows test more than wording: "ébauche" starts with a two-byte character, and "ßtraße"
  // grows to "SStraße" because only the first ß is upper-cased.
  const Case cases[] = {
      {StoreError::io("/cfg/trust.json", std::make_error_code(std::errc::permission_denied)),
       "Couldn't use /cfg/trust.json: Permission denied."},
      {StoreError::io("/cfg/workspaces/ab/state.db", "database is locked"),
       "Couldn't use /cfg/workspaces/ab/state.db: database is locked."},
      {StoreError::newer("the trust settings", "/cfg/trust.json", 2),
       "The trust settings at /cfg/trust.json was written by a newer Norvane (format 2); update Norvane to read it."},
      {StoreError::corrupt("the device file", "/cfg/device.json", "expected value at line 1 column 1"),
       "The device file at /cfg/device.json is damaged: expected value at line 1 column 1."},
      {StoreError::corrupt("ébauche list", "/cfg/x", "m"), "Ébauche list at /cfg/x is damaged: m."},
      {StoreError::corrupt("ßtraße", "/cfg/x", "m"), "SStraße at /cfg/x is damaged: m."},
      {StoreError::io("/cfg/bad\xff"
                      "name",
                      "gone"),
       "Couldn't use /cfg/bad\xEF\xBF\xBDname: gone."},
      {StoreError::no_config_dir(), "This system has no folder for Norvane's settings; set NORVANE_CONFIG_DIR to one."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

class ConfigDir : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of the test body, so ScopedEnv objects and open files are
  // gone before the folder is deleted.
  TempFolder temp;
};

TEST_F(ConfigDir, ExplicitFolderIsUsedAsGivenAndCreatedOwnerOnly) {
  // Neither "a" nor "b" exists yet, so the parent has to be created too.
  const auto folder = temp / "a" / "b";
  ScopedEnv env("NORVANE_CONFIG_DIR", folder.c_str());
  auto dir = config_dir();
  // ASSERT leaves the test on failure; going on would dereference an expected that holds an error,
  // which is undefined.
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(testing::mode_of(folder), 0700u);
}

// A settings folder that was there already (made by hand, or by an older build, with the usual
// umask) is tightened, and every file the settings code writes in it is the user's alone.
TEST_F(ConfigDir, AnExistingFolderIsTightenedAndEveryFileInItIsOwnerOnly) {
  // With umask 022 a file created with mode 0666 comes out as 0644, so the umask alone can't make
  // the check below pass: the writers have to ask for an owner-only mode themselves.
  const mode_t old_umask = ::umask(022);
  const auto folder = temp / "cfg";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  ScopedEnv env("NORVANE_CONFIG_DIR", folder.c_str());
  auto dir = config_dir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(testing::mode_of(folder), 0700u);

  auto store = Store::open(*dir);  // device.json
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(save_settings(*dir, true));
  // set_ca_disabled commits even when there is no host to remove, so this one call is enough to
  // get trust.json written.
  ASSERT_TRUE((*store)->with_trust([](TrustFile& trust) { return trust.set_ca_disabled(true); }));
  std::filesystem::create_directory(temp / "game");
  auto registry = load_registry(*dir);
  ASSERT_TRUE(registry);
  auto entry = registry->upsert_workspace(temp / "game", "https://s:443", "p1", "Game", "@artist");
  ASSERT_TRUE(entry);
  // The database stays open while the folder is walked, because SQLite normally deletes the -wal
  // file when the last connection closes.
  auto db = local_db::StateDb::open(*dir, entry->id);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->save_ignore("i1", "*.tmp"));

  std::vector<std::string> seen;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(item.path(), folder).string();
    seen.push_back(name);
    // The mask 077 keeps the bits of group and others: 0600 and 0700 give 0, while 0644 gives 044
    // and fails.
    EXPECT_EQ(testing::mode_of(item.path()) & 077, 0u) << name;
  }
  ::umask(old_umask);
  // The loop above would also pass on an empty folder, so the expected names are looked up
  // separately.
  for (const char* written : {"device.json", "settings.json", "trust.json", "workspaces.json"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), written), seen.end()) << written;
  EXPECT_NE(std::find(seen.begin(), seen.end(), "workspaces/" + entry->id + "/state.db-wal"), seen.end());
}

TEST_F(ConfigDir, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away takes root";
  const auto folder = temp / "theirs";
  std::filesystem::create_directory(folder);
  // Root can normally use a folder whoever owns it, so the refusal has to come from a check of the
  // owner and not from a denied system call.
  ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
  ScopedEnv env("NORVANE_CONFIG_DIR", folder.c_str());
  auto dir = config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(dir.error().path, folder);
}

TEST_F(ConfigDir, EmptyVariableMeansNoFolderEvenWithADefault) {
  ScopedEnv env("NORVANE_CONFIG_DIR", "");
  // A usable default is on offer here, so the error shows that an empty variable ends the search
  // instead of falling through.
  ScopedEnv xdg("XDG_CONFIG_HOME", temp.path().c_str());
  auto dir = config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, StoreError::Kind::NoConfigDir);
}

TEST_F(ConfigDir, RelativeFolderIsCreatedBelowTheCurrentFolder) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  ScopedEnv env("NORVANE_CONFIG_DIR", "rel/cfg");
  auto dir = config_dir();
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // process inside a folder about to be deleted.
  std::filesystem::current_path(old);
  ASSERT_TRUE(dir);
  // The path comes back relative, as given, so it names the new folder only while the current
  // folder is the one it was created from.
  EXPECT_EQ(*dir, std::filesystem::path("rel/cfg"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "rel" / "cfg"));
}

TEST_F(ConfigDir, DefaultsToTheUserConfigurationFolder) {
  // nullptr removes the variable, which lets the default apply; an empty value would rule out a
  // folder.
  ScopedEnv env("NORVANE_CONFIG_DIR", nullptr);
  {
    // The temporary path lives to the end of this declaration, which is long enough because setenv
    // copies the value.
    ScopedEnv xdg("XDG_CONFIG_HOME", (temp / "xdg").c_str());
    auto dir = config_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, temp / "xdg" / "Norvane" / "client-1");
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
  }
  {
    // Without XDG_CONFIG_HOME the default is built from HOME, with ".config" added.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", (temp / "home").c_str());
    auto dir = config_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, temp / "home" / ".config" / "Norvane" / "client-1");
  }
}

TEST_F(ConfigDir, FolderThatCannotBeMadeIsAnIoErrorNamingIt) {
  testing::write_text(temp / "file", "x");
  std::filesystem::create_directory(temp / "real");
  std::filesystem::create_directory_symlink(temp / "real", temp / "link");
  // The first folder would lie below a plain file, so it can't be created. The second is a link to
  // a real folder and is refused although its target exists.
  for (const auto& folder : {temp / "file" / "cfg", temp / "link"}) {
    ScopedEnv env("NORVANE_CONFIG_DIR", folder.c_str());
    auto dir = config_dir();
    ASSERT_FALSE(dir) << folder;
    EXPECT_EQ(dir.error().kind, StoreError::Kind::Io);
    EXPECT_EQ(dir.error().path, folder);
  }
}

class AtomicWrite : public ::testing::Test {
 protected:
  TempFolder temp;
};

TEST_F(AtomicWrite, CreatesFoldersReplacesContentAndLeavesNoTemporaryFile) {
  const auto target = temp / "new" / "deeper" / "trust.json";
  // The first write meets two missing parent folders, the second an existing target, so creating
  // and replacing are both covered.
  ASSERT_TRUE(write_file_atomically(target, "first"));
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(testing::read_text(target), "second");
  EXPECT_EQ(testing::names_in(target.parent_path()), std::vector<std::string>{"trust.json"});
}

TEST_F(AtomicWrite, TemporaryFilesLeftByAKilledWriterGoWithTheNextWrite) {
  // The cleanup takes files of finished processes, so the leftover must come from a child that has
  // ended. The child leaves through _exit because a normal return would run the fixture's
  // destructor and delete the folder the parent still uses.
  const pid_t writer = ::fork();
  if (writer == 0) {
    // Killed between creating its temporary file and renaming it.
    auto file = open_for_write_preset(platform::next_temp_path(temp / "trust.json"));
    ::_exit(file ? 0 : 1);
  }
  // Waiting also reaps the child; until then its process id would still exist as a zombie.
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The temporary name is chosen by next_temp_path, so the test finds it by listing the folder.
  const auto left = testing::names_in(temp.path());
  ASSERT_EQ(left.size(), 1u);
  // Only files left a while ago are removed, so the file is dated back an hour; a fresh one could
  // be kept.
  std::filesystem::last_write_time(temp / left[0],
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(write_file_atomically(temp / "trust.json", "{}"));
  EXPECT_EQ(testing::names_in(temp.path()), std::vector<std::string>{"trust.json"});
}

TEST_F(AtomicWrite, ParentThatCannotBeCreatedIsNamed) {
  testing::write_text(temp / "plain", "x");
  // "plain" is a file, so creating "plain/sub" fails, and the error names that folder rather than
  // f.json.
  auto written = write_file_atomically(temp / "plain" / "sub" / "f.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(written.error().path, temp / "plain" / "sub");
}

TEST_F(AtomicWrite, FailedRenameNamesTheTargetKeepsItAndRemovesTheTemporaryFile) {
  const auto target = temp / "busy.json";
  // A file can't be renamed over a folder, so the write fails after the temporary file has been
  // made, which is the case where it must be cleaned up.
  std::filesystem::create_directory(target);
  testing::write_text(target / "inside", "old");
  auto written = write_file_atomically(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(written.error().path, target);
  EXPECT_EQ(testing::read_text(target / "inside"), "old");
  EXPECT_EQ(testing::names_in(temp.path()), std::vector<std::string>{"busy.json"});
}

TEST_F(AtomicWrite, PresetOpenRefusesAnExistingFile) {
  const auto path = temp / "token";
  auto first = open_for_write_preset(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::write_all(first->get(), "abc"), std::error_code{});
  auto second = open_for_write_preset(path);
  ASSERT_FALSE(second);
  // Comparing with std::errc matches the portable condition, so the system's EEXIST counts as
  // file_exists.
  EXPECT_EQ(second.error(), std::errc::file_exists);
}

}  // namespace
}  // namespace norvane::store
