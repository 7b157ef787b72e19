// The write bits of workspace files after the service's refresh and around a submit, read from the
// files' modes (the tests may run as root, for whom a missing write bit stops nothing).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "daemon/requests/testutil.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "daemon/watch/watch.h"
#include "exec/testutil.h"
#include "workspace/types.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;

// The workspace's server side with a step the test runs before each time the view is brought up to date.
class SteppedServer final : public workspace::ServerSide {
 public:
  using Step = std::function<async::Task<void>()>;
  SteppedServer(std::shared_ptr<workspace::ServerSide> inner, Step step)
      : inner_(std::move(inner)), step_(std::move(step)) {}
  async::Task<workspace::ServerViewCopy> read_view() override { return inner_->read_view(); }
  std::optional<std::int64_t> try_feed_cursor() override { return inner_->try_feed_cursor(); }
  async::Task<std::expected<void, workspace::WorkspaceError>> server_tree() override {
    co_await step_();
    co_return co_await inner_->server_tree();
  }
  async::Task<std::expected<std::vector<std::uint8_t>, workspace::WorkspaceError>> fetch_content(
      std::string id, std::uint64_t limit) override {
    return inner_->fetch_content(std::move(id), limit);
  }

 private:
  std::shared_ptr<workspace::ServerSide> inner_;
  Step step_;
};

class WriteBits : public Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    // The watch task refreshes nothing by itself: the refreshes here are the test's own.
    state->watch_hooks = [](const server::ServiceState&) {
      auto hooks = watch::default_hooks(watch::idle_change_feed());
      hooks.refresh = [](std::shared_ptr<server::OpenWorkspace>,
                         std::optional<watch::PathSet>) -> async::Task<watch::RefreshOutcome> {
        co_return watch::Refreshed{};
      };
      return hooks;
    };
    root = link("Game", "game");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(root / name, name);
    ASSERT_EQ(run({"add", "a.txt", "b.txt", "c.txt"}, root.string()).code, 0);
    auto submitted = run({"submit", "-m", "First"}, root.string());
    ASSERT_EQ(submitted.code, 0) << submitted.serialize();
    auto opened = async::block_on(lookup_open(state, root.string()));
    ASSERT_TRUE(opened) << opened.error().message;
    open = *opened;
  }
  bool writable(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat((root / path).c_str(), &st), 0) << path;
    return (st.st_mode & 0222) != 0;
  }
  void set_writable(const std::string& path, bool on) const {
    std::filesystem::permissions(root / path, std::filesystem::perms(on ? 0644 : 0444));
  }
  // The service's refresh of the whole folder, with or without asking the server first.
  void service_refresh(bool with_server) const {
    auto outcome = async::block_on(watch::refresh(open, std::nullopt, with_server));
    ASSERT_TRUE(std::holds_alternative<watch::Refreshed>(outcome)) << open->status_snapshot().last_error.value_or("");
  }
  // Checks out a.txt and edits it, then submits it, running `step` each time the submit brings the server
  // view up to date after it has saved the new base of a.txt, told whether the state lock is free then.
  messages::Envelope submit_with_step(std::function<async::Task<void>(bool lock_free)> step) {
    EXPECT_EQ(run({"checkout", "a.txt"}, root.string()).code, 0);
    write(root / "a.txt", "second");
    auto armed = std::make_shared<bool>(true);
    auto& ws = *open->state;
    open->state->server_view = std::make_shared<SteppedServer>(
        open->state->server_view, [&ws, armed, step = std::move(step)]() -> async::Task<void> {
          if (!*armed) co_return;
          bool free = false;
          {
            auto guard = ws.local_lock.try_lock();  // when not free, the submit holds it and waits for this step
            free = guard.has_value();
          }
          if (ws.local.base->at("a.txt").revision != 2) co_return;
          co_await step(free);
        });
    auto submitted = run({"submit", "-m", "Second"}, root.string());
    *armed = false;
    return submitted;
  }

  std::filesystem::path root;
  std::shared_ptr<server::OpenWorkspace> open;
};

TEST_F(WriteBits, TheServiceRefreshPutsWriteBitsInLine) {
  ASSERT_EQ(run({"checkout", "b.txt"}, root.string()).code, 0);
  // The same account on another device holds c.txt.
  auto other = server->login("@boss", exec::testing::kPassword, "device-other");
  ASSERT_TRUE(other) << other.error();
  auto locked = server->api("POST", "/api/projects/" + open->entry.projectId + "/checkout", {{"paths", {"c.txt"}}},
                            (*other)["token"].get<std::string>());
  ASSERT_EQ(locked.status, 200) << locked.body;
  write(root / "new.txt", "not added");
  set_writable("a.txt", true);
  set_writable("b.txt", false);
  set_writable("c.txt", true);

  service_refresh(true);
  EXPECT_FALSE(writable("a.txt"));  // up to date
  EXPECT_TRUE(writable("b.txt"));   // checked out here
  EXPECT_FALSE(writable("c.txt"));  // checked out by me on the other device
  EXPECT_TRUE(writable("new.txt"));
}

// A refresh that takes the state lock the moment the submit lets it go (here: from within the submit's
// own requests for the server view, whenever the lock is free then and the new base saved) finds the
// server view past the commit and the submitted file read-only, and leaves it so.
TEST_F(WriteBits, ARefreshRightAfterTheSubmitLeavesTheSubmittedFileReadOnly) {
  std::vector<std::string> stale_views;  // what a refresh within the submit found out of date
  auto submitted = submit_with_step([&](bool lock_free) -> async::Task<void> {
    if (!lock_free) co_return;
    auto reading = open->state->server_view->read_view();
    const auto view = co_await std::move(reading);
    if (view.server_files->at("a.txt").revision != 2) stale_views.push_back("the revision");
    if (view.locks.contains("a.txt")) stale_views.push_back("the lock");
    auto refreshing = watch::refresh(open, std::nullopt, false);
    co_await std::move(refreshing);
  });
  ASSERT_EQ(submitted.code, 0) << submitted.serialize();
  EXPECT_TRUE(stale_views.empty()) << ::testing::PrintToString(stale_views);
  EXPECT_FALSE(writable("a.txt"));
  service_refresh(false);
  EXPECT_FALSE(writable("a.txt"));
  service_refresh(true);
  EXPECT_FALSE(writable("a.txt"));
}

// The submit's revision is saved but the server view can't follow it (the feed fails): a refresh from
// the older view switches no write bit of the submitted file; once the view has caught up, it is in line.
TEST_F(WriteBits, AViewOlderThanTheSavedBaseSwitchesNoWriteBit) {
  bool failing = false;
  auto submitted = submit_with_step([&](bool lock_free) -> async::Task<void> {
    if (lock_free || failing) co_return;
    failing = true;
    EXPECT_TRUE(server->add_fault(
        {{"method", "GET"}, {"path", "/api/projects/{project}/feed"}, {"status", 503}, {"count", 0}}));
    co_return;
  });
  ASSERT_TRUE(failing);
  EXPECT_NE(submitted.code, 0) << submitted.serialize();
  EXPECT_FALSE(writable("a.txt"));
  service_refresh(false);
  EXPECT_FALSE(writable("a.txt"));

  ASSERT_TRUE(server->clear_faults());
  set_writable("a.txt", true);
  service_refresh(true);
  EXPECT_FALSE(writable("a.txt"));
}

}  // namespace
}  // namespace norvane::daemon::requests
