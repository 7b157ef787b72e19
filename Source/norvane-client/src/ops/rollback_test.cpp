// Rollback and unlock against the test server.
#include "ops/rollback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "ops/add.h"
#include "ops/checkout.h"
#include "ops/moves.h"
#include "ops/pull.h"
#include "ops/submit.h"
#include "ops/testutil.h"
#include "transfer/files.h"

namespace norvane::ops::rollback {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Scenario;

class RollbackScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    first = s.commit({{"a.txt", "one"}, {"b.txt", "bee"}});
    second = s.commit({{"a.txt", "two"}});
    ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {}, false)));
  }
  OpResult<RollbackResult> run(std::string path, std::uint64_t revision, bool force = false) {
    return async::block_on(rollback(*s.ws, std::move(path), revision, force));
  }
  Scenario s;
  std::uint64_t first = 0, second = 0;
};

TEST_F(RollbackScenario, OlderContentBecomesTheLatestAndIsBroughtIn) {
  const auto since = s.mark();
  auto r = run("a.txt", first);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(r->revision, second);
  auto posted = s.calls(since, "POST", "/rollback");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posted[0]["body"].get<std::string>()),
            nlohmann::json({{"path", "a.txt"}, {"revision", first}}));
  EXPECT_EQ(s.read("a.txt"), "one");
  EXPECT_FALSE(s.writable("a.txt"));
  EXPECT_EQ(s.stored_base()["a.txt"], static_cast<std::int64_t>(r->revision));
}

TEST_F(RollbackScenario, ACheckedOutFileStaysWritable) {
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"a.txt"})));
  auto r = run("a.txt", first);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.read("a.txt"), "one");
  EXPECT_TRUE(s.writable("a.txt"));
}

TEST_F(RollbackScenario, LocalEditsNeedForce) {
  s.set_read_only("a.txt", false);
  s.write("a.txt", "mine");
  const auto since = s.mark();
  auto refused = run("a.txt", first);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_EQ(refused.error().text(), "Rolling back would overwrite your changes to a.txt; pass -f to overwrite them.");
  EXPECT_TRUE(s.calls(since, "POST", "/rollback").empty());
  auto forced = run("a.txt", first, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_EQ(s.read("a.txt"), "one");
}

// The user saves over the file (unedited when the rollback began) while its older version downloads:
// their save stays, with or without -f, and the failure tells them how to bring the rollback in.
TEST_F(RollbackScenario, AFileSavedWhileItsDownloadRunsIsKept) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    const std::string saved = force ? "saved while forced" : "saved meanwhile";
    transfer::set_placement_observer([&](const std::string& target) {
      if (target != "a.txt") return;
      s.set_read_only("a.txt", false);
      s.write("a.txt", saved);
    });
    auto r = run("a.txt", first, force);
    transfer::set_placement_observer({});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("Rolled back a.txt on the server, but your copy couldn't be updated"));
    EXPECT_EQ(s.read("a.txt"), saved);
    // Back to the server's version for the next round.
    auto again = async::block_on(pull::pull(*s.ws, {"a.txt"}, true));
    ASSERT_TRUE(again) << again.error().text();
  }
}

// b.txt moved to e.txt, then a.txt into b.txt's old place. A rollback of a path that a pending move
// reaches or leaves would write over the moved file or beside the move, and a later submit would take
// the moved content off the server's head: it is refused, with or without -f, and nothing is sent.
TEST_F(RollbackScenario, APathOfAPendingMoveIsRefused) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "e.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "b.txt", false)));
  const auto changelist = s.stored_changelist();
  const struct {
    const char* path;
    bool force;
    const char* message;
  } cases[] = {
      {"b.txt", false,
       "Can't roll back b.txt: it was moved here from a.txt, and that move isn't submitted yet; submit or revert the "
       "move first."},
      {"b.txt", true,
       "Can't roll back b.txt: it was moved here from a.txt, and that move isn't submitted yet; submit or revert the "
       "move first."},
      {"e.txt", true,
       "Can't roll back e.txt: it was moved here from b.txt, and that move isn't submitted yet; submit or revert the "
       "move first."},
      {"a.txt", false,
       "Can't roll back a.txt: it was moved to b.txt, and that move isn't submitted yet; submit or revert the move "
       "first."},
      {"a.txt", true,
       "Can't roll back a.txt: it was moved to b.txt, and that move isn't submitted yet; submit or revert the move "
       "first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.force ? " -f" : ""));
    const auto since = s.mark();
    auto r = run(c.path, first, c.force);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<OpError::Message>());
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_TRUE(s.calls(since, "POST", "/rollback").empty());
    EXPECT_FALSE(s.read("a.txt"));
    EXPECT_EQ(s.read("b.txt"), "two");
    EXPECT_EQ(s.read("e.txt"), "bee");
    EXPECT_EQ(s.stored_changelist(), changelist);
  }
}

