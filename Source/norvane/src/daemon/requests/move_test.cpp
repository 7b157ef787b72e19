#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "daemon/requests/testutil.h"
#include "daemon/server/lookups.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "daemon/watch/watch.h"
#include "engine.h"
#include "store/registry.h"
#include "workspace/workspace.h"

namespace norvane::daemon::requests {
namespace {

namespace fs = std::filesystem;
using testing::Served;
namespace op = messages::op;

class MoveWorkspace : public Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    auto [sender, receiver] = server::make_outbox();
    events = std::move(receiver);
    state->registry.insert(1, {std::nullopt, {server::Subscription::Kind::All, {}}, sender, {}});
  }

  // The watch task's hooks with no file watcher: each test gives the refreshes it makes.
  static watch::WatchHooks unwatched_hooks() {
    auto hooks = watch::default_hooks(watch::idle_change_feed());
    hooks.start_watching = [](std::shared_ptr<const fswatch::Callback>,
                              server::OpenWorkspace&) -> std::optional<fswatch::RegistrationHandle> {
      return std::nullopt;
    };
    return hooks;
  }
  // The workspace's `status --json` entries, run at `root`.
  std::string status_of(const fs::path& root) {
    auto status = run({"--json", "status"}, root.string());
    EXPECT_EQ(status.code, 0) << status.serialize();
    return json::to_json(status.data);
  }

  // Runs the request through the router, as the dispatcher does: its reply line, then its events.
  std::string move(const std::string& workspace, const std::string& to) {
    std::string reply;
    auto task = handle(state, messages::Request{7, op::MoveWorkspace{workspace, to}},
                       [&](server::OutgoingLine line) { reply = line.text(); });
    EXPECT_TRUE(task);
    if (task) async::block_on(std::move(*task));
    return reply;
  }
  std::vector<std::string> roots() {
    std::vector<std::string> out;
    auto registry = store::load_registry(dir / "settings");
    EXPECT_TRUE(registry);
    if (registry)
      for (const auto& w : registry->file.workspaces) out.push_back(w.root);
    return out;
  }
  std::vector<std::string> welcomes() {
    std::vector<std::string> out;
    while (auto line = events.try_take())
      if (line->find(R"("event":"welcome")") != std::string::npos) out.push_back(*line);
    return out;
  }
  static json::Value::Object reply_of(const std::string& line) {
    auto value = json::parse_value(line);
    EXPECT_TRUE(value && value->if_object()) << line;
    return value && value->if_object() ? *value->if_object() : json::Value::Object{};
  }
  bool is_open(const std::string& root) {
    std::lock_guard lock(state->open_workspaces_m);
    for (const auto& [_, open] : state->open_workspaces)
      if (engine::same_root(open->entry.root, root)) return true;
    return false;
  }

  // kept.txt and lost.txt are marked for add, then the user moves the folder by hand, leaving
  // lost.txt behind; answers the new place.
  fs::path moved_by_hand(const fs::path& root) {
    write(root / "kept.txt", "k");
    write(root / "lost.txt", "l");
    EXPECT_EQ(run({"add", "kept.txt", "lost.txt"}, root.string()).code, 0);
    const auto to = dir / "by-hand";
    fs::rename(root, to);
    fs::remove(to / "lost.txt");
    return to;
  }

  server::OutboxReceiver events;
};

std::string whole_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The workspace list served through a named pipe in its file's place, so that a test acts at the
// moment someone reads it: each read first runs `on_read`, which answers the text served. The file
// is put back, with the text it had, when this goes.
class ListThroughPipe {
 public:
  ListThroughPipe(fs::path file, std::function<std::string()> on_read)
      : file_(std::move(file)), on_read_(std::move(on_read)), kept_(whole_text(file_)) {
    fs::remove(file_);
    EXPECT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ListThroughPipe() {
    stop_ = true;
    const int unblock = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_.join();
    if (unblock >= 0) ::close(unblock);
    std::error_code ec;
    if (fs::is_fifo(file_, ec)) {
      fs::remove(file_, ec);
      std::ofstream(file_) << kept_;
    }
  }
  ListThroughPipe(const ListThroughPipe&) = delete;
  ListThroughPipe& operator=(const ListThroughPipe&) = delete;
  const std::string& kept() const { return kept_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::open(file_.c_str(), O_WRONLY);
      if (fd < 0) return;
      if (stop_) {
        ::close(fd);
        return;
      }
      const std::string text = on_read_();
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
      // The reader sees the end before a next writer could join its pipe.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  fs::path file_;
  std::function<std::string()> on_read_;
  std::string kept_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MoveWorkspace, TheServiceMovesTheFolderAndTheWorkspaceFollows) {
  const auto root = link("Game", "game");
  write(root / "a.txt", "a");
  ASSERT_EQ(run({"add", "a.txt"}, root.string()).code, 0);
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));
  ASSERT_TRUE(is_open(root.string()));
  fs::create_directories(dir / "moved");
  const auto to = dir / "moved" / "game2";

