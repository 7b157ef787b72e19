#include "import.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "local_db/testutil.h"
#include "platform/files.h"

namespace norvane::import {
namespace {

namespace fs = std::filesystem;

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "ws";
    src_ = dir_.path() / "src";
    fs::create_directories(root_);
    fs::create_directories(src_);
  }
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ImportOutcome run(const std::string& into, std::vector<std::string> sources, bool probe = false,
                    bool replace = false) {
    return copy_sources(root_.string(), into, sources, probe, replace);
  }

  store::testing::TempFolder dir_;
  fs::path root_, src_;
};

TEST_F(ImportTest, TargetFolderTexts) {
  write(src_ / "f", "x");
  for (const char* into : {"/abs", "a\\b", "C:", "a/./b", "a/../b", ".."}) {
    EXPECT_EQ(run(into, {(src_ / "f").string()}), (ImportOutcome{{}, {}, {}, {{into, std::string(kNotAFolder)}}}))
        << into;
  }
  EXPECT_EQ(run("", {(src_ / "f").string()}).copied, (std::vector<std::string>{"f"}));
  EXPECT_EQ(run("deep/er/", {(src_ / "f").string()}).copied, (std::vector<std::string>{"deep/er/f"}));
  EXPECT_EQ(read(root_ / "deep/er/f"), "x");
  EXPECT_EQ(run("", {"/"}).errors, (std::vector<ImportError>{{"/", std::string(kNoName)}}));
}

// A source is copied under its last name; a trailing "/" or "/." does not hide it.
TEST_F(ImportTest, TheNameOfASource) {
  write(src_ / "dir/f", "x");
  for (const std::string& source : {(src_ / "dir").string() + "/", (src_ / "dir").string() + "/."}) {
    fs::remove_all(root_ / "dir");
    EXPECT_EQ(run("", {source}), (ImportOutcome{{"dir/f"}, {}, {}, {}})) << source;
  }
  for (const std::string& source : {std::string("/"), std::string("/."), (src_ / "dir").string() + "/.."})
    EXPECT_EQ(run("", {source}), (ImportOutcome{{}, {}, {}, {{source, std::string(kNoName)}}})) << source;
}

TEST_F(ImportTest, ALinkInsideTheWorkspaceNeverLeadsOutside) {
  const fs::path outside = dir_.path() / "outside";
  write(outside / "victim", "keep me");
  fs::create_directory_symlink(outside, root_ / "link");
  write(src_ / "victim", "new");
  EXPECT_EQ(resolve_workspace_folder(root_.string(), "link"), std::unexpected(std::string(kNotAFolder)));
  EXPECT_EQ(resolve_workspace_folder(root_.string(), "link/sub"), std::unexpected(std::string(kNotAFolder)));
  auto out = run("link", {(src_ / "victim").string()}, false, true);
  EXPECT_EQ(out.errors, (std::vector<ImportError>{{"link", std::string(kNotAFolder)}}));
  EXPECT_EQ(read(outside / "victim"), "keep me");
  EXPECT_EQ(import::make_folder(root_.string(), "link/new"), std::unexpected(std::string(kNotAFolder)));
  EXPECT_FALSE(fs::exists(outside / "new"));
}

// A link where the new folder would go takes its place, whatever it leads to: the name is taken.
TEST_F(ImportTest, MakeFolderWhereALinkStands) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "art");
  fs::create_directory_symlink(outside, root_ / "art/out");
  fs::create_directory_symlink(root_ / "art", root_ / "inside");
  fs::create_symlink(dir_.path() / "nowhere", root_ / "art/gone");
  for (const std::string path : {"art/out", "inside", "art/gone", "art/gone/"}) {
    const std::string shown = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    auto made = make_folder(root_.string(), path);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error(), shown + " already exists.");
  }
  EXPECT_EQ(make_folder(root_.string(), "inside/new"), std::unexpected(std::string(kNotAFolder)));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root_ / "art/new"));
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(ImportTest, ProbePlainAndReplacingImports) {
  write(src_ / "a.txt", "new a");
  write(src_ / "dir/b", "b");
  write(src_ / "dir/a", "a");
  write(src_ / "dir/A", "A");
  write(root_ / "dir/old", "old");
  auto probe = run("", {(src_ / "a.txt").string(), (src_ / "dir").string()}, true);
  EXPECT_EQ(probe, (ImportOutcome{{}, {"dir"}, {}, {}}));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));

  auto plain = run("", {(src_ / "dir").string()});
  EXPECT_EQ(plain, (ImportOutcome{{}, {}, {"dir"}, {}}));
  EXPECT_EQ(read(root_ / "dir/old"), "old");

  auto replacing = run("", {(src_ / "dir").string()}, false, true);
  EXPECT_EQ(replacing, (ImportOutcome{{"dir/A", "dir/a", "dir/b"}, {}, {}, {}}));
  EXPECT_FALSE(fs::exists(root_ / "dir/old"));
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".norvane-")) << entry.path();
}

