#include "platform/folder_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the watcher has passed on every change queued, with room for a loaded machine.
bool becomes_settled(const FolderWatcher& watcher) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!watcher.settled()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Collects what the watcher reports and waits for a path to show up.
class FolderWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("folder_watch_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root/sub");
    auto made = FolderWatcher::create([this](const FolderEvent& e) {
      std::lock_guard lock(m_);
      if (const auto* c = std::get_if<FolderChange>(&e)) {
        for (const auto& p : c->paths) seen_.emplace(p, c->kind);
        if (c->rescan) rescans_++;
      }
      cv_.notify_all();
    });
    ASSERT_TRUE(made);
    watcher_ = std::move(*made);
  }
  void TearDown() override {
    watcher_.reset();
    fs::remove_all(dir_);
  }
  bool saw(const fs::path& path, FolderChange::Kind kind) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return seen_.count({path, kind}) > 0; });
  }
  // Created or changed: a file written while its new folder was being watched shows as either.
  bool saw_any(const fs::path& path) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] {
      for (const auto& [p, k] : seen_)
        if (p == path) return true;
      return false;
    });
  }
  bool saw_nothing_for(const fs::path& path) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 300ms);
    for (const auto& [p, k] : seen_)
      if (p == path) return false;
    return true;
  }
  void write(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path dir_;
  std::unique_ptr<FolderWatcher> watcher_;
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::pair<fs::path, FolderChange::Kind>> seen_;
  int rescans_ = 0;
};

using Kind = FolderChange::Kind;

TEST_F(FolderWatch, ReportsChangesBeneathTheFolder) {
  const auto root = dir_ / "root";
  ASSERT_TRUE(watcher_->watch(root, true));
  EXPECT_EQ(watcher_->watch_count(), 2u);  // one watch per folder
  write(root / "sub/a.txt");
  EXPECT_TRUE(saw(root / "sub/a.txt", Kind::Create));
  EXPECT_TRUE(saw(root / "sub/a.txt", Kind::Modify));
  fs::remove(root / "sub/a.txt");
  EXPECT_TRUE(saw(root / "sub/a.txt", Kind::Remove));
  // A second watch of the same folder changes nothing.
  ASSERT_TRUE(watcher_->watch(root, true));
  EXPECT_EQ(watcher_->watch_count(), 2u);
}

TEST_F(FolderWatch, FoldersMadeLaterAreWatchedAndTheirContentsReported) {
  const auto root = dir_ / "root";
  ASSERT_TRUE(watcher_->watch(root, true));
  // A tree made elsewhere and moved in arrives whole: its files are reported at once.
  fs::create_directories(dir_ / "outside/deep/er");
  write(dir_ / "outside/deep/er/early.txt");
  fs::rename(dir_ / "outside", root / "moved");
  EXPECT_TRUE(saw(root / "moved/deep/er/early.txt", Kind::Create));
  fs::create_directories(root / "new/inner");
  EXPECT_TRUE(saw(root / "new", Kind::Create));
  write(root / "new/inner/late.txt");
  EXPECT_TRUE(saw_any(root / "new/inner/late.txt"));
  write(root / "moved/deep/again.txt");
  EXPECT_TRUE(saw_any(root / "moved/deep/again.txt"));
}