  auto reply = reply_of(move(root.string(), to.string()));
  ASSERT_EQ(json::to_json(reply.at("ok")), "true") << json::to_json(json::Value(reply));
  EXPECT_EQ(json::to_json(reply.at("data")), R"({"forgotten":0,"root":")" + to.string() + R"("})");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(to / "a.txt"));
  EXPECT_EQ(roots(), std::vector<std::string>{to.string()});
  EXPECT_FALSE(is_open(root.string()));
  const auto sent = welcomes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(to.string()), std::string::npos);

  // Commands and requests open it afresh at the new root, pending add included.
  auto status = run({"status", "--json"}, to.string());
  ASSERT_EQ(status.code, 0) << status.serialize();
  EXPECT_NE(status.serialize().find("a.txt"), std::string::npos);
  auto listed = await(tree(state, op::Tree{to.string(), op::Texts{"a.txt"}}));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->if_object()->at("files").if_array()->size(), 1u);
}

// The user moved the folder: the pending adds and moves whose files didn't come along are dropped,
// the rest kept.
TEST_F(MoveWorkspace, AFolderTheUserMovedKeepsOnlyTheChangesFoundThere) {
  const auto root = link("Game", "game");
  write(root / "base.txt", "base");
  ASSERT_EQ(run({"add", "base.txt"}, root.string()).code, 0);
  ASSERT_EQ(run({"submit", "-m", "First"}, root.string()).code, 0);
  ASSERT_EQ(run({"move", "base.txt", "renamed.txt"}, root.string()).code, 0);
  const auto to = moved_by_hand(root);
  fs::remove(to / "renamed.txt");

  auto reply = reply_of(move(root.string(), to.string()));
  ASSERT_EQ(json::to_json(reply.at("ok")), "true") << json::to_json(json::Value(reply));
  EXPECT_EQ(json::to_json(reply.at("data")), R"({"forgotten":2,"root":")" + to.string() + R"("})");
  EXPECT_EQ(roots(), std::vector<std::string>{to.string()});
  EXPECT_EQ(welcomes().size(), 1u);

  auto status = run({"status", "--json"}, to.string());
  ASSERT_EQ(status.code, 0) << status.serialize();
  const std::string text = status.serialize();
  EXPECT_NE(text.find("kept.txt"), std::string::npos) << text;
  EXPECT_EQ(text.find("lost.txt"), std::string::npos) << text;
  EXPECT_EQ(text.find("renamed.txt"), std::string::npos) << text;
}

// Refusals before anything is touched, and failures after the rename that move the folder back: the
// folder stays (or is again) where it was, the list unchanged, and subscribers get the list anyway.
TEST_F(MoveWorkspace, AFailedMoveLeavesTheFolderAndTheListAsTheyWere) {
  const auto root = link("Game", "game");
  const auto other = link("Other", "other");
  write(root / "a.txt", "a");
  fs::create_directories(dir / "taken");
  const std::string r = root.string();
  using namespace std::string_literals;
  const std::string past_nul = (dir / "elsewhere").string() + "\0/../taken"s;
  // With `tail`, the error is `error`, the system's own text, then `tail`.
  struct Case {
    std::string workspace, to, error, tail{};
  };
  const std::vector<Case> cases{
      {"game", (dir / "x").string(), "no workspace is linked at game"},
      {r, "relative/place", "relative/place isn't a full path"},
      {r, past_nul, past_nul + " isn't a full path"},
      {r, (dir / "taken").string(), (dir / "taken").string() + " already exists"},
      {r, (dir / "no" / "such" / "parent").string(), "couldn't rename " + r + ": ",
       "; a program may have something in it open"},
      {r, (other / "inside").string(),
       (other / "inside").string() + " overlaps the workspace at " + other.string() +
           ", and a folder can belong to only one workspace."},
  };
  for (const auto& c : cases) {
    auto reply = reply_of(move(c.workspace, c.to));
    EXPECT_EQ(json::to_json(reply.at("ok")), "false") << c.to;
    const std::string error = reply.at("error").is_string() ? *reply.at("error").if_string() : "";
    if (c.tail.empty()) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_TRUE(error.starts_with(c.error) && error.ends_with(c.tail) &&
                  error.size() > c.error.size() + c.tail.size())
          << error;
    }
    EXPECT_TRUE(fs::exists(root / "a.txt")) << c.to;
    EXPECT_FALSE(fs::exists(other / "inside")) << c.to;
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.to;
    EXPECT_EQ(roots(), (std::vector<std::string>{r, other.string()})) << c.to;
    EXPECT_EQ(welcomes().size(), 1u) << c.to;
  }
}

