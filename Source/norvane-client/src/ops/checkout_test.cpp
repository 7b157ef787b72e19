// Check-out against the test server: locks, files made writable, newer versions fetched, undo.
#include "ops/checkout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ops/pull.h"
#include "ops/testutil.h"
#include "workspace/workspace.h"

namespace norvane::ops::checkout {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scenario;

class CheckoutScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    // This revision is kept so that tests can show that a file's stored base has not moved on.
    first = s.commit({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"dir/c.txt", "gamma"}});
    // The pull gives the files a base, which check-out compares with the disk to tell edited files
    // from unedited ones.
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  OpResult<std::optional<CheckoutResult>> run(std::vector<std::string> paths) {
    return async::block_on(checkout(*s.ws, std::move(paths)));
  }
  // The paths the server holds for @boss.
  std::vector<std::string> boss_locks() const {
    // Asked of the server itself, so a test doesn't rely on what the check-out reports; sorted to
    // allow comparison with a fixed list.
    std::vector<std::string> out;
    auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
    for (const auto& l : locks["locks"]) {
      if (l["holder"] == "@boss") out.push_back(l["path"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Scenario s;
  std::uint64_t first = 0;
};

TEST_F(CheckoutScenario, LocksAndMakesWritable) {
  const auto since = s.mark();
  // A folder name selects the files beneath it, and the request carries the resulting file paths
  // in sorted order, not the names given.
  auto r = run({"dir", "a.txt"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_THAT((*r)->paths, ElementsAre("a.txt", "dir/c.txt"));
  EXPECT_TRUE((*r)->conflicts.empty());
  EXPECT_TRUE(s.writable("a.txt"));
  EXPECT_TRUE(s.writable("dir/c.txt"));
  EXPECT_FALSE(s.writable("b.txt"));
  auto posted = s.calls(since, "POST", "/checkout");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posted[0]["body"].get<std::string>()),
            nlohmann::json({{"paths", {"a.txt", "dir/c.txt"}}}));
  EXPECT_EQ(boss_locks(), (std::vector<std::string>{"a.txt", "dir/c.txt"}));
  EXPECT_TRUE(s.calls(since, "POST", "/contents/manifests").empty());  // nothing to download

  // Nothing edited without a check-out: nothing to check out.
  auto none = run({});
  // Without names only files in the Modified state are candidates, so the operation succeeds with
  // an empty result and never reaches the server's checkout call.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(CheckoutScenario, AnotherAccountsLockIsAConflict) {
  s.lock_as_lumo({"b.txt"});
  // When nothing at all is held the whole operation fails, and a single reason gives the
  // one-sentence message.
  auto r = run({"b.txt"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Couldn't check out b.txt, as it's checked out by @lumo on "));
  EXPECT_FALSE(s.writable("b.txt"));
  // One held path is enough for success; the refused one is then reported as a conflict in the
  // result.
  auto mixed = run({"a.txt", "b.txt"});
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_THAT((*mixed)->paths, ElementsAre("a.txt"));
  ASSERT_EQ((*mixed)->conflicts.size(), 1u);
  EXPECT_EQ((*mixed)->conflicts[0].path, "b.txt");
  EXPECT_EQ((*mixed)->conflicts[0].username, "@lumo");
}

TEST_F(CheckoutScenario, AnOutdatedUneditedFileIsFetched) {
  const auto newer = s.commit({{"a.txt", "alpha two"}});
  auto r = run({"a.txt"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.read("a.txt"), "alpha two");
  EXPECT_TRUE(s.writable("a.txt"));
  // The outdated list is worked out from the snapshot taken before the download, where disk and
  // base both have "alpha", so the file doesn't count as edited.
  EXPECT_TRUE((*r)->outdated.empty());
  EXPECT_EQ(s.stored_base()["a.txt"], static_cast<std::int64_t>(newer));
}

// Someone submits a newer version while the check-out is on its way: the lock is taken on that
// version, so it is the one brought in, not the older one the check-out started from.
TEST_F(CheckoutScenario, AVersionSubmittedJustBeforeTheLockIsFetched) {
  auto held = s.server->add_fault({{"method", "POST"}, {"path", "/api/projects/{project}/checkout"}, {"hold", true}});
  ASSERT_TRUE(held) << held.error();
  const auto since = s.mark();
  std::optional<OpResult<std::optional<CheckoutResult>>> r;
  std::thread checking([&] { r = run({"a.txt"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The recorded request shows that the check-out has already read its file list; the deadline
  // keeps a failure from looping forever.
  while (s.calls(since, "POST", "/checkout").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Remembered here and asserted only after the join: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the process.
  const bool reached = !s.calls(since, "POST", "/checkout").empty();
  const auto newer = reached ? s.commit({{"a.txt", "alpha two"}}) : 0;
  // Released even when the request was never seen, so that the join isn't left waiting on a held
  // request.
  s.server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release");
  checking.join();
  ASSERT_TRUE(reached);
  // Three layers are unwrapped in turn: whether the thread stored a result, whether the check-out
  // succeeded, and whether there was anything to check out.
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().text();
  EXPECT_THAT((**r)->paths, ElementsAre("a.txt"));
  EXPECT_EQ(s.read("a.txt"), "alpha two");
  EXPECT_TRUE(s.writable("a.txt"));
  EXPECT_EQ(s.stored_base()["a.txt"], static_cast<std::int64_t>(newer));
  EXPECT_EQ(boss_locks(), (std::vector<std::string>{"a.txt"}));
}

TEST_F(CheckoutScenario, AnEditedOutdatedFileIsKeptAndReported) {
  // The file is read-only while not checked out, so this has to come before the write.
  s.set_read_only("a.txt", false);
  s.write("a.txt", "my own");
  s.commit({{"a.txt", "theirs"}});
  auto r = run({"a.txt"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.read("a.txt"), "my own");
  // Disk "my own", base "alpha" and server "theirs" all differ, which is what makes a held file
  // outdated; an edited file isn't fetched.
  EXPECT_THAT((*r)->outdated, ElementsAre("a.txt"));
  EXPECT_EQ(s.stored_base()["a.txt"], static_cast<std::int64_t>(first));
}

TEST_F(CheckoutScenario, AFailedDownloadIsUndoneReleasingOnlyTheLocksItTook) {
  // On the next run the server reports this lock as already held, so it isn't among those the undo
  // gives back.
  ASSERT_TRUE(run({"a.txt"}));  // held before
  s.commit({{"b.txt", "beta two"}});
  s.refuse_content("beta two");
  const auto since = s.mark();
  auto r = run({"a.txt", "b.txt"});
  ASSERT_FALSE(r);
  // The message names both held paths, though only the lock on b.txt is released.
  EXPECT_THAT(r.error().text(), HasSubstr("Couldn't check out a.txt, b.txt: b.txt couldn't be downloaded ("));
  EXPECT_THAT(r.error().text(), HasSubstr("so the checkout was undone. It's safe to try again."));
  auto released = s.calls(since, "POST", "/release");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(released[0]["body"].get<std::string>()), nlohmann::json({{"paths", {"b.txt"}}}));
  EXPECT_EQ(boss_locks(), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(s.writable("a.txt"));
  EXPECT_FALSE(s.writable("b.txt"));
  EXPECT_EQ(s.read("b.txt"), "beta");

  ASSERT_TRUE(s.server->clear_faults());
  // The failed attempt left b.txt and its base at "beta", so the file still counts as unedited and
  // is fetched this time.
  auto again = run({"a.txt", "b.txt"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(s.read("b.txt"), "beta two");
  EXPECT_TRUE(s.writable("b.txt"));
  EXPECT_EQ(boss_locks(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// The user saves over the file while the check-out downloads its newer version: their edit stays,
// and the check-out is undone, as for a failed download.
TEST_F(CheckoutScenario, AFileSavedWhileItsDownloadRunsIsKept) {
  s.commit({{"a.txt", "alpha two"}});
  // The write comes after the scan that the check-out relies on, so the file on disk no longer
  // matches what that scan saw.
  transfer::set_placement_observer([&](const std::string& target) {
    if (target != "a.txt") return;
    s.set_read_only("a.txt", false);
    s.write("a.txt", "saved meanwhile");
  });
  auto r = run({"a.txt"});
  // Cleared before the assertions, as a failing one returns early and would leave behind an
  // observer that refers to this fixture.
  transfer::set_placement_observer({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("a.txt changed while its download ran"));
  EXPECT_EQ(s.read("a.txt"), "saved meanwhile");
  // Only a file that was fetched, or whose scanned content equals the server's, gets a new base;
  // here neither holds.
  EXPECT_EQ(s.stored_base()["a.txt"], static_cast<std::int64_t>(first));
  EXPECT_TRUE(boss_locks().empty());
}

TEST_F(CheckoutScenario, AFileDeletedHereIsNotBroughtBack) {
  fs::remove(s.root / "b.txt");
  // An empty name selects every path, unlike an empty list, which selects only modified files.
  auto r = run({""});  // the whole project
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT((*r)->paths, ElementsAre("a.txt", "dir/c.txt"));
  EXPECT_FALSE(fs::exists(s.root / "b.txt"));
  // The deletion stays recorded in the changelist, which is also what kept b.txt out of the
  // candidates.
  EXPECT_THAT(s.stored_changelist(), HasSubstr("\"del\":[\"b.txt\"]"));
}

TEST_F(CheckoutScenario, AFileNotHereYetIsDownloaded) {
  s.commit({{"new/n.txt", "fresh"}});
  // Named paths are matched against the server's list, so a folder that doesn't exist here yet can
  // be named.
  auto r = run({"new"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT((*r)->paths, ElementsAre("new/n.txt"));
  EXPECT_EQ(s.read("new/n.txt"), "fresh");
  EXPECT_TRUE(s.writable("new/n.txt"));
  // The download also records a base, without which later edits to the file couldn't be told from
  // its original content.
  EXPECT_EQ(s.stored_base().count("new/n.txt"), 1u);
}

}  // namespace
}  // namespace norvane::ops::checkout
