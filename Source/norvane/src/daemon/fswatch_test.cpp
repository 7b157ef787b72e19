/*
 * Sends hand-made change events to dispatch and checks which registration receives which report.
 * The fixture registers two folders whose callbacks append to a Recorder each, and take() empties
 * a Recorder, so an assertion sees just the events sent since the previous take(). Synthetic
 * events are delivered before dispatch returns, so those checks need no waiting; the test that
 * writes a real file waits for the watcher's thread. TearDown unregisters what SetUp registered,
 * which the tests that count registrations depend on.
 */
#include "daemon/fswatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "daemon/server/testutil.h"

namespace norvane::daemon::fswatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FolderChange;
using K = FolderChange::Kind;
using M = FolderChange::Modify;
using List = std::vector<std::string>;

// Locked because real events arrive on the watcher's thread. The callback captures this, so a
// Recorder must outlive its registration.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<ChangeReport> reports;
  std::shared_ptr<const Callback> callback() {
    return std::make_shared<const Callback>([this](const ChangeReport& r) {
      std::lock_guard lock(m);
      reports.push_back(r);
      cv.notify_all();
    });
  }
  std::vector<ChangeReport> take() {
    std::lock_guard lock(m);
    return std::exchange(reports, {});
  }
  // Searches reports already received as well as new ones, so a change that arrives before the
  // wait starts is still found. A rescan report never matches; after 60 seconds the result is
  // false.
  bool wait_for_path(const std::string& path) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] {
      for (const auto& r : reports)
        if (r && std::find(r->begin(), r->end(), path) != r->end()) return true;
      return false;
    });
  }
};

class FsWatchRegistrations : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = f_.folder("ws");
    fs::create_directories(root_ / "sub/deeper");
    other_ = f_.folder("other");
    auto one = register_folder(root_, mine_.callback());
    auto two = register_folder(other_, theirs_.callback());
    ASSERT_TRUE(one && two);
    handles_ = {*one, *two};
  }
  // Runs before the members are destroyed, so no callback is left pointing at a dead Recorder.
  void TearDown() override {
    for (const auto& h : handles_) unregister(h);
  }
  // A change as the watcher would report it, handed straight to the dispatch.
  void send(K kind, M modify, std::vector<fs::path> paths, bool rescan = false) {
    dispatch(FolderChange{kind, modify, std::move(paths), rescan});
  }

  server::testing::ServiceFixture f_;
  fs::path root_, other_;
  Recorder mine_, theirs_;
  std::vector<RegistrationHandle> handles_;
};

TEST_F(FsWatchRegistrations, PathsRelativeToTheRoot) {
  // One event may name paths under several roots: each registration gets its own share, relative
  // to its own root and with letter case kept.
  send(K::Modify, M::Data, {root_ / "sub/File.txt", other_ / "x"});
  EXPECT_EQ(mine_.take(), std::vector<ChangeReport>{List{"sub/File.txt"}});
  EXPECT_EQ(theirs_.take(), std::vector<ChangeReport>{List{"x"}});
  // A path under neither root gives no report at all, not an empty list.
  send(K::Create, M::Any, {f_.root() / "elsewhere.txt"});
  EXPECT_TRUE(mine_.take().empty());
}