// A folder the user moved: once the list names the new root, the request takes the workspace's lock
// again to drop what didn't come along. A command arriving then waits for it, and sees the changelist
// without the dropped add.
TEST_F(MoveWorkspace, ACommandArrivingWhileTheMoveDropsChangesWaitsForIt) {
  const auto root = link("Game", "game");
  const auto to = moved_by_hand(root);

  // Something else holds the lock of the workspace at its new root, so the request stops there.
  auto entry = server::find_workspace(*state, root.string());
  ASSERT_TRUE(entry);
  entry->root = to.string();
  auto opened = async::block_on(engine::open_workspace(state->engine, *entry));
  ASSERT_TRUE(opened) << opened.error().text();
  std::optional<workspace::StateGuard> holding = async::block_on(workspace::lock_state(**opened));

  auto moving = std::async(std::launch::async, [&] { return move(root.string(), to.string()); });
  for (int i = 0; i < 6000 && roots() != std::vector<std::string>{to.string()}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(roots(), std::vector<std::string>{to.string()});
  // The request waits for the lock, and so does the command that comes after it.
  async::AsyncMutex& lock = (*opened)->local_lock;
  const auto waiters = [&](std::size_t n) {
    for (int i = 0; i < 6000 && lock.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lock.waiting();
  };
  ASSERT_EQ(waiters(1), 1u);
  auto status = std::async(std::launch::async, [&] { return run({"--json", "status"}, to.string()); });
  ASSERT_EQ(waiters(2), 2u);
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(moving.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  holding.reset();
  auto reply = reply_of(moving.get());
  EXPECT_EQ(json::to_json(reply.at("data")), R"({"forgotten":1,"root":")" + to.string() + R"("})");
  auto listed = status.get();
  ASSERT_EQ(listed.code, 0) << listed.serialize();
  EXPECT_EQ(json::to_json(listed.data), R"([{"detail":null,"path":"kept.txt","status":"markedForAdd"}])");
}

// Something opens the workspace again (an editor plug-in waking it, a page's request) while the move
// waits for the workspace's lock: once the move is done, nothing may stay open, and watched, at the old
// root.
TEST_F(MoveWorkspace, AWorkspaceOpenedAgainWhileTheMoveWaitsIsClosedWithIt) {
  const auto root = link("Game", "game");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));
  ASSERT_TRUE(is_open(root.string()));
  auto entry = server::find_workspace(*state, root.string());
  ASSERT_TRUE(entry);
  auto opened = async::block_on(engine::open_workspace(state->engine, *entry));
  ASSERT_TRUE(opened) << opened.error().text();
  std::optional<workspace::StateGuard> holding = async::block_on(workspace::lock_state(**opened));

  const auto to = dir / "game2";
  auto moving = std::async(std::launch::async, [&] { return move(root.string(), to.string()); });
  async::AsyncMutex& lock = (*opened)->local_lock;
  for (int i = 0; i < 6000 && lock.waiting() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lock.waiting(), 1u);
  ASSERT_FALSE(is_open(root.string()));
  auto again = async::block_on(server::open_workspace(state, *entry));
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(is_open(root.string()));

  holding.reset();
  auto reply = reply_of(moving.get());
  ASSERT_EQ(json::to_json(reply.at("ok")), "true") << json::to_json(json::Value(reply));
  EXPECT_FALSE(is_open(root.string()));
  EXPECT_TRUE((*again)->stop.is_set());
}

// The service moves the folder while the open workspace's watch task is about to refresh a path it was
// told of. That refresh must not run at the old root once the folder has gone from there: it would
// find the file missing and drop its pending add from the state the new root goes on with.
TEST_F(MoveWorkspace, AWatchRefreshDueAsTheFolderMovesLeavesItsChangesAlone) {
  const auto root = link("Game", "game");
  write(root / "x.txt", "x");
  ASSERT_EQ(run({"add", "x.txt"}, root.string()).code, 0);
  // No file watcher; each refresh the watch task makes once armed is of x.txt, as if it had been reported.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  state->watch_hooks = [armed](const server::ServiceState&) {
    auto hooks = unwatched_hooks();
    hooks.refresh = [armed](std::shared_ptr<server::OpenWorkspace> w,
                            std::optional<watch::PathSet>) -> async::Task<watch::RefreshOutcome> {
      if (!*armed) co_return watch::Refreshed{};
      watch::PathSet reported;
      reported.insert(std::string("x.txt"));
      auto refreshing = watch::refresh(std::move(w), std::move(reported), false);
      co_return co_await std::move(refreshing);
    };
    return hooks;
  };
  auto opened = async::block_on(lookup_open(state, root.string()));
  ASSERT_TRUE(opened) << opened.error().message;
  const auto open = *opened;
  async::AsyncMutex& lock = open->state->local_lock;
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  std::optional<workspace::StateGuard> holding = async::block_on(workspace::lock_state(*open->state));
  const auto to = dir / "moved";
  auto moving = std::async(std::launch::async, [&] { return move(root.string(), to.string()); });
  ASSERT_TRUE(wait_until([&] { return lock.waiting() >= 1; }));
  // The watch task wakes: it either queues its refresh for the lock or has been stopped already.
  *armed = true;
  open->wake.notify();
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2 || open->stopped.is_set(); }));
  holding.reset();

  auto reply = reply_of(moving.get());
  ASSERT_EQ(json::to_json(reply.at("ok")), "true") << json::to_json(json::Value(reply));
  ASSERT_TRUE(wait_until([&] { return open->stopped.is_set(); }));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(status_of(to), R"([{"detail":null,"path":"x.txt","status":"markedForAdd"}])");
}