// Two folders that swap names in one step (`mv --exchange`) each keep being watched under the name they
// have now: the swap reports both old names as gone and both new names as come, one pair after the other.
TEST_F(FolderWatch, FoldersThatSwapNamesStayWatched) {
  const auto root = dir_ / "root";
  fs::create_directories(root / "p/q");
  fs::create_directories(root / "r/s");
  ASSERT_TRUE(watcher_->watch(root, true));
  ASSERT_EQ(::renameat2(AT_FDCWD, (root / "p").c_str(), AT_FDCWD, (root / "r").c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  // Written once the swap has been handled, so that only the folders' watches can report them.
  write(root / "after_swap.txt");
  ASSERT_TRUE(saw_any(root / "after_swap.txt"));
  write(root / "r/q/was_p.txt");
  write(root / "p/s/was_r.txt");
  write(root / "r/in_was_p.txt");
  write(root / "p/in_was_r.txt");
  EXPECT_TRUE(saw_any(root / "r/q/was_p.txt"));
  EXPECT_TRUE(saw_any(root / "p/s/was_r.txt"));
  EXPECT_TRUE(saw_any(root / "r/in_was_p.txt"));
  EXPECT_TRUE(saw_any(root / "p/in_was_r.txt"));
  EXPECT_EQ(watcher_->watch_count(), 6u);  // root, sub, p, q, r and s, once each
}

TEST_F(FolderWatch, UnwatchedFoldersGoQuiet) {
  const auto root = dir_ / "root";
  ASSERT_TRUE(watcher_->watch(root, true));
  watcher_->unwatch(root);
  EXPECT_EQ(watcher_->watch_count(), 0u);
  write(root / "sub/quiet.txt");
  EXPECT_TRUE(saw_nothing_for(root / "sub/quiet.txt"));
}

TEST_F(FolderWatch, TheRootGoingIsReported) {
  const auto root = dir_ / "root";
  ASSERT_TRUE(watcher_->watch(root, true));
  fs::rename(root, dir_ / "elsewhere");
  EXPECT_TRUE(saw(root, Kind::Modify));
}

// Once the watched folder itself is removed or moved away, nothing made at its path afterwards can be
// reported: the watcher must not say it has passed on every change, or a whole refresh would trust a
// scan taken before. A folder moved away stops reporting under the old path.
TEST_F(FolderWatch, ARootThatWentIsNeverSettled) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved away");
    {
      std::lock_guard lock(m_);
      seen_.clear();
    }
    const auto root = dir_ / "root";
    ASSERT_TRUE(watcher_->watch(root, true));
    if (removed) {
      fs::remove_all(root);
      ASSERT_TRUE(saw(root, Kind::Remove));
    } else {
      fs::rename(root, dir_ / "elsewhere");
      ASSERT_TRUE(saw(root, Kind::Modify));
      EXPECT_EQ(watcher_->watch_count(), 0u);
    }
    fs::create_directories(root / "sub");
    write(root / "sub/after.txt");
    EXPECT_FALSE(watcher_->settled());
    // Watched anew, the folder at the path is followed again.
    watcher_->unwatch(root);
    ASSERT_TRUE(watcher_->watch(root, true));
    write(root / "sub/again.txt");
    EXPECT_TRUE(saw_any(root / "sub/again.txt"));
    watcher_->unwatch(root);
    fs::remove_all(dir_ / "elsewhere");
  }
}

// A folder made in the workspace and swapped for a link to a folder elsewhere before the watcher got to
// it: the watcher follows no link beneath the root, so the folder the link leads to is neither watched
// nor walked, and nothing in it is reported.
TEST(FolderWatchLinks, AFolderSwappedForALinkBeforeItIsWatchedLeadsNowhere) {
  const fs::path dir = fs::temp_directory_path() / ("folder_watch_link_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside/deep");
  std::ofstream(dir / "outside/secret.txt") << "x";
  const fs::path root = dir / "root";

  std::mutex m;
  std::condition_variable cv;
  bool holding = false, let_go = false;
  std::set<fs::path> seen;
  auto made = FolderWatcher::create([&](const FolderEvent& e) {
    std::unique_lock lock(m);
    const auto* c = std::get_if<FolderChange>(&e);
    if (!c) return;
    for (const auto& p : c->paths) seen.insert(p);
    if (!holding) {
      // The first report keeps the watcher's thread here while the folder is made and swapped.
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return let_go; });
    }
    cv.notify_all();
  });
  ASSERT_TRUE(made);
  auto watcher = std::move(*made);
  ASSERT_TRUE(watcher->watch(root, true));
  ASSERT_EQ(watcher->watch_count(), 1u);
  std::ofstream(root / "first") << "x";
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return holding; }));
  }
  fs::create_directory(root / "made");
  fs::remove(root / "made");
  fs::create_directory_symlink(dir / "outside", root / "made");
  std::ofstream(root / "last") << "x";
  {
    std::lock_guard lock(m);
    let_go = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.count(root / "last") > 0; }));
    EXPECT_EQ(seen.count(root / "made/secret.txt"), 0u);
    EXPECT_EQ(seen.count(root / "made/deep"), 0u);
  }
  EXPECT_EQ(watcher->watch_count(), 1u);  // the root only: nothing outside it
  std::ofstream(dir / "outside/later.txt") << "x";
  fs::create_directory(root / "after");  // a report after the one above, if any came
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.count(root / "after") > 0; }));
    EXPECT_EQ(seen.count(root / "made/later.txt"), 0u);
  }
  watcher.reset();
  fs::remove_all(dir);
}