// While the rollback, made on the server, reads the server's list again without the state lock, the
// user works on the file elsewhere. A move is not undone by writing the older version back at the old
// place beside it (the move's submit would take it off the head again): the answer says the copy
// wasn't updated. A pull that brings the new version in first leaves the rollback nothing to do.
TEST_F(RollbackScenario, WhatIsDoneToTheFileWhileTheListIsReadAgain) {
  // In turn: the first rolls a.txt back to "one", the second to "two".
  const struct {
    const char* what;
    std::uint64_t to;
    std::function<bool()> meanwhile;
    const char* error;  // none: the rollback succeeds
    std::optional<std::string> a, c;
  } cases[] = {
      {"pulled", first, [&] { return bool(async::block_on(pull::pull(*s.ws, {}, false))); }, nullptr, "one",
       std::nullopt},
      {"moved away", second, [&] { return bool(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "c.txt", false))); },
       "Rolled back a.txt on the server, but your copy couldn't be updated (it was moved to c.txt); run "
       "'norvane pull -f //a.txt' to update it.",
       std::nullopt, "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(s.server->clear_faults());
    auto held =
        s.server->add_fault({{"method", "GET"}, {"path", "/api/projects/{project}/tree"}, {"skip", 1}, {"hold", true}});
    ASSERT_TRUE(held) << held.error();
    const auto since = s.mark();
    std::optional<OpResult<RollbackResult>> r;
    std::thread rolling([&] { r = run("a.txt", c.to); });
    // The list read after the rollback's POST is in the server's hands.
    const auto list_read_again = [&] {
      const auto posted = s.calls(since, "POST", "/rollback");
      if (posted.empty()) return false;
      const auto after = posted[0].value("seq", std::uint64_t{0});
      for (const auto& read : s.calls(since, "GET", "/tree"))
        if (read.value("seq", std::uint64_t{0}) > after) return true;
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!list_read_again() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool reached = list_read_again();
    const bool done = reached && c.meanwhile();
    s.server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release");
    rolling.join();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(done);
    ASSERT_TRUE(r);
    if (c.error) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(), c.error);
      EXPECT_THAT(s.stored_changelist(), HasSubstr("c.txt"));  // the move stays recorded
    } else {
      ASSERT_TRUE(*r) << r->error().text();
      EXPECT_GT((*r)->revision, second);
      EXPECT_EQ(s.stored_base()["a.txt"], static_cast<std::int64_t>((*r)->revision));
    }
    EXPECT_EQ(s.read("a.txt"), c.a);
    EXPECT_EQ(s.read("c.txt"), c.c);
  }
}

TEST_F(RollbackScenario, ServerRefusalsCarryTheServersSentence) {
  auto r = run("b.txt", 999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<OpError::Message>());
  EXPECT_THAT(r.error().text(), HasSubstr("Can't roll back b.txt. "));
}