// The user moves the folder by hand while a refresh of some of its paths is due (a change reported just
// before, a recheck). That refresh has no root to look beneath: it must not take the paths for removed
// and drop their pending adds, which the move then finds at the new place.
TEST_F(MoveWorkspace, APathRefreshAfterTheUserMovedTheFolderKeepsItsChanges) {
  const auto root = link("Game", "game");
  write(root / "x.txt", "x");
  ASSERT_EQ(run({"add", "x.txt"}, root.string()).code, 0);
  // The watch task stays idle: the test makes the refreshes it would make.
  state->watch_hooks = [](const server::ServiceState&) {
    auto hooks = unwatched_hooks();
    hooks.refresh = [](std::shared_ptr<server::OpenWorkspace>,
                       std::optional<watch::PathSet>) -> async::Task<watch::RefreshOutcome> {
      co_return watch::Refreshed{};
    };
    return hooks;
  };
  auto opened = async::block_on(lookup_open(state, root.string()));
  ASSERT_TRUE(opened) << opened.error().message;
  const auto open = *opened;
  ASSERT_TRUE(std::holds_alternative<watch::Refreshed>(async::block_on(watch::refresh(open, std::nullopt, true))));

  const auto to = dir / "by-hand";
  fs::rename(root, to);
  const auto late = async::block_on(watch::refresh(open, watch::PathSet{"x.txt"}, false));
  EXPECT_TRUE(std::holds_alternative<watch::RefreshFailed>(late));

  auto reply = reply_of(move(root.string(), to.string()));
  ASSERT_EQ(json::to_json(reply.at("ok")), "true") << json::to_json(json::Value(reply));
  EXPECT_EQ(json::to_json(reply.at("data")), R"({"forgotten":0,"root":")" + to.string() + R"("})");
  EXPECT_EQ(status_of(to), R"([{"detail":null,"path":"x.txt","status":"markedForAdd"}])");
}