TEST_F(ImportTest, AFailedReplacingCopyKeepsTheOldContent) {
  write(root_ / "dir/old", "old");
  write(src_ / "dir/ok", "ok");
  fs::create_directory_symlink(dir_.path() / "nowhere", src_ / "dir/broken");
  auto out = run("", {(src_ / "dir").string()}, false, true);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].path, "dir/broken");
  EXPECT_TRUE(out.copied.empty());
  EXPECT_EQ(read(root_ / "dir/old"), "old");
  EXPECT_FALSE(fs::exists(root_ / "dir/ok"));
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".norvane-")) << entry.path();
}

// Old content that can't all be removed once the new content has taken its name (a file in it that
// can't be deleted) is a failure of that name, not a clean replacement.
TEST_F(ImportTest, OldContentThatCannotBeRemovedIsReported) {
  write(src_ / "dir/new", "new");
  write(root_ / "dir/keep/stuck", "old");
  // An undeletable file, or a folder nothing can be removed from; as the superuser only the first holds.
  const bool immutable = store::testing::set_immutable(root_ / "dir/keep/stuck", true);
  if (!immutable && ::geteuid() == 0) GTEST_SKIP() << "this file system keeps no immutable flag";
  if (!immutable) fs::permissions(root_ / "dir/keep", fs::perms::owner_read | fs::perms::owner_exec);
  const auto out = run("", {(src_ / "dir").string()}, false, true);
  // What is left of the old content, found again to be cleared.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.path().filename() == "stuck") store::testing::set_immutable(entry.path(), false);
    if (entry.path().filename() == "keep") fs::permissions(entry.path(), fs::perms::owner_all);
  }
  EXPECT_EQ(out.copied, (std::vector<std::string>{"dir/new"}));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].path, "dir");
  EXPECT_FALSE(out.errors[0].error.empty());
  EXPECT_EQ(read(root_ / "dir/new"), "new");
}

// The old content of a replaced name goes only once the new content's name is on disk: a power cut
// right after the removal must not leave the name with neither.
TEST_F(ImportTest, AReplacedNameIsFlushedBeforeItsOldContentGoes) {
  struct Case {
    std::string name;
    std::string new_file;  // beneath the source, relative to it
    std::string old_file;  // beneath the workspace, relative to it
  };
  for (const Case& c : {Case{"one.txt", "one.txt", "one.txt"}, Case{"art", "art/new.png", "art/old.png"}}) {
    SCOPED_TRACE(c.name);
    write(src_ / c.new_file, "new");
    write(root_ / c.old_file, "old");
    int flushes = 0;
    bool old_kept = false;
    bool new_in_place = false;
    platform::set_folder_sync_observer([&](const fs::path& folder) {
      if (fs::weakly_canonical(folder) != fs::weakly_canonical(root_)) return;
      ++flushes;
      new_in_place = read(root_ / c.new_file) == "new";
      for (const auto& entry : fs::directory_iterator(root_))
        if (entry.path().filename().string().starts_with(".norvane-replaced-")) old_kept = true;
    });
    const auto out = run("", {(src_ / c.name).string()}, false, true);
    platform::set_folder_sync_observer({});
    EXPECT_EQ(out.copied, (std::vector<std::string>{c.new_file}));
    EXPECT_TRUE(out.errors.empty());
    EXPECT_GE(flushes, 1) << "the replaced name was never flushed";
    EXPECT_TRUE(new_in_place);
    EXPECT_TRUE(old_kept) << "the old content went before the new name was flushed";
    for (const auto& entry : fs::directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".norvane-")) << entry.path();
  }
}

// A copy that fails part-way (here the disk refuses more bytes) must not leave the first part of the
// file under its name: the next refresh would show it as a new file, whole to all appearances.
TEST_F(ImportTest, AFileThatFailsPartWayLeavesNoPartOfItUnderItsName) {
  const std::string big(3u << 20, 'b');
  write(src_ / "big.bin", big);
  write(src_ / "pack/big.bin", big);
  write(src_ / "pack/small", "s");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = 1u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto top = run("", {(src_ / "big.bin").string()});
  const auto in_folder = run("", {(src_ / "pack").string()});
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(top.copied.empty());
  ASSERT_EQ(top.errors.size(), 1u);
  EXPECT_EQ(top.errors[0].path, "big.bin");
  EXPECT_EQ(in_folder.copied, (std::vector<std::string>{"pack/small"}));
  ASSERT_EQ(in_folder.errors.size(), 1u);
  EXPECT_EQ(in_folder.errors[0].path, "pack/big.bin");
  for (const fs::path& at : {root_ / "big.bin", root_ / "pack/big.bin"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << at;
  for (const fs::path& folder : {root_, root_ / "pack"})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".norvane-")) << entry.path();
}