TEST_F(RollbackScenario, ARenamedFile) {
  const std::string base = "/api/projects/" + s.project;
  auto tree = s.server->api("GET", base + "/tree", nullptr, s.lumo_token).json();
  nlohmann::json b;
  for (const auto& f : tree["files"]) {
    if (f["path"] == "b.txt") b = f;
  }
  auto opened = s.server->api("POST", base + "/submits", {{"description", "rename"}}, s.lumo_token).json();
  const std::string submit = opened["submit"].get<std::string>();
  s.server->api("POST", base + "/submits/" + submit + "/changes",
                {{"changes",
                  {{{"op", "rename"},
                    {"from", "b.txt"},
                    {"path", "r.txt"},
                    {"hash", b["hash"]},
                    {"size", b["size"]},
                    {"base", {{"revision", b["revision"]}, {"hash", b["hash"]}}}}}}},
                s.lumo_token);
  s.server->api("POST", base + "/submits/" + submit + "/check", nullptr, s.lumo_token);
  const auto renamed = s.server->api("POST", base + "/submits/" + submit + "/commit", nullptr, s.lumo_token)
                           .json()["revision"]
                           .get<std::uint64_t>();
  s.commit({{"r.txt", "bee two"}});
  ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {}, false)));
  EXPECT_EQ(s.read("r.txt"), "bee two");
  auto r = run("r.txt", renamed);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.read("r.txt"), "bee");
  EXPECT_FALSE(fs::exists(s.root / "b.txt"));
}

TEST_F(RollbackScenario, APathMissingFromTheRefreshedListIsAFailureAndPullForceMends) {
  // The server list read after the rollback leaves the file out.
  ASSERT_TRUE(s.server->add_fault({{"method", "GET"},
                                   {"path", "/api/projects/{project}/tree"},
                                   {"skip", 1},
                                   {"body", {{"cursor", 0}, {"files", nlohmann::json::array()}}}}));
  auto r = run("a.txt", first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Rolled back a.txt on the server, but your copy couldn't be updated (the server's file list doesn't have "
            "it); run 'norvane pull -f //a.txt' to update it.");
  EXPECT_EQ(s.read("a.txt"), "two");
  ASSERT_TRUE(s.server->clear_faults());
  auto pulled = async::block_on(pull::pull(*s.ws, {}, true));
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(s.read("a.txt"), "one");
}

// The server's list read after the rollback is one from before it, without the new revision: the older
// head isn't brought in again as if it were the rolled-back version.
TEST_F(RollbackScenario, AListFromBeforeTheRollbackIsAFailureAndPullForceMends) {
  auto before = s.server->api("GET", "/api/projects/" + s.project + "/tree", nullptr, s.lumo_token).json();
  ASSERT_TRUE(s.server->add_fault(
      {{"method", "GET"}, {"path", "/api/projects/{project}/tree"}, {"skip", 1}, {"count", 1}, {"body", before}}));
  auto r = run("a.txt", first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("Rolled back a.txt on the server, but your copy couldn't be updated (the server's file list "
                        "doesn't have revision {} yet); run 'norvane pull -f //a.txt' to update it.",
                        second + 1));
  EXPECT_EQ(s.read("a.txt"), "two");
  EXPECT_EQ(s.stored_base()["a.txt"], static_cast<std::int64_t>(second));
  ASSERT_TRUE(s.server->clear_faults());
  auto pulled = async::block_on(pull::pull(*s.ws, {}, true));
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(s.read("a.txt"), "one");
}

// The server's list can't be read again once the rollback is made: the answer says the server has the
// new revision and how to bring it in, rather than reading as if nothing had happened.
TEST_F(RollbackScenario, AServerListThatCantBeReadAfterTheRollbackStillTellsOfIt) {
  // The rollback reads the lock list once before its request and once after it.
  ASSERT_TRUE(s.server->add_fault({{"method", "GET"},
                                   {"path", "/api/projects/{project}/locks"},
                                   {"status", 500},
                                   {"error", "Injected failure."},
                                   {"skip", 1},
                                   {"count", 1}}));
  const auto since = s.mark();
  auto r = run("a.txt", first);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.calls(since, "POST", "/rollback").size(), 1u);
  EXPECT_THAT(r.error().text(), HasSubstr("Rolled back a.txt on the server, but your copy couldn't be updated ("));
  EXPECT_THAT(r.error().text(), HasSubstr("Injected failure."));
  EXPECT_THAT(r.error().text(), HasSubstr("run 'norvane pull -f //a.txt' to update it."));
  EXPECT_EQ(s.read("a.txt"), "two");
  ASSERT_TRUE(s.server->clear_faults());
  auto pulled = async::block_on(pull::pull(*s.ws, {}, true));
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(s.read("a.txt"), "one");
}