// A command naming a file, started at the old root before the service moved the folder, waits for the
// lock behind the move and then looks that file up beneath the old root. Not finding the folder there,
// it must not take the file for removed and drop its pending add from the state the new root goes on with.
TEST_F(MoveWorkspace, ACommandNamingAFileQueuedBehindTheMoveLeavesItsAddAlone) {
  const auto root = link("Game", "game");
  write(root / "x.txt", "x");
  ASSERT_EQ(run({"add", "x.txt"}, root.string()).code, 0);
  auto entry = server::find_workspace(*state, root.string());
  ASSERT_TRUE(entry);
  auto opened = async::block_on(engine::open_workspace(state->engine, *entry));
  ASSERT_TRUE(opened) << opened.error().text();
  async::AsyncMutex& lock = (*opened)->local_lock;
  const auto waiters = [&](std::size_t n) {
    for (int i = 0; i < 6000 && lock.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lock.waiting();
  };
  std::optional<workspace::StateGuard> holding = async::block_on(workspace::lock_state(**opened));

  const auto to = dir / "moved";
  auto moving = std::async(std::launch::async, [&] { return move(root.string(), to.string()); });
  ASSERT_EQ(waiters(1), 1u);
  auto queued = std::async(std::launch::async, [&] { return run({"status", "x.txt"}, root.string()); });
  ASSERT_EQ(waiters(2), 2u);
  holding.reset();

  auto reply = reply_of(moving.get());
  ASSERT_EQ(json::to_json(reply.at("ok")), "true") << json::to_json(json::Value(reply));
  EXPECT_NE(queued.get().code, 0);
  EXPECT_EQ(status_of(to), R"([{"detail":null,"path":"x.txt","status":"markedForAdd"}])");
}

// The user moved the folder by hand; a split of a recorded move, started at the old root before the
// request, waits for the lock behind it. It writes the changelist without looking at the folder, so
// going on with the workspace as it was opened at the old root, it would answer done while the move,
// going on at the new root with its own copy, writes the changelist back without it. Commands queued
// there are refused with a sentence that says why.
TEST_F(MoveWorkspace, ASplitQueuedBehindTheMoveIsRefusedRatherThanLost) {
  const auto root = link("Game", "game");
  write(root / "base.txt", "base");
  ASSERT_EQ(run({"add", "base.txt"}, root.string()).code, 0);
  ASSERT_EQ(run({"submit", "-m", "First"}, root.string()).code, 0);
  ASSERT_EQ(run({"move", "base.txt", "renamed.txt"}, root.string()).code, 0);
  auto entry = server::find_workspace(*state, root.string());
  ASSERT_TRUE(entry);
  auto at_old = async::block_on(engine::open_workspace(state->engine, *entry));
  ASSERT_TRUE(at_old) << at_old.error().text();
  const auto to = moved_by_hand(root);
  // The workspace is open at the new root too, its lock held, so the request stops there once it has
  // let go of the old root's lock.
  entry->root = to.string();
  auto at_new = async::block_on(engine::open_workspace(state->engine, *entry));
  ASSERT_TRUE(at_new) << at_new.error().text();
  std::optional<workspace::StateGuard> holding_new = async::block_on(workspace::lock_state(**at_new));
  std::optional<workspace::StateGuard> holding_old = async::block_on(workspace::lock_state(**at_old));
  async::AsyncMutex& old_lock = (*at_old)->local_lock;
  async::AsyncMutex& new_lock = (*at_new)->local_lock;
  const auto waiters = [](async::AsyncMutex& lock, std::size_t n) {
    for (int i = 0; i < 6000 && lock.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lock.waiting();
  };

  auto moving = std::async(std::launch::async, [&] { return move(root.string(), to.string()); });
  ASSERT_EQ(waiters(old_lock, 1), 1u);
  auto splitting = std::async(std::launch::async, [&] {
    return run({"--json", "move", "--split", "renamed.txt"}, root.string());
  });
  ASSERT_EQ(waiters(old_lock, 2), 2u);
  // A listing queued there too looks at no folder: not the old root, where nothing is linked now.
  auto listing = std::async(std::launch::async, [&] { return run({"--json", "status"}, root.string()); });
  ASSERT_EQ(waiters(old_lock, 3), 3u);
  holding_old.reset();
  ASSERT_EQ(waiters(new_lock, 1), 1u);
  const auto split = splitting.get();
  const auto listed = listing.get();
  holding_new.reset();

  auto reply = reply_of(moving.get());
  EXPECT_EQ(json::to_json(reply.at("data")), R"({"forgotten":1,"root":")" + to.string() + R"("})");
  const std::string moved_away =
      "This workspace was moved to another folder while the command waited for it; run the command again in its "
      "new folder.";
  for (const auto* queued : {&split, &listed}) {
    EXPECT_NE(queued->code, 0) << queued->serialize();
    EXPECT_EQ(queued->error.value_or(""), moved_away) << queued->serialize();
  }
  EXPECT_FALSE(fs::exists(root));
  // The move still stands as recorded, with kept.txt's add.
  EXPECT_EQ(status_of(to), R"([{"detail":{"to":"renamed.txt"},"path":"base.txt","status":"movedAway"},)"
                           R"({"detail":null,"path":"kept.txt","status":"markedForAdd"},)"
                           R"({"detail":{"blockedBy":null,"blockedByDisplayName":null,"detected":false,)"
                           R"("from":"base.txt"},"path":"renamed.txt","status":"movedHere"}])");
}

// The list can't record the new root, and moving the folder back fails too (something took its old
// place meanwhile): the answer says so and names where the files now are; the list is unchanged.
TEST_F(MoveWorkspace, AFolderThatCantGoBackIsNamedInTheAnswer) {
  const auto root = link("Game", "game");
  write(root / "a.txt", "a");
  const auto to = dir / "elsewhere";
  const fs::path list = dir / "settings" / "workspaces.json";
  std::string reply;
  {
    ListThroughPipe pipe(list, [&]() -> std::string {
      if (fs::exists(root)) return whole_text(dir / "kept.json");
      // Read right after the rename: another folder takes the old place, and the list is damaged.
      write(root / "new" / "file.txt", "not the workspace's");
      return "{ damaged";
    });
    std::ofstream(dir / "kept.json") << pipe.kept();
    reply = move(root.string(), to.string());
  }
  auto answer = reply_of(reply);
  EXPECT_EQ(json::to_json(answer.at("ok")), "false") << reply;
  EXPECT_EQ(answer.at("error").is_string() ? *answer.at("error").if_string() : "",
            "The workspace list at " + list.string() +
                " is damaged: key must be a string at line 1 column 3. Moving the folder back failed too "
                "(Directory not empty), so its files are now in " +
                to.string() + ".");
  EXPECT_EQ(whole_text(to / "a.txt"), "a");
  EXPECT_TRUE(fs::exists(root / "new" / "file.txt"));
  EXPECT_EQ(roots(), std::vector<std::string>{root.string()});
  EXPECT_EQ(welcomes().size(), 1u);
}

// The user moved the folder by hand to the folder that holds the settings folder: following it there
// would make the remembered sign-ins and their key files of the workspace, so the move is refused and
// the list keeps the old root.
TEST_F(MoveWorkspace, AFolderHoldingTheSettingsFolderIsRefused) {
  const auto root = link("Game", "game");
  write(root / "a.txt", "a");
  ASSERT_EQ(run({"add", "a.txt"}, root.string()).code, 0);
  fs::remove_all(root);

  auto reply = reply_of(move(root.string(), dir.string()));
  EXPECT_EQ(json::to_json(reply.at("ok")), "false") << json::to_json(json::Value(reply));
  EXPECT_EQ(reply.at("error").is_string() ? *reply.at("error").if_string() : "",
            dir.string() + " holds the settings folder at " + (dir / "settings").string() +
                ", and a workspace can't hold it.");
  EXPECT_EQ(roots(), std::vector<std::string>{root.string()});
  EXPECT_EQ(welcomes().size(), 1u);
}

// The user moved the folder and renamed a moved file in it too: the refresh at the new root finds the
// file under its new name and keeps the move, so nothing was forgotten. The answer used to count that
// move as dropped, telling the user a pending change had gone that was still there.
TEST_F(MoveWorkspace, AMoveFollowedToItsFilesNewNameIsNotCountedAsForgotten) {
  const auto root = link("Game", "game");
  write(root / "base.txt", "the contents the move is found by");
  ASSERT_EQ(run({"add", "base.txt"}, root.string()).code, 0);
  ASSERT_EQ(run({"submit", "-m", "First"}, root.string()).code, 0);
  ASSERT_EQ(run({"move", "base.txt", "renamed.txt"}, root.string()).code, 0);
  const auto to = moved_by_hand(root);
  fs::rename(to / "renamed.txt", to / "again.txt");

  auto reply = reply_of(move(root.string(), to.string()));
  ASSERT_EQ(json::to_json(reply.at("ok")), "true") << json::to_json(json::Value(reply));
  // lost.txt's add went; the move of base.txt, now to again.txt, stayed.
  EXPECT_EQ(json::to_json(reply.at("data")), R"({"forgotten":1,"root":")" + to.string() + R"("})");
  const std::string status = status_of(to);
  EXPECT_NE(status.find(R"("from":"base.txt"},"path":"again.txt","status":"movedHere")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("path":"kept.txt","status":"markedForAdd")"), std::string::npos) << status;
  EXPECT_EQ(status.find("lost.txt"), std::string::npos) << status;
}

}  // namespace
}  // namespace norvane::daemon::requests