// A watcher whose first report keeps its thread waiting until let_go(), so that a test can change the
// folders while the system's events pile up behind it. Keeps every path reported, every failure and
// whether a rescan was asked for.
class HeldWatcher {
 public:
  // A test that ends early lets the held thread go before the watcher stops.
  ~HeldWatcher() {
    let_go();
    stop();
  }
  // Watches `root` and writes `root/first`; answers once the watcher's thread is held in that report.
  ::testing::AssertionResult start(const fs::path& root) {
    auto made = FolderWatcher::create([this](const FolderEvent& e) { on_event(e); });
    if (!made) return ::testing::AssertionFailure() << made.error().text();
    watcher_ = std::move(*made);
    if (!watcher_->watch(root, true)) return ::testing::AssertionFailure() << "couldn't watch " << root;
    std::ofstream(root / "first") << "x";
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 5s, [&] { return holding_; })) return ::testing::AssertionFailure() << "no first report";
    return ::testing::AssertionSuccess();
  }
  void let_go() {
    {
      std::lock_guard lock(m_);
      let_go_ = true;
    }
    cv_.notify_all();
  }
  bool wait_seen(const fs::path& path) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return seen_.count(path) > 0; });
  }
  bool wait_rescan() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return rescan_; });
  }
  bool seen(const fs::path& path) {
    std::lock_guard lock(m_);
    return seen_.count(path) > 0;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(m_);
    return failures_;
  }
  FolderWatcher& watcher() { return *watcher_; }
  void stop() { watcher_.reset(); }

 private:
  void on_event(const FolderEvent& e) {
    std::unique_lock lock(m_);
    if (const auto* f = std::get_if<WatchFailure>(&e)) failures_.push_back(f->text());
    const auto* change = std::get_if<FolderChange>(&e);
    if (!change) return;
    if (change->rescan) rescan_ = true;
    for (const auto& p : change->paths) seen_.insert(p);
    if (!holding_) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return let_go_; });
    }
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false, let_go_ = false, rescan_ = false;
  std::vector<std::string> failures_;
  std::set<fs::path> seen_;
  std::unique_ptr<FolderWatcher> watcher_;
};