TEST_F(FsWatchRegistrations, WhatNeverWakesARefresh) {
  struct Case {
    const char* name;
    K kind;
    M modify;
    fs::path path;
  } quiet[] = {
      {"partial download", K::Create, M::Any, root_ / "sub/a.uasset.norvane-part"},
      {"own temporary", K::Modify, M::Data, root_ / ".norvane-import-3f"},
      {"folder metadata", K::Modify, M::Metadata, root_ / "sub"},
      {"folder modify", K::Modify, M::Any, root_ / "sub/deeper"},
      {"access", K::Access, M::Any, root_ / "sub/a"},
      {"root created", K::Create, M::Any, root_},
      {"root content change", K::Modify, M::Data, root_},
  };
  // Cases go one at a time so that a failure names its case.
  for (const auto& c : quiet) {
    send(c.kind, c.modify, {c.path});
    EXPECT_TRUE(mine_.take().empty()) << c.name;
  }
  // A file's metadata counts, and so do a path beneath a folder with a marked name and a file whose name
  // holds the marker without beginning with it: the scan reports both as workspace files.
  send(K::Modify, M::Metadata, {root_ / "sub/file"});
  send(K::Create, M::Any, {root_ / ".y.norvane-1/inside.txt"});
  send(K::Modify, M::Data, {root_ / ".x.norvane-3f"});
  // Three events give three reports of one path each; dispatch doesn't merge them.
  EXPECT_EQ(mine_.take(),
            (std::vector<ChangeReport>{List{"sub/file"}, List{".y.norvane-1/inside.txt"}, List{".x.norvane-3f"}}));
}

TEST_F(FsWatchRegistrations, RescanEverything) {
  send(K::Modify, M::Name, {root_});
  send(K::Remove, M::Any, {root_});
  send(K::Any, M::Any, {}, true);
  // The byte 0xff can't occur in UTF-8, so this name can't be passed on as a project path; it
  // turns the whole event into a rescan and "ok" isn't listed separately.
  send(K::Create, M::Any, {root_ / "ok", root_ / std::string("bad\xff")});
  dispatch(platform::WatchFailure{"lost", {}});
  // One rescan for each of the five events; three of them concern this root alone, which leaves
  // two for the other folder.
  EXPECT_EQ(mine_.take(), std::vector<ChangeReport>(5, std::nullopt));
  EXPECT_EQ(theirs_.take(), std::vector<ChangeReport>(2, std::nullopt));  // the rescan flag and the error
  // An event with no paths and no rescan flag reaches nobody.
  send(K::Other, M::Any, {});
  EXPECT_TRUE(mine_.take().empty());
}

TEST_F(FsWatchRegistrations, NestedAndLinkedRegistrations) {
  Recorder inner, linked;
  fs::create_directory_symlink(root_ / "sub", f_.root() / "link");
  auto a = register_folder(root_ / "sub", inner.callback());
  auto b = register_folder(f_.root() / "link", linked.callback());
  ASSERT_TRUE(a && b);
  // The event names the real path, yet the registration made through the link gets it too,
  // relative to the linked folder.
  send(K::Modify, M::Data, {root_ / "sub/deeper/x.txt"});
  EXPECT_EQ(mine_.take(), std::vector<ChangeReport>{List{"sub/deeper/x.txt"}});
  EXPECT_EQ(inner.take(), std::vector<ChangeReport>{List{"deeper/x.txt"}});
  EXPECT_EQ(linked.take(), std::vector<ChangeReport>{List{"deeper/x.txt"}});
  unregister(*a);
  unregister(*b);
}

TEST_F(FsWatchRegistrations, OneWatchPerFolderWhoeverUsesIt) {
  // Compared with a baseline, not a fixed number, since the fixture already holds watches.
  const auto watches = system_watch_count();
  Recorder again;
  auto second = register_folder(root_, again.callback());
  ASSERT_TRUE(second);
  EXPECT_EQ(system_watch_count(), watches);
  unregister(*second);
  EXPECT_EQ(system_watch_count(), watches);  // the first registration still uses it
  EXPECT_EQ(registration_count(), 2u);

  // Real changes still arrive.
  std::ofstream(root_ / "sub/deeper/real.txt") << "x";
  EXPECT_TRUE(mine_.wait_for_path("sub/deeper/real.txt"));
}

TEST_F(FsWatchRegistrations, AFolderThatCantBeWatched) {
  Recorder r;
  auto failed = register_folder(f_.root() / "missing", r.callback());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("missing"), std::string::npos);
  // The failed call leaves no registration behind: just the fixture's two remain.
  EXPECT_EQ(registration_count(), 2u);
}

}  // namespace
}  // namespace norvane::daemon::fswatch