// A path that was a folder and is a file now, or the reverse, whose later version the server deleted
// while this copy still has it: rolling back the older shape removes the unchanged tracked files that
// stand in its way, as a pull would. What holds work of its own here stays, and the rollback says the
// copy couldn't be updated.
TEST_F(RollbackScenario, AFileOrFolderStandingWhereTheOlderShapeGoes) {
  const struct {
    const char* what;
    const char* older;  // the path rolled back, as it was
    const char* later;  // the path of the other shape, deleted on the server since
    const char* mine;   // a file of the user's own written here first, or none
    bool brought_in;
  } cases[] = {
      {"a folder back where a file was", "x/y", "x", nullptr, true},
      {"a file back where a folder was", "f", "f/g", nullptr, true},
      {"the file in the way is edited", "e/y", "e", "e", false},
      {"the folder in the way holds an untracked file", "h", "h/g", "h/mine.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string older = c.older, later = c.later;
    const auto then = s.commit({{older, "older shape"}});
    ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {older, later}, false)));
    s.commit({{older, std::nullopt}, {later, "later shape"}});
    ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {older, later}, false)));
    ASSERT_EQ(s.read(later), "later shape");
    s.commit({{later, std::nullopt}});  // not pulled here
    if (c.mine) {
      s.set_read_only(later, false);
      s.write(c.mine, "mine");
    }
    auto r = run(older, then, c.mine != nullptr);
    if (c.brought_in) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(s.read(older), "older shape");
      EXPECT_FALSE(s.stored_base().contains(later));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), HasSubstr("Rolled back " + older + " on the server, but your copy couldn't"));
      EXPECT_EQ(s.read(c.mine), "mine");
    }
  }
}

// b.txt was deleted on the server and a new b.txt of the user's own added here. Rolling the old b.txt
// back with -f overwrites the new one and the server holds the file again: its add goes, and a later
// edit of it submits as an edit.
TEST_F(RollbackScenario, AnAddOverwrittenWithForceGoesWithIt) {
  s.commit({{"b.txt", std::nullopt}});
  ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {}, false)));
  s.write("b.txt", "new of mine");
  auto added = async::block_on(add::add(*s.ws, {"b.txt"}));
  ASSERT_TRUE(added) << added.error().text();
  auto refused = run("b.txt", first);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_EQ(s.read("b.txt"), "new of mine");

  auto r = run("b.txt", first, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(s.read("b.txt"), "bee");
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"b.txt"})));
  s.write("b.txt", "edited later");
  auto submitted = async::block_on(submit::submit(*s.ws, {"b.txt"}, {}, "an edit"));
  ASSERT_TRUE(submitted) << submitted.error().text();
  ASSERT_TRUE(*submitted);
  EXPECT_THAT((*submitted)->submitted, ::testing::ElementsAre("b.txt"));
}

TEST_F(RollbackScenario, UnlockNeedsForceAndAnAdministratorTakesAnothersLock) {
  s.lock_as_lumo({"b.txt"});
  const auto since = s.mark();
  auto refused = async::block_on(unlock(*s.ws, {"b.txt"}, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OpError::NeedsForce>());
  EXPECT_TRUE(s.calls(since, "POST", "/unlock").empty());

  auto done = async::block_on(unlock(*s.ws, {"b.txt"}, true));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_THAT(json::to_json(*done), HasSubstr(R"("released":["b.txt"])"));
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  EXPECT_TRUE(locks["locks"].empty());
}

TEST_F(RollbackScenario, AMemberCannotUnlockAnothersLock) {
  ASSERT_TRUE(async::block_on(checkout::checkout(*s.ws, {"b.txt"})));
  auto lumo = s.second_workspace("@lumo", "lumo lumo lumo lumo", s.work.path() / "lumo");
  ASSERT_TRUE(lumo);
  auto r = async::block_on(unlock(*lumo, {"b.txt"}, true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<session::SessionError>());
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  EXPECT_EQ(locks["locks"].size(), 1u);
}

}  // namespace
}  // namespace norvane::ops::rollback