// A folder made or renamed beneath the root and gone again (removed, or renamed within the root) before
// the watcher got to it leaves nothing unwatched: its end shows in its parent's reports, and a new name is watched
// as it comes. No watcher failure is reported for it, which would make every workspace look at all of
// its files again.
TEST(FolderWatchGone, AFolderGoneBeforeItIsWatchedIsNoFailure) {
  const fs::path dir = fs::temp_directory_path() / ("folder_watch_gone_" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* last;  // reported once the watcher has gone past the change
  } cases[] = {
      {"removed",
       [](const fs::path& root) {
         fs::create_directories(root / "tmp/inner");
         fs::remove_all(root / "tmp");
         std::ofstream(root / "last") << "x";
       },
       "last"},
      {"renamed",
       [](const fs::path& root) {
         fs::create_directories(root / "tmp/inner");
         fs::rename(root / "tmp", root / "kept");
         std::ofstream(root / "kept/inner/last") << "x";
       },
       "kept/inner/last"},
      {"put aside and removed",
       [](const fs::path& root) {
         fs::rename(root / "old", root / "aside");
         fs::remove_all(root / "aside");
         std::ofstream(root / "last") << "x";
       },
       "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "root/old/inner");
    const fs::path root = dir / "root";
    HeldWatcher held;
    ASSERT_TRUE(held.start(root));
    c.change(root);
    held.let_go();
    ASSERT_TRUE(held.wait_seen(root / c.last));
    EXPECT_EQ(held.failures(), std::vector<std::string>{});
    EXPECT_TRUE(becomes_settled(held.watcher()));
    held.stop();
  }
  fs::remove_all(dir);
}

// A folder above the watched one moved away (a project folder renamed, and a copy put back): the
// watches follow the old folder, and the one now at the watched path reports nothing. The watcher must
// not call itself settled until that folder is watched anew.
TEST_F(FolderWatch, ARootWhoseParentWentIsNotSettled) {
  fs::create_directories(dir_ / "parent/root/sub");
  const auto root = dir_ / "parent/root";
  ASSERT_TRUE(watcher_->watch(root, true));
  write(root / "sub/before.txt");
  ASSERT_TRUE(saw_any(root / "sub/before.txt"));
  ASSERT_TRUE(becomes_settled(*watcher_));
  fs::rename(dir_ / "parent", dir_ / "parent.old");
  fs::create_directories(root / "sub");
  write(root / "sub/after.txt");
  EXPECT_FALSE(watcher_->settled());
  watcher_->unwatch(root);
  ASSERT_TRUE(watcher_->watch(root, true));
  write(root / "sub/again.txt");
  EXPECT_TRUE(saw_any(root / "sub/again.txt"));
  EXPECT_TRUE(becomes_settled(*watcher_));
}

TEST_F(FolderWatch, AMissingFolderIsAnError) {
  auto failed = watcher_->watch(dir_ / "missing", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().paths, std::vector<fs::path>{dir_ / "missing"});
  EXPECT_NE(failed.error().text().find(" about "), std::string::npos);
  EXPECT_EQ(watcher_->watch_count(), 0u);
}

// A process of its own in a user namespace of its own, where the system's watch limit can be set low
// (a limit of 0 leaves it) and folders mounted without touching anyone else's: the child's failure
// text, or none when it passed (or could not be set up, then `skipped`).
std::optional<std::string> in_watch_limited_child(int limit, bool& skipped, const std::function<std::string()>& body,
                                                  bool own_mounts = false) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto put = [](const fs::path& file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      out.flush();
      return bool(out);
    };
    if (::unshare(CLONE_NEWUSER | (own_mounts ? CLONE_NEWNS : 0)) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        (limit > 0 && !put("/proc/sys/user/max_inotify_watches", std::to_string(limit))) ||
        (own_mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      ::_exit(77);
    const std::string failure = body();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string failure;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, std::size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  if (skipped || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::nullopt;
  return failure.empty() ? "the child ended abnormally" : failure;
}

// A folder made beneath the watched one once the system's watch table is full can't be watched: what
// is made in it is never reported. The watcher says so once, and must not call itself settled after,
// or a whole refresh would trust a scan taken before such a change, until the folder is watched anew.
TEST(FolderWatchLimit, AFolderThatCouldNotBeWatchedLeavesTheWatcherUnsettled) {
  const fs::path dir = fs::temp_directory_path() / ("folder_watch_limit_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root/sub");
  const fs::path root = dir / "root";
  bool skipped = false;
  auto failed = in_watch_limited_child(2, skipped, [&]() -> std::string {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> failure;
    std::set<fs::path> seen;
    auto made = FolderWatcher::create([&](const FolderEvent& e) {
      std::lock_guard lock(m);
      if (const auto* f = std::get_if<WatchFailure>(&e)) failure = f->message;
      if (const auto* c = std::get_if<FolderChange>(&e))
        for (const auto& p : c->paths) seen.insert(p);
      cv.notify_all();
    });
    if (!made) return "no watcher: " + made.error().text();
    auto watcher = std::move(*made);
    if (auto w = watcher->watch(root, true); !w) return "root not watched: " + w.error().text();
    fs::create_directory(root / "new");
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 5s, [&] { return failure.has_value(); })) return "no failure reported";
      if (*failure != kWatchLimitReached) return "failure reported: " + *failure;
    }
    for (int i = 0; i < 100 && !watcher->settled(); ++i) std::this_thread::sleep_for(10ms);
    if (watcher->settled()) return "settled with a folder left unwatched";
    // Watched anew with room for every folder, it is settled again.
    fs::remove(root / "sub");
    watcher->unwatch(root);
    if (auto w = watcher->watch(root, true); !w) return "root not watched again: " + w.error().text();
    std::ofstream(root / "new/x.txt") << "x";
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 5s, [&] { return seen.count(root / "new/x.txt") > 0; })) return "new/x.txt not seen";
    }
    if (!becomes_settled(*watcher)) return "not settled once every folder is watched";
    return "";
  });
  fs::remove_all(dir);
  if (skipped) GTEST_SKIP() << "no user namespace to set a watch limit in";
  EXPECT_FALSE(failed) << *failed;
}

