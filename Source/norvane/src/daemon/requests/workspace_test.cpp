#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "daemon/fswatch.h"
#include "daemon/messages/reply.h"
#include "daemon/requests/testutil.h"
#include "daemon/server/lookups.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "daemon/watch/watch.h"
#include "engine.h"
#include "workspace/server_view.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>

namespace norvane::daemon::requests {
namespace {

using testing::Served;
using testing::text_of;
namespace op = messages::op;

class WorkspaceRequests : public Served {
 protected:
  std::shared_ptr<server::OpenWorkspace> await_open(const std::filesystem::path& root) {
    auto opened = async::block_on(lookup_open(state, root.string()));
    return opened ? *opened : nullptr;
  }
  // Whether the watch task got as far as `reached` within 30 s. A watch task that has gone never says it
  // stopped, and the tear-down's closing would wait for it for ever: the workspaces are let go of then.
  bool watch_task_reaches(const std::function<bool()>& reached) {
    for (int i = 0; i < 3000 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reached()) return true;
    std::lock_guard lock(state->open_workspaces_m);
    state->open_workspaces.clear();
    return false;
  }
  // Runs `status` in the workspace; how many times it looked at the folder. The watch task's refresh of
  // reported paths comes up to 250 ms after the report and counts in `folder_scans` too, so it is held
  // off meanwhile.
  std::uint64_t scans_by_status(const std::filesystem::path& root, server::OpenWorkspace& open) {
    auto watch_refresh_held = async::block_on(open.refresh_lock.lock());
    const std::uint64_t before = open.state->folder_scans;
    auto listed = run({"status", "--json"}, root.string());
    EXPECT_EQ(listed.code, 0) << listed.serialize();
    return open.state->folder_scans - before;
  }
  // Lists until a status answers without looking at the folder (a watcher report that came after the
  // previous status began makes it look once more); false when none does within a minute.
  bool warmed(const std::filesystem::path& root, server::OpenWorkspace& open) {
    for (int i = 0; i < 600; ++i) {
      if (scans_by_status(root, open) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The workspace with one file, open, its tree read and a status answering without looking at the
  // folder; null when it doesn't get there.
  std::shared_ptr<server::OpenWorkspace> opened_and_warmed(const std::filesystem::path& root) {
    write(root / "a.txt", "one");
    auto open = await_open(root);
    if (!open || !await(tree(state, op::Tree{root.string(), std::nullopt})) || !warmed(root, *open)) return nullptr;
    return open;
  }
  // Puts a copy of the folder in its place, as a restore from a backup would; the folder itself goes aside.
  void swap_in_copy(const std::filesystem::path& folder) {
    std::filesystem::copy(folder, dir / "copy", std::filesystem::copy_options::recursive);
    std::filesystem::rename(folder, dir / "old");
    std::filesystem::rename(dir / "copy", folder);
  }
  // A file written now is seen by the next status, which looks at the folder for it.
  void expect_status_sees_new_file(const std::filesystem::path& root, server::OpenWorkspace& open) {
    write(root / "b.txt", "two");
    EXPECT_GT(scans_by_status(root, open), 0u);
    auto latest = open.state->last_refresh();
    ASSERT_TRUE(latest && latest->scan);
    EXPECT_TRUE(latest->scan->files.contains("b.txt"));
  }
};

TEST_F(WorkspaceRequests, TheWorkspaceIsNamedByItsExactRootText) {
  const auto root = link("Game", "game").string();
  for (const std::string& other : {root + "/", root.substr(0, root.size() - 4) + "GAME", std::string("game")}) {
    auto answer = health(*state, op::Health{other});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "'" + other + "' is not a linked workspace");
    auto tree_answer = await(tree(state, op::Tree{other, std::nullopt}));
    ASSERT_FALSE(tree_answer);
    EXPECT_EQ(tree_answer.error().message, "'" + other + "' is not a linked workspace");
  }
  EXPECT_TRUE(health(*state, op::Health{root}));
}

TEST_F(WorkspaceRequests, TreeRefreshesFirstAndHealthFollowsTheOpening) {
  const auto root = link("Game", "game");
  write(root / "art/hero.png", "pixels");
  write(root / "notes.txt", "hello");
  std::filesystem::create_directories(root / "empty");

  EXPECT_EQ(text_of(health(*state, op::Health{root.string()})), R"({"open":false})");

  auto answer = await(tree(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& o = *answer->if_object();
  EXPECT_FALSE(o.contains("gone"));
  EXPECT_TRUE(o.contains("cursor"));
  std::vector<std::string> paths;
  for (const auto& f : *o.at("files").if_array()) {
    paths.push_back(*f.if_object()->at("path").if_string());
    EXPECT_EQ(f.if_object()->size(), 8u);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"art/hero.png", "notes.txt"}));
  const auto& notes = *o.at("files").if_array()->at(1).if_object();
  EXPECT_EQ(json::to_json(notes.at("local")), "true");
  EXPECT_EQ(json::to_json(notes.at("size")), "5");
  EXPECT_TRUE(notes.at("revision").is_null());
  EXPECT_EQ(json::to_json(o.at("folders")), R"(["art","empty"])");

  auto healthy = health(*state, op::Health{root.string()});
  ASSERT_TRUE(healthy);
  EXPECT_EQ(json::to_json(healthy->if_object()->at("open")), "true");
  EXPECT_FALSE(healthy->if_object()->at("cacheAgeSeconds").is_null());
  EXPECT_TRUE(healthy->if_object()->at("lastError").is_null());
}

TEST_F(WorkspaceRequests, TreeOfNamedPathsSortsThemIntoTheirLists) {
  const auto root = link("Game", "game");
  write(root / "notes.txt", "hello");
  std::filesystem::create_directories(root / "art");
  auto answer = await(
      tree(state, op::Tree{root.string(), op::Texts{"nowhere", "art", "notes.txt", "art", "notes.txt", "nowhere"}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& o = *answer->if_object();
  ASSERT_EQ(o.at("files").if_array()->size(), 1u);
  EXPECT_EQ(json::to_json(o.at("folders")), R"(["art","art"])");
  EXPECT_EQ(json::to_json(o.at("ignoredFolders")), "[]");
  EXPECT_EQ(json::to_json(o.at("gone")), R"(["nowhere","nowhere"])");
}

TEST_F(WorkspaceRequests, RefreshAnswersOnceTheNewFileIsSeen) {
  const auto root = link("Game", "game");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));
  write(root / "later.txt", "new");
  EXPECT_EQ(text_of(await(refresh(state, op::Refresh{root.string()}))), "{}");
  auto answer = await(tree(state, op::Tree{root.string(), op::Texts{"later.txt"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->if_object()->at("files").if_array()->size(), 1u);
}

// The watched workspace answers a warm status from its last scan, and each kind of change is in the
// very next status after it happens.
TEST_F(WorkspaceRequests, AWarmStatusLooksAtNothingYetSeesEveryChangeRightAway) {
  namespace fs = std::filesystem;
  const auto root = link("Game", "game");
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write(root / name, "one");
  auto open = await_open(root);
  ASSERT_TRUE(open);
  auto& ws = *open->state;
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));

  using Files = scan::LocalFiles;
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<bool(const Files&)> seen;
  };
  fs::file_time_type touched{};
  const std::vector<Case> cases{
      {"write", [&] { write(root / "a.txt", "written anew"); },
       [](const Files& f) { return f.contains("a.txt") && f.at("a.txt").size == 12; }},
      {"touch",
       [&] {
         touched = fs::last_write_time(root / "b.txt") - std::chrono::hours(1);
         fs::last_write_time(root / "b.txt", touched);
       },
       [&](const Files& f) {
         return f.contains("b.txt") &&
                f.at("b.txt").mtime_ns == std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::file_clock::to_sys(touched).time_since_epoch())
                                              .count();
       }},
      {"chmod", [&] { fs::permissions(root / "c.txt", fs::perms::owner_write, fs::perm_options::remove); },
       [](const Files& f) { return f.contains("c.txt") && !f.at("c.txt").writable; }},
      {"delete", [&] { fs::remove(root / "d.txt"); }, [](const Files& f) { return !f.contains("d.txt"); }},
      {"rename in",
       [&] {
         write(dir / "outside.txt", "from outside");
         fs::rename(dir / "outside.txt", root / "in.txt");
       },
       [](const Files& f) { return f.contains("in.txt"); }},
      {"rename out", [&] { fs::rename(root / "a.txt", dir / "out.txt"); },
       [](const Files& f) { return !f.contains("a.txt"); }},
      {"new folder with files",
       [&] {
         write(root / "new/deep/x.txt", "x");
         write(root / "new/y.txt", "y");
       },
       [](const Files& f) { return f.contains("new/deep/x.txt") && f.contains("new/y.txt"); }},
      // The watcher lost events: nothing is known to be unchanged.
      {"overflow",
       [] {
         fswatch::dispatch(
             platform::FolderChange{platform::FolderChange::Kind::Any, platform::FolderChange::Modify::Any, {}, true});
       },
       [](const Files&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(warmed(root, *open));
    EXPECT_EQ(scans_by_status(root, *open), 0u);
    c.change();
    EXPECT_GT(scans_by_status(root, *open), 0u);
    auto latest = ws.last_refresh();
    ASSERT_TRUE(latest && latest->scan);
    EXPECT_TRUE(c.seen(latest->scan->files));
  }
}

// The workspace folder swapped for a copy of itself (restored from a backup, or a tool that rebuilds
// the folder and moves it into place): the watch followed the old folder away, so the one now at the
// root reports nothing, and a status must look at it rather than answer the scan made before.
TEST_F(WorkspaceRequests, AStatusSeesChangesInAFolderPutInPlaceOfTheWorkspace) {
  const auto root = link("Game", "game");
  auto open = opened_and_warmed(root);
  ASSERT_TRUE(open);
  auto& ws = *open->state;

  const auto counted = ws.changes.mark();
  swap_in_copy(root);
  // The watcher's word that the folder went is passed on before anything else is done.
  for (int i = 0; i < 6000 && ws.changes.mark() == counted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(ws.changes.mark(), counted);
  scans_by_status(root, *open);
  expect_status_sees_new_file(root, *open);
}

// The folder above the workspace renamed and a copy of it put back under the old name: no watched
// folder went anywhere the watcher hears of, yet the folder at the root is another one, and a status
// must look at it.
TEST_F(WorkspaceRequests, AStatusSeesChangesInAFolderPutInPlaceOfTheWorkspacesParent) {
  const auto root = link("Game", "studio/game");
  auto open = opened_and_warmed(root);
  ASSERT_TRUE(open);

  swap_in_copy(dir / "studio");
  expect_status_sees_new_file(root, *open);
}

// A request opens the workspace while a command links its project to another folder, which takes the
// old one off the list: the command's pruning comes before the opening is done, and the workspace the
// list no longer holds must not stay open and watched after it.
TEST_F(WorkspaceRequests, AWorkspaceUnlinkedWhileItOpensDoesNotStayOpen) {
  const auto root = link("Game", "game");
  auto entry = server::find_workspace(*state, root.string());
  ASSERT_TRUE(entry);
  // The service's states open through a gate the test holds.
  std::promise<void> reached, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  auto gated = engine::Engine::create(
      dir / "settings", [&, released](std::shared_ptr<store::Store> store, const store::WorkspaceEntry& e) {
        if (first.exchange(false)) {
          reached.set_value();
          released.wait();
        }
        return workspace::cached_server_side(std::move(store), e);
      });
  ASSERT_TRUE(gated) << gated.error().text();
  state->engine = *gated;

  auto opening = std::async(std::launch::async, [&] { return async::block_on(server::open_workspace(state, *entry)); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::filesystem::create_directories(dir / "game2");
  auto relinked = run({"link", "Game", (dir / "game2").string()});
  ASSERT_EQ(relinked.code, 0) << relinked.serialize();
  ASSERT_FALSE(server::find_workspace(*state, root.string()));
  server::prune_open_workspaces(*state);  // as the dispatcher does after such a command

  release.set_value();
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE((*opened)->stop.is_set());
  std::lock_guard lock(state->open_workspaces_m);
  EXPECT_FALSE(state->open_workspaces.contains(engine::root_key(root.string())));
}

// A program beside the service (a terminal's --no-daemon) links the project of an open workspace to
// another folder and back: the entry is as it was, but the first link removed the state database the
// open workspace writes to. Its answers must come from the state the workspace has now, in which a
// file marked for add since is marked for add, and the old record's watch task ends.
TEST_F(WorkspaceRequests, AWorkspaceRelinkedBesideTheServiceAnswersFromItsNewState) {
  const auto root = link("Game", "game");
  auto entry = server::find_workspace(*state, root.string());
  ASSERT_TRUE(entry);
  auto before = await_open(root);
  ASSERT_TRUE(before);
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));

  std::filesystem::create_directories(dir / "game2");
  ASSERT_EQ(run({"link", "Game", (dir / "game2").string()}).code, 0);
  ASSERT_EQ(run({"link", "Game", root.string()}).code, 0);
  ASSERT_EQ(server::find_workspace(*state, root.string()), entry);
  write(root / "draft.txt", "later");
  auto added = run({"add", "draft.txt"}, root.string());
  ASSERT_EQ(added.code, 0) << added.serialize();

  ASSERT_TRUE(await(refresh(state, op::Refresh{root.string()})));
  auto answer = await(tree(state, op::Tree{root.string(), op::Texts{"draft.txt"}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& files = *answer->if_object()->at("files").if_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(json::to_json(files[0].if_object()->at("state")), R"("markedForAdd")");
  auto after = await_open(root);
  ASSERT_TRUE(after);
  EXPECT_NE(after.get(), before.get());
  EXPECT_TRUE(before->stop.is_set());
}

// The folder of an open workspace linked beside the service to another project, or linked away and
// back (the same entry, on a new state database): its health is that of the workspace the list names
// now, which nothing has opened yet, not the old record's.
TEST_F(WorkspaceRequests, HealthIsOfTheWorkspaceAsLinkedNow) {
  const auto game = link("Game", "game");
  const auto tool = link("Tool", "tool");
  ASSERT_TRUE(server->seed_project("Other", {"@boss"}));
  std::filesystem::create_directories(dir / "tool2");
  struct Case {
    std::filesystem::path root;
    std::vector<std::vector<std::string>> commands;
    bool same_entry;
  };
  const Case cases[] = {
      {game, {{"link", "Other", game.string()}}, false},
      {tool, {{"link", "Tool", (dir / "tool2").string()}, {"link", "Tool", tool.string()}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string());
    const auto before = server::find_workspace(*state, c.root.string());
    ASSERT_TRUE(await(tree(state, op::Tree{c.root.string(), std::nullopt})));
    ASSERT_EQ(json::to_json(health(*state, op::Health{c.root.string()})->if_object()->at("open")), "true");
    for (const auto& command : c.commands) {
      auto relinked = run(command);
      ASSERT_EQ(relinked.code, 0) << relinked.serialize();
    }
    EXPECT_EQ(server::find_workspace(*state, c.root.string()) == before, c.same_entry);
    EXPECT_EQ(text_of(health(*state, op::Health{c.root.string()})), R"({"open":false})");
    ASSERT_TRUE(await(tree(state, op::Tree{c.root.string(), std::nullopt})));
    EXPECT_EQ(json::to_json(health(*state, op::Health{c.root.string()})->if_object()->at("open")), "true");
  }
}

// Here a backslash is a letter of a folder's name: pair\inner and pair/inner are two workspaces,
// each opened, watched and answered for on its own.
TEST_F(WorkspaceRequests, AFolderNamedWithABackslashIsAWorkspaceOfItsOwn) {
#ifdef _WIN32
  GTEST_SKIP() << "a backslash separates folders here";
#endif
  const auto nested = link("Game", "pair/inner");
  const auto named = link("Tool", "pair\\inner");
  ASSERT_NE(nested, named);
  write(nested / "a.txt", "one");
  write(named / "b.txt", "two");
  auto first = await_open(nested);
  auto second = await_open(named);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->stop.is_set());
  EXPECT_FALSE(second->stop.is_set());
  const std::pair<std::filesystem::path, std::string> cases[] = {{nested, "a.txt"}, {named, "b.txt"}};
  for (const auto& [root, file] : cases) {
    SCOPED_TRACE(root.string());
    auto answer = await(tree(state, op::Tree{root.string(), std::nullopt}));
    ASSERT_TRUE(answer) << answer.error().message;
    const auto& files = *answer->if_object()->at("files").if_array();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(*files[0].if_object()->at("path").if_string(), file);
    EXPECT_EQ(json::to_json(health(*state, op::Health{root.string()})->if_object()->at("open")), "true");
    // Commands are given the open workspace's own state, not a second one on its database.
    const auto entry = server::find_workspace(*state, root.string());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(engine::cached_workspace(*state->engine, *entry) == (root == nested ? first : second)->state);
  }
}

// The whole tree's text is written once per refresh result: a second answer reuses it, a change
// brings a new one.
TEST_F(WorkspaceRequests, TheWholeTreeIsWrittenOncePerRefreshResult) {
  const auto root = link("Game", "game");
  write(root / "notes.txt", "hello");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));
  auto open = await_open(root);
  ASSERT_TRUE(open);
  ASSERT_TRUE(warmed(root, *open));

  auto first = await(tree(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_TRUE(first);
  const auto kept = open->tree_lists;
  ASSERT_TRUE(kept);
  auto again = await(tree(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(open->tree_lists, kept);

  write(root / "later.txt", "new");
  EXPECT_EQ(text_of(await(refresh(state, op::Refresh{root.string()}))), "{}");
  auto changed = await(tree(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->if_object()->at("files").if_array()->size(), 2u);
  EXPECT_NE(open->tree_lists, kept);
}

// A whole tree's reply line shares the lists kept for the snapshot and reads as the reply of its value.
TEST_F(WorkspaceRequests, AWholeTreeReplySharesTheKeptLists) {
  const auto root = link("Game", "game");
  write(root / "art/hero.png", "pixels");
  write(root / "notes.txt", "words");
  auto value = await(tree(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_TRUE(value);
  const auto open = await_open(root);
  ASSERT_TRUE(open && open->tree_lists);
  for (const std::int64_t id : {5, 6}) {
    auto request = messages::Request::from_line(R"({"id":)" + std::to_string(id) + R"(,"op":"tree","workspace":)" +
                                                json::to_json(root.string()) + "}");
    ASSERT_TRUE(request);
    std::optional<server::OutgoingLine> sent;
    auto handled = handle(state, std::move(*request), [&](server::OutgoingLine line) { sent = std::move(line); });
    ASSERT_TRUE(handled);
    async::block_on(std::move(*handled));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->body, open->tree_lists);
    EXPECT_EQ(sent->text(), messages::Reply::ok_line(id, *value));
  }
}

// An opening that ends as the service stops (a plug-in's arrival, which no request waits for) finds
// the workspaces closed and opens none: no folder stays watched, nor any state open, after the stop.
TEST_F(WorkspaceRequests, NoWorkspaceOpensOnceTheServiceHasClosedThem) {
  const auto root = link("Game", "game");
  const std::size_t registered = fswatch::registration_count();
  async::block_on(server::close_open_workspaces(state));
  auto answer = await(tree(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the daemon is exiting");
  EXPECT_EQ(fswatch::registration_count(), registered);
  std::lock_guard lock(state->open_workspaces_m);
  EXPECT_TRUE(state->open_workspaces.empty());
}

// A watch refresh that throws (out of memory, say) counts as a failed one: the failure shows in the
// status, the next wake refreshes again, and closing the workspace still ends the watch task.
TEST_F(WorkspaceRequests, AWatchRefreshThatThrowsLeavesTheWatchTaskGoingAndClosable) {
  const auto root = link("Game", "game");
  auto calls = std::make_shared<std::atomic<int>>(0);
  state->watch_hooks = [calls](const server::ServiceState&) {
    auto hooks = watch::default_hooks(watch::idle_change_feed());
    hooks.start_watching = [](std::shared_ptr<const fswatch::Callback>,
                              server::OpenWorkspace&) -> std::optional<fswatch::RegistrationHandle> {
      return std::nullopt;
    };
    hooks.refresh = [calls](std::shared_ptr<server::OpenWorkspace>,
                            std::optional<watch::PathSet>) -> async::Task<watch::RefreshOutcome> {
      if (calls->fetch_add(1) == 0) throw std::bad_alloc();
      co_return watch::Refreshed{};
    };
    return hooks;
  };
  const auto open = await_open(root);
  ASSERT_TRUE(open);
  ASSERT_TRUE(watch_task_reaches([&] { return calls->load() >= 1; }));
  open->wake.notify();
  ASSERT_TRUE(watch_task_reaches([&] { return calls->load() >= 2; }))
      << "the watch task ended with the refresh that threw";
  EXPECT_EQ(open->status_snapshot().last_error.value_or(""), "the refresh stopped: std::bad_alloc");
  async::block_on(server::close_open_workspaces(state));
  EXPECT_TRUE(open->stopped.is_set());
}

// Watching a folder may throw as it starts (no thread left for the watcher, no memory for the watches
// of a huge tree): the folder is then looked at in the rounds of one that can't be watched, the status
// says why, and closing the workspace still ends the watch task, so a stopping service doesn't wait
// for it for ever.
TEST_F(WorkspaceRequests, AWatcherThatThrowsAsItStartsLeavesTheWorkspaceLookedAtAndClosable) {
  const auto root = link("Game", "game");
  auto calls = std::make_shared<std::atomic<int>>(0);
  state->watch_hooks = [calls](const server::ServiceState&) {
    auto hooks = watch::default_hooks(watch::idle_change_feed());
    hooks.start_watching = [](std::shared_ptr<const fswatch::Callback>,
                              server::OpenWorkspace&) -> std::optional<fswatch::RegistrationHandle> {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    hooks.refresh = [calls](std::shared_ptr<server::OpenWorkspace>,
                            std::optional<watch::PathSet>) -> async::Task<watch::RefreshOutcome> {
      ++*calls;
      co_return watch::Refreshed{};
    };
    return hooks;
  };
  const auto open = await_open(root);
  ASSERT_TRUE(open);
  ASSERT_TRUE(watch_task_reaches([&] { return calls->load() >= 1; })) << "the watch task ended as its watcher threw";
  EXPECT_TRUE(open->status_snapshot().watch_error.has_value());
  async::block_on(server::close_open_workspaces(state));
  EXPECT_TRUE(open->stopped.is_set());
}

TEST_F(WorkspaceRequests, ATransfersRequestListsNoneOnAFreshService) {
  auto request = messages::Request::from_line(R"({"id":3,"op":"transfers"})");
  ASSERT_TRUE(request);
  std::string line;
  auto handled = handle(state, std::move(*request), [&](server::OutgoingLine reply) { line = reply.text(); });
  ASSERT_TRUE(handled);
  async::block_on(std::move(*handled));
  EXPECT_EQ(line, R"({"data":{"active":[]},"id":3,"ok":true})");
}

// Takes the server-state cache's lock over and over until told to stop, letting it go only once another
// task waits for it: with two of these the lock passes from one to the other and is never free, as it
// is while other clients' listings and the feed keep reading and writing the cache.
async::Task<void> keep_taking(async::AsyncMutex& lock, std::atomic<bool>& done, std::atomic<int>& turns) {
  while (!done) {
    auto held = co_await lock.lock();
    ++turns;
    co_await async::sleep_for(std::chrono::milliseconds(1));
    while (lock.waiting() == 0 && !done) co_await async::sleep_for(std::chrono::milliseconds(1));
  }
}

// A tree takes its turn at the cache's lock for its cursor: other tasks passing the lock among
// themselves hold it up for a turn or two, not for as long as they go on.
TEST_F(WorkspaceRequests, ATreeIsAnsweredWhileOthersKeepTakingTheServerStateLock) {
  const auto root = link("Game", "game");
  write(root / "notes.txt", "hello");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));
  auto open = await_open(root);
  ASSERT_TRUE(open);
  auto* cached = dynamic_cast<workspace::CachedServer*>(open->state->server_view.get());
  ASSERT_NE(cached, nullptr);
  auto& lock = cached->view().lock;

  constexpr int kTurns = 3000;  // about 3 s of the lock changing hands
  std::atomic<bool> done{false};
  std::atomic<int> turns{0};
  auto takers = std::async(std::launch::async, [&] {
    async::block_on([](async::AsyncMutex& l, std::atomic<bool>& d, std::atomic<int>& t) -> async::Task<void> {
      auto a = keep_taking(l, d, t);
      auto b = keep_taking(l, d, t);
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (std::move(a) && std::move(b));
    }(lock, done, turns));
  });
  while (turns < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto answering = std::async(std::launch::async, [&] {
    auto answer = await(tree(state, op::Tree{root.string(), op::Texts{"notes.txt"}}));
    return answer.has_value();
  });
  bool answered = false;
  while (!answered && turns < kTurns)
    answered = answering.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  done = true;
  takers.wait();
  EXPECT_TRUE(answered) << "the tree waited while the lock changed hands " << turns << " times";
  EXPECT_TRUE(answering.get());
}

// Another workspace of the project submits a file: the change feed wakes this workspace's sync loop,
// which brings the server view up to date, the watch task's refresh lists the file, and a pull brings it.
TEST_F(WorkspaceRequests, AFileSubmittedElsewhereReachesTheOpenWorkspaceThroughTheFeed) {
  state->change_feed = watch::sync_change_feed();
  const auto root = link("Game", "game");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));

  submit_elsewhere({"new.txt"}, "from elsewhere");

  const auto listed = [&] {
    auto answer = await(tree(state, op::Tree{root.string(), std::nullopt}));
    if (!answer) return std::string("error: ") + answer.error().message;
    for (const auto& f : *answer->if_object()->at("files").if_array())
      if (*f.if_object()->at("path").if_string() == "new.txt") return json::to_json(f.if_object()->at("revision"));
    return std::string("absent");
  };
  std::string seen = listed();
  for (int i = 0; i < 600 && seen != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = listed();
  }
  EXPECT_EQ(seen, "1");
  EXPECT_FALSE(std::filesystem::exists(root / "new.txt"));  // the feed brings the server's state, not the file
  // The pull brings the file.
  auto pulled = run({"pull"}, root.string());
  ASSERT_EQ(pulled.code, 0) << pulled.serialize();
  std::ifstream in(root / "new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from elsewhere");
}

}  // namespace
}  // namespace norvane::daemon::requests
