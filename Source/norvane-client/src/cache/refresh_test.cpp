// The server-state cache against the test server: the tree and lock lists, the feed and revision
// pages, the state database, and the workspace's server side built on them.
#include "cache/cache.h"

#include "session.h"
#include "transfer/testutil.h"
#include "workspace/server_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace norvane::cache {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using transfer::testing::random_bytes;
using transfer::testing::Served;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(served.start());
    token = served.session->token;
    served.store->store_session(served.server->http_origin(), "@boss", token);
    account = {served.store, served.server->http_origin(), "@boss", served.project, nullptr};
    auto db = local_db::StateDb::open(served.config.path(), "ws1");
    ASSERT_TRUE(db) << db.error().text();
    this->db = *db;
    shared.view.db = this->db;
  }

  json post(const std::string& rest, const json& body) const {
    auto a = served.server->api("POST", "/api/projects/" + served.project + rest, body, token);
    EXPECT_EQ(a.status, 200) << rest << ": " << a.body;
    return a.json();
  }
  // Puts new bytes on the server; the change that adds or edits `path` with them.
  json content_change(const std::string& op, const std::string& path, std::uint64_t seed) {
    auto bytes = random_bytes(100 + seed, seed);
    json change{{"op", op}, {"path", path}, {"hash", served.put(bytes)}, {"size", bytes.size()}};
    if (op != "add") change["base"] = base_of(path);
    return change;
  }
  json base_of(const std::string& path) const {
    auto files = server_files();
    auto it = files.find(path);
    if (it == files.end()) return nullptr;
    return {{"hash", it->second.hash}, {"revision", it->second.revision}};
  }
  std::uint64_t submit(const std::vector<json>& changes) {
    std::string id = post("/submits", {{"description", "work"}})["submit"];
    json list = json::array();
    for (const auto& c : changes) list.push_back(c);
    post("/submits/" + id + "/changes", {{"changes", list}});
    return post("/submits/" + id + "/commit", nullptr)["revision"].get<std::uint64_t>();
  }
  void files_switches(const json& body) const {
    EXPECT_EQ(served.server->control("POST", "/_control/files", body).status, 200);
  }
  json project_control(const json& body) const {
    auto a = served.server->control("POST", "/_control/files/projects/" + served.project, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  std::vector<std::string> targets(const std::string& infix) const {
    std::vector<std::string> out;
    const auto list = served.server->requests();
    for (const auto& r : list.value())
      if (r.value("target", "").find(infix) != std::string::npos) out.push_back(r["target"]);
    return out;
  }
  void forget_requests() const { served.server->control("DELETE", "/_control/requests"); }

  Result<ViewChanges> refresh() { return async::block_on(refresh_revision("@boss", shared, *served.session)); }
  // A refresh whose feed read the server holds until `meanwhile` has run, as another refresh's work
  // would run while this one waits for its answer. The requests before it are forgotten.
  Result<ViewChanges> refresh_with_feed_held(const std::function<void()>& meanwhile) {
    auto held = served.server->add_fault({{"method", "GET"}, {"path", "/api/projects/{project}/feed"}, {"hold", true}});
    EXPECT_TRUE(held);
    forget_requests();
    auto running = std::async(std::launch::async, [&] { return refresh(); });
    // The held request has been taken once its fault is used up (the minute only bounds a hang).
    const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!served.server->control("GET", "/_control/faults").json()["faults"].empty() &&
           std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(served.server->control("GET", "/_control/faults").json()["faults"].empty())
        << "the feed was never read";
    meanwhile();
    if (held) {
      EXPECT_EQ(
          served.server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release")
              .status,
          200);
    }
    return running.get();
  }
  // The server's own tree, read whole, as the cache keeps it.
  ServerFiles server_files() const {
    ServerFiles out;
    std::string query;
    for (;;) {
      auto tree = served.server->api("GET", "/api/projects/" + served.project + "/tree" + query, nullptr, token).json();
      for (const auto& f : tree["files"])
        out[f["path"].get<std::string>()] = {f["hash"].get<std::string>(), f["size"].get<std::int64_t>(),
                                             f["revision"].get<std::int64_t>()};
      if (!tree.contains("next") || tree["next"].is_null()) return out;
      query = "?after=" + http::encode_path(tree["next"].get<std::string>());
    }
  }

  Served served;
  std::string token;
  workspace::ServerAccount account;
  std::shared_ptr<local_db::StateDb> db;
  SharedView shared;
};

TEST_F(CacheTest, AViewNotLoadedReadsTheTreeByPagesAndTheLocksAndStoresThem) {
  files_switches({{"treePage", 2}});
  submit({content_change("add", "a.txt", 1), content_change("add", "b/c.txt", 2), content_change("add", "b/d.txt", 3),
          content_change("add", "e.txt", 4), content_change("add", "f.txt", 5)});
  post("/checkout", {{"paths", {"b/c.txt"}}});
  forget_requests();

  workspace::CachedServer side(account, db);
  auto before = async::block_on(side.read_view());
  EXPECT_FALSE(before.loaded);
  ASSERT_TRUE(async::block_on(side.server_tree()));

  EXPECT_THAT(targets("/api/projects/"), ElementsAre(HasSubstr("/tree"), HasSubstr("/tree?after=b/c.txt"),
                                                     HasSubstr("/tree?after=e.txt"), HasSubstr("/locks")));
  auto view = async::block_on(side.read_view());
  EXPECT_TRUE(view.loaded);
  EXPECT_EQ(*view.server_files, server_files());
  EXPECT_EQ(view.server_files->size(), 5u);
  ASSERT_EQ(view.locks.size(), 1u);
  EXPECT_EQ(view.locks.begin()->first, "b/c.txt");
  EXPECT_EQ(view.locks.begin()->second.holder, "@boss");

  // A second workspace opening on the same database starts from what was stored, and goes on by the feed.
  workspace::CachedServer reopened(account, db);
  auto stored = async::block_on(reopened.read_view());
  EXPECT_TRUE(stored.loaded);
  EXPECT_EQ(*stored.server_files, *view.server_files);
  EXPECT_EQ(stored.locks, view.locks);
  EXPECT_EQ(reopened.view().view.cursor, side.view().view.cursor);
  EXPECT_EQ(reopened.view().view.epoch, std::optional<std::string>("e1"));
  forget_requests();
  auto changes = async::block_on(reopened.refresh());
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(*changes, ViewChanges{});
  EXPECT_THAT(targets("/api/projects/"), ElementsAre(HasSubstr("/feed?after=")));
}

// The service tells front ends that a change came from the server by the view's feed position, which
// it reads without waiting: the position of the last change applied, or none while the view is in use.
TEST_F(CacheTest, TheFeedPositionIsReadWithoutWaiting) {
  workspace::CachedServer side(account, db);
  submit({content_change("add", "a.txt", 1)});
  ASSERT_TRUE(async::block_on(side.server_tree()));
  const auto loaded = side.try_feed_cursor();
  ASSERT_TRUE(loaded);
  EXPECT_GT(*loaded, 0);
  EXPECT_EQ(*loaded, side.view().view.cursor);

  submit({content_change("edit", "a.txt", 2)});
  ASSERT_TRUE(async::block_on(side.server_tree()));
  const auto moved = side.try_feed_cursor();
  ASSERT_TRUE(moved);
  EXPECT_GT(*moved, *loaded);

  auto held = side.view().lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(side.try_feed_cursor(), std::nullopt);
  held->release();
  EXPECT_EQ(side.try_feed_cursor(), moved);
}

// An expired token refuses the refresh with 401: the refresh resumes the sign-in once and runs again,
// by the tree while the view is not loaded and by the feed once it is.
TEST_F(CacheTest, AnExpiredTokenIsResumedAndTheRefreshCompletes) {
  const std::string origin = served.server->http_origin();
  auto signed_in = async::block_on(session::login(*served.store, origin, "@boss", "correct horse battery", true, {}));
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  token = *async::block_on(session::token(*served.store, origin, "@boss"));
  workspace::CachedServer side(account, db);
  for (const char* path : {"a.txt", "b.txt"}) {
    submit({content_change("add", path, path[0])});
    ASSERT_EQ(served.server->control("POST", "/_control/expire", {{"all", true}}).status, 200);
    forget_requests();
    auto done = async::block_on(side.server_tree());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(targets("/api/session/resume").size(), 1u) << path;
    auto now = async::block_on(session::token(*served.store, origin, "@boss"));
    ASSERT_TRUE(now) << now.error().text();
    EXPECT_NE(*now, token);
    token = *now;
    served.session->token = token;  // the expiry ended the fixture's own session too
    auto view = async::block_on(side.read_view());
    EXPECT_TRUE(view.loaded);
    EXPECT_EQ(*view.server_files, server_files()) << path;
  }
  EXPECT_EQ(async::block_on(side.read_view()).server_files->size(), 2u);
}

TEST_F(CacheTest, TheFeedBringsRevisionsAndLocksAndTheDatabaseFollows) {
  submit(
      {content_change("add", "a.txt", 1), content_change("add", "old.txt", 2), content_change("add", "gone.txt", 3)});
  ASSERT_TRUE(refresh());
  forget_requests();

  auto renamed = content_change("edit", "old.txt", 4);
  renamed["op"] = "rename";
  renamed["from"] = "old.txt";
  renamed["path"] = "new.txt";
  submit({content_change("edit", "a.txt", 5),
          renamed,
          {{"op", "delete"}, {"path", "gone.txt"}, {"base", base_of("gone.txt")}}});
  submit({content_change("add", "x/y.txt", 6)});
  post("/checkout", {{"paths", {"a.txt"}}});
  forget_requests();
  auto changes = refresh();
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_THAT(targets("/api/projects/"), ElementsAre(HasSubstr("/feed?after="), HasSubstr("/revisions/2"),
                                                     HasSubstr("/revisions/3"), HasSubstr("/locks")));
  EXPECT_FALSE(changes->full);
  EXPECT_EQ(changes->changed_paths, (DirtyPaths{"a.txt", "gone.txt", "new.txt", "old.txt", "x/y.txt"}));
  EXPECT_EQ(*shared.view.files, server_files());
  ASSERT_TRUE(shared.view.locks.contains("a.txt"));
  EXPECT_FALSE(shared.view.locks_stale);
  EXPECT_TRUE(shared.view.pending.empty());

  auto stored = workspace::read_sync_markers(db);
  EXPECT_TRUE(stored.loaded);
  EXPECT_EQ(*stored.files, *shared.view.files);
  EXPECT_EQ(stored.locks, shared.view.locks);
  EXPECT_EQ(stored.cursor, shared.view.cursor);

  // A forced unlock reaches the caller as a notice, and the lock leaves the view.
  post("/unlock", {{"paths", {"a.txt"}}});
  changes = refresh();
  ASSERT_TRUE(changes) << changes.error().text();
  ASSERT_EQ(changes->forced_unlocks.size(), 1u);
  EXPECT_EQ(changes->forced_unlocks[0], (ForcedUnlock{{"a.txt"}, "@boss", "@boss"}));
  EXPECT_EQ(changes->changed_paths, (DirtyPaths{"a.txt"}));
  EXPECT_TRUE(shared.view.locks.empty());
}

TEST_F(CacheTest, ANewEpochSendsTheRefreshBackToTheTree) {
  submit({content_change("add", "a.txt", 1)});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(shared.view.epoch, std::optional<std::string>("e1"));
  project_control({{"resetFeed", "e 2&+%é"}});
  submit({content_change("add", "b.txt", 2)});
  forget_requests();
  auto changes = refresh();
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_TRUE(changes->full);
  EXPECT_THAT(targets("/api/projects/"),
              ElementsAre(HasSubstr("/feed?after="), HasSubstr("/tree"), HasSubstr("/locks")));
  EXPECT_EQ(shared.view.epoch, std::optional<std::string>("e 2&+%é"));
  EXPECT_EQ(*shared.view.files, server_files());

  forget_requests();
  ASSERT_TRUE(refresh());
  EXPECT_THAT(targets("/feed"), ElementsAre(HasSubstr("&epoch=e%202%26%2B%25%C3%A9")));
}

TEST_F(CacheTest, PagingThatDoesNotMoveForwardEnds) {
  files_switches({{"treePage", 1}});
  submit({content_change("add", "a", 1), content_change("add", "b", 2), content_change("add", "c", 3)});
  served.file_faults({{"staleTreeNext", 1}});
  forget_requests();
  // A tree token handed out again ends the tree with what came so far.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(targets("/tree").size(), 2u);
  EXPECT_EQ(shared.view.files->size(), 2u);
  const std::int64_t cursor = shared.view.cursor;

  // A full feed page that leaves the position where it was is an unreadable answer, not a loop.
  json events = json::array();
  for (int seq = 1; seq <= 1000; ++seq) events.push_back({{"seq", cursor + seq}, {"kind", "other"}});
  auto feed = served.server->add_fault({{"method", "GET"},
                                        {"path", "/api/projects/{project}/feed"},
                                        {"count", 0},
                                        {"body", {{"events", events}, {"cursor", cursor + 1000}}}});
  ASSERT_TRUE(feed);
  forget_requests();
  auto stuck = refresh();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(std::holds_alternative<http::ClientError::BadAnswer>(stuck.error().v)) << stuck.error().text();
  EXPECT_EQ(targets("/feed").size(), 2u);
  EXPECT_EQ(shared.view.cursor, cursor);
  ASSERT_TRUE(served.server->clear_faults());

  // So is a revision page that announces more changes without moving past the last one.
  submit({content_change("add", "d", 4)});
  auto revision = served.server->add_fault({{"method", "GET"},
                                            {"path", "/api/projects/{project}/revisions/{revision}"},
                                            {"count", 0},
                                            {"body",
                                             {{"number", 2},
                                              {"author", "@boss"},
                                              {"at", "2026-01-01T00:00:00Z"},
                                              {"description", "d"},
                                              {"changes", {{{"seq", 1}, {"op", "delete"}, {"path", "a"}}}},
                                              {"more", true}}}});
  ASSERT_TRUE(revision);
  forget_requests();
  stuck = refresh();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(std::holds_alternative<http::ClientError::BadAnswer>(stuck.error().v)) << stuck.error().text();
  EXPECT_THAT(targets("/revisions/"), ElementsAre(HasSubstr("/revisions/2"), HasSubstr("/revisions/2?after=1")));
  EXPECT_EQ(shared.view.files->size(), 2u);
  ASSERT_TRUE(served.server->clear_faults());
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(shared.view.files->contains("d"));
}

TEST_F(CacheTest, ARefreshThatLostTheRaceFetchesAgainFromTheNewCursor) {
  ASSERT_TRUE(refresh());
  submit({content_change("add", "a", 1)});
  std::int64_t moved = 0;
  auto changes = refresh_with_feed_held([&] {
    moved = async::block_on([](SharedView& v) -> async::Task<std::int64_t> {
      auto guard = co_await v.lock.lock();
      v.view.cursor += 1;  // as if another refresh had applied meanwhile
      co_return v.view.cursor;
    }(shared));
  });
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_THAT(targets("/feed"),
              ElementsAre(HasSubstr("/feed?after=0"), HasSubstr("/feed?after=" + std::to_string(moved))));
}

TEST_F(CacheTest, ABatchOfAnotherEpochIsNotAppliedOverATreeLoadedMeanwhile) {
  ASSERT_TRUE(refresh());
  const std::int64_t base = shared.view.cursor;
  submit({content_change("add", "a", 1)});
  auto changes = refresh_with_feed_held([&] {
    // As if another refresh had meanwhile read the whole tree of a server restored to another epoch
    // whose position happens to be the one this refresh started from.
    async::block_on([](SharedView& v, std::int64_t cursor) -> async::Task<void> {
      auto guard = co_await v.lock.lock();
      TreeSnapshot restored;
      restored.epoch = "e2";
      restored.cursor = cursor;
      restored.files["z"] = ServerFile{std::string(64, 'c'), 1, 1};
      workspace::save_server_snapshot(v.view, std::move(restored));
    }(shared, base));
  });
  ASSERT_TRUE(changes) << changes.error().text();
  // The events read under the old epoch are dropped; the refresh asks again under the view's epoch,
  // which this server answers with a snapshot.
  EXPECT_THAT(targets("/feed"), ElementsAre(HasSubstr("/feed?after=" + std::to_string(base)),
                                            HasSubstr("/feed?after=" + std::to_string(base) + "&epoch=e2")));
  EXPECT_EQ(shared.view.epoch, std::optional<std::string>("e1"));
  EXPECT_EQ(*shared.view.files, server_files());
}

}  // namespace
}  // namespace norvane::cache