// Every folder of a tree is watched, whether the tree is there when the watch starts or moved in
// later, even where the walk can't keep a listing open for each of the tree's levels at once (few
// descriptors left to the service): two folders each holding a deep chain and a shallow folder, so that
// a walk ending at the first folder it can't list leaves one of the shallow ones out, whichever it
// lists first.
TEST(FolderWatchLimit, EveryFolderOfATreeIsWatchedWithFewDescriptorsLeft) {
  const fs::path dir = fs::temp_directory_path() / ("folder_watch_descriptors_" + std::to_string(::getpid()));
  for (const bool moved_in : {false, true}) {
    SCOPED_TRACE(moved_in ? "moved in" : "there at the start");
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    const fs::path root = dir / "root";
    const fs::path tree = moved_in ? dir / "elsewhere" : root / "tree";
    for (const char* side : {"a", "b"}) {
      fs::create_directories(tree / side / "shallow");
      fs::create_directories(tree / side / "c1/c2/c3/c4/c5");
    }
    const std::size_t folders = 1 + 1 + 2 * 7;  // the root, the tree, and each side's seven
    bool skipped = false;
    auto failed = in_watch_limited_child(0, skipped, [&]() -> std::string {
      std::mutex m;
      std::condition_variable cv;
      std::set<fs::path> seen;
      auto made = FolderWatcher::create([&](const FolderEvent& e) {
        std::lock_guard lock(m);
        if (const auto* c = std::get_if<FolderChange>(&e))
          for (const auto& p : c->paths) seen.insert(p);
        cv.notify_all();
      });
      if (!made) return "no watcher: " + made.error().text();
      auto watcher = std::move(*made);
      // Room for three listings open at once, past the descriptors in use.
      const int lowest_free = ::fcntl(0, F_DUPFD, 0);
      ::close(lowest_free);
      const rlimit few{rlim_t(lowest_free + 3), rlim_t(lowest_free + 3)};
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return "descriptor limit not set";
      const fs::path at = root / "tree";
      if (auto w = watcher->watch(root, true); !w) return "root not watched: " + w.error().text();
      if (moved_in) {
        fs::rename(tree, at);
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 5s, [&] { return seen.count(at) > 0; })) return "the tree's arrival not seen";
      }
      if (watcher->watch_count() != folders)
        return "watched " + std::to_string(watcher->watch_count()) + " of " + std::to_string(folders) + " folders";
      return "";
    });
    if (skipped) GTEST_SKIP() << "no process of its own to limit";
    EXPECT_FALSE(failed) << *failed;
  }
  fs::remove_all(dir);
}