TEST_F(ImportTest, SourcesInsideTheWorkspaceOrHoldingTheTarget) {
  write(root_ / "in/f", "x");
  fs::create_directories(src_ / "t");
  EXPECT_EQ(run("", {root_.string(), (root_ / "in").string()}).skipped, (std::vector<std::string>{"ws", "in"}));
  // A source folder that holds the workspace (and so the target folder).
  EXPECT_EQ(run("in", {dir_.path().string()}).skipped, (std::vector<std::string>{dir_.path().filename().string()}));
}

TEST_F(ImportTest, LinkLoopsInTheSourceEnd) {
  write(src_ / "loop/f", "x");
  fs::create_directory_symlink(src_ / "loop", src_ / "loop/again");
  auto out = run("", {(src_ / "loop").string()});
  EXPECT_EQ(out.copied, (std::vector<std::string>{"loop/f"}));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].path, "loop/again");
}

// Two links to one shared folder are no loop: each is copied as the folder it leads to.
TEST_F(ImportTest, TwoLinksToOneFolderAreBothCopied) {
  const fs::path shared = dir_.path() / "shared";
  write(shared / "t.png", "t");
  fs::create_directories(src_ / "level");
  fs::create_directory_symlink(shared, src_ / "level/a");
  fs::create_directory_symlink(shared, src_ / "level/b");
  auto out = run("", {(src_ / "level").string()});
  EXPECT_EQ(out, (ImportOutcome{{"level/a/t.png", "level/b/t.png"}, {}, {}, {}}));
  EXPECT_EQ(read(root_ / "level/b/t.png"), "t");
}

// A link in the source to the target folder, or to a folder holding it, would copy the copy
// again inside itself, one level deeper each time.
TEST_F(ImportTest, ALinkInTheSourceToTheCopysOwnPlaceEnds) {
  write(src_ / "f", "x");
  write(root_ / "dest/keep", "k");
  for (const fs::path& to : {root_ / "dest", root_}) {
    fs::remove_all(root_ / "dest/src");
    fs::remove(src_ / "loop");
    fs::create_directory_symlink(to, src_ / "loop");
    auto out = run("dest", {src_.string()});
    EXPECT_EQ(out.copied, (std::vector<std::string>{"dest/src/f"})) << to;
    ASSERT_EQ(out.errors.size(), 1u) << to;
    EXPECT_EQ(out.errors[0].path, "dest/src/loop") << to;
    EXPECT_FALSE(fs::exists(root_ / "dest/src/loop/src")) << to;
    EXPECT_EQ(read(root_ / "dest/keep"), "k");
  }
}

// A dropped folder unpacked from an archive may hold a named pipe, or a link to a device such as
// /dev/zero: neither is a file to copy. Reading one would wait for ever or never end.
TEST_F(ImportTest, PipesAndDevicesInTheSourceAreNotCopied) {
  write(src_ / "pack/c-file", "x");
  fs::create_symlink("/dev/null", src_ / "pack/a-device");
  ASSERT_EQ(::mkfifo((src_ / "pack/b-pipe").c_str(), 0600), 0);
  auto out = run("", {(src_ / "pack").string()});
  EXPECT_EQ(out.copied, (std::vector<std::string>{"pack/c-file"}));
  ASSERT_EQ(out.errors.size(), 2u);
  EXPECT_EQ(out.errors[0].path, "pack/a-device");
  EXPECT_EQ(out.errors[1].path, "pack/b-pipe");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "pack/a-device")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "pack/b-pipe")));
}

TEST_F(ImportTest, MakeFolder) {
  EXPECT_EQ(make_folder(root_.string(), "x/y"), "x");
  EXPECT_TRUE(fs::is_directory(root_ / "x/y"));
  EXPECT_EQ(make_folder(root_.string(), "x/z/"), "x/z");
  EXPECT_EQ(make_folder(root_.string(), "x/y"), std::unexpected(std::string("x/y already exists.")));
  EXPECT_EQ(make_folder(root_.string(), "/x"), std::unexpected(std::string(kNotAFolder)));
  auto bad = make_folder(root_.string(), "a:b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("a:b can't be used: ")) << bad.error();
  auto reserved = make_folder(root_.string(), "ok/aux");
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().starts_with("ok/aux can't be used: ")) << reserved.error();
  EXPECT_FALSE(fs::exists(root_ / "ok"));
}

}  // namespace
}  // namespace norvane::import