// A drive the workspace (or a folder in it) lives on unmounted: the system drops those watches with
// no word about the files that went. The watcher reports the folder as gone, and a folder beneath the
// root is watched again as what is now at its path.
TEST(FolderWatchMounts, AnUnmountedFolderIsReportedGone) {
  const fs::path dir = fs::temp_directory_path() / ("folder_watch_mounts_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root/sub");
  for (const bool whole_root : {true, false}) {
    SCOPED_TRACE(whole_root ? "the root" : "a folder in it");
    const fs::path root = dir / "root";
    const fs::path mounted = whole_root ? root : root / "sub";
    bool skipped = false;
    auto failed = in_watch_limited_child(
        0, skipped,
        [&]() -> std::string {
          if (::mount("none", mounted.c_str(), "tmpfs", 0, nullptr) != 0) return "no mount";
          fs::create_directories(mounted / "inner");
          std::ofstream(mounted / "inner/a.txt") << "a";
          std::mutex m;
          std::condition_variable cv;
          std::set<std::pair<fs::path, FolderChange::Kind>> seen;
          auto made = FolderWatcher::create([&](const FolderEvent& e) {
            std::lock_guard lock(m);
            if (const auto* c = std::get_if<FolderChange>(&e))
              for (const auto& p : c->paths) seen.emplace(p, c->kind);
            cv.notify_all();
          });
          if (!made) return "no watcher: " + made.error().text();
          auto watcher = std::move(*made);
          if (auto w = watcher->watch(root, true); !w) return "root not watched: " + w.error().text();
          if (::umount(mounted.c_str()) != 0) return "no unmount";
          auto wait_for = [&](const fs::path& path, FolderChange::Kind kind) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, 5s, [&] { return seen.count({path, kind}) > 0; });
          };
          if (!wait_for(mounted, FolderChange::Kind::Remove)) return "the unmounted folder was not reported";
          if (whole_root) return watcher->settled() ? "settled with the root unmounted" : "";
          // What is at the folder's path now is watched.
          std::ofstream(mounted / "b.txt") << "b";
          if (!wait_for(mounted / "b.txt", FolderChange::Kind::Create)) return "sub/b.txt not seen";
          return "";
        },
        true);
    if (skipped) GTEST_SKIP() << "no user namespace to mount in";
    EXPECT_FALSE(failed) << *failed;
  }
  fs::remove_all(dir);
}

// Events the system dropped because the watcher fell behind include those of folders made or renamed
// meanwhile: the watcher looks at its folders again, so that changes inside them are reported afterwards,
// by the paths the folders have now.
TEST(FolderWatchOverflow, FoldersMadeWhileEventsWereLostAreWatchedAfterwards) {
  std::size_t queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit == 0 || queue_limit > 200000) GTEST_SKIP() << "queue limit " << queue_limit;
  const fs::path dir = fs::temp_directory_path() / ("folder_watch_overflow_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root/before");
  const fs::path root = dir / "root";

  HeldWatcher held;
  ASSERT_TRUE(held.start(root));
  for (std::size_t i = 0; i <= queue_limit; ++i) {
    const fs::path file = root / ("f" + std::to_string(i % 2));
    std::ofstream(file) << "x";
    fs::remove(file);
  }
  // Among the lost events.
  fs::create_directories(root / "late");
  fs::rename(root / "before", root / "after");
  held.let_go();
  ASSERT_TRUE(held.wait_rescan());
  std::ofstream(root / "late/x.txt") << "x";
  std::ofstream(root / "after/y.txt") << "y";
  EXPECT_TRUE(held.wait_seen(root / "late/x.txt"));
  EXPECT_TRUE(held.wait_seen(root / "after/y.txt"));
  EXPECT_FALSE(held.seen(root / "before/y.txt"));
  held.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvane::platform
