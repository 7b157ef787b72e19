// Submit against the test server: the revision, bases and read-only bits after it, the outdated
// refusal, the server's scripted refusals and a commit answered with conflicts.
#include "ops/submit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "ops/add.h"
#include "ops/checkout.h"
#include "ops/delete.h"
#include "ops/moves.h"
#include "ops/pull.h"
#include "ops/revert.h"
#include "ops/testutil.h"
#include "store/trust.h"

namespace norvane::ops::submit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scenario;

class SubmitScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.start());
    set_commit_pauses_for_testing(
        {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    first = s.commit({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
    auto pulled = async::block_on(pull::pull(*s.ws, {}, false));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  void check_out(std::vector<std::string> paths) {
    auto r = async::block_on(checkout::checkout(*s.ws, std::move(paths)));
    ASSERT_TRUE(r) << r.error().text();
  }
  // The next `count` commits are answered 409 (after the faults added before).
  void conflict_commits(int count) {
    ASSERT_TRUE(s.server->add_fault({{"method", "POST"},
                                     {"path", kCommit},
                                     {"status", 409},
                                     {"code", "conflict"},
                                     {"error", "Someone else submitted."},
                                     {"count", count}}));
  }
  static constexpr const char* kCommit = "/api/projects/{project}/submits/{submit}/commit";
  // The next commits (`count` of them, 0: every one) are answered by a gateway's 502 page; `made` lets the
  // server make the revision first, as when only the answer is lost.
  void gateway_error_commits(bool made, int count) {
    nlohmann::json fault{{"method", "POST"},
                         {"path", kCommit},
                         {"status", 502},
                         {"runRoute", made},
                         {"rawBody", "<html>Bad Gateway</html>"},
                         {"contentType", "text/html"}};
    if (count != 0) fault["count"] = count;
    ASSERT_TRUE(s.server->add_fault(fault));
  }
  // How many revisions the project's log lists (up to 20).
  std::size_t log_size() const {
    return s.server->api("GET", "/api/projects/" + s.project + "/log?limit=20", nullptr, s.boss_token)
        .json()["revisions"]
        .size();
  }
  // The server's head: path -> content id.
  std::map<std::string, std::string> head() const {
    std::map<std::string, std::string> files;
    auto tree = s.server->api("GET", "/api/projects/" + s.project + "/tree", nullptr, s.boss_token).json();
    for (const auto& file : tree["files"]) files[file["path"]] = file["hash"];
    return files;
  }
  // How many commits were sent since the mark.
  std::size_t commits_since(std::uint64_t since) const {
    std::size_t n = 0;
    for (const auto& call : s.calls(since, "POST", "/submits/")) n += call.value("target", "").ends_with("/commit");
    return n;
  }
  OpResult<std::optional<SubmitResult>> run(std::vector<std::string> paths, std::string description = "change") {
    return async::block_on(submit(*s.ws, paths, paths, std::move(description)));
  }
  Scenario s;
  std::uint64_t first = 0;
};

// The server view as it was read last: later changes on the server stay unseen, as when they happen
// while a submit runs.
class ViewHeldAsLastRead final : public workspace::ServerSide {
 public:
  explicit ViewHeldAsLastRead(std::shared_ptr<workspace::ServerSide> inner) : inner_(std::move(inner)) {}
  async::Task<workspace::ServerViewCopy> read_view() override { return inner_->read_view(); }
  async::Task<std::expected<void, workspace::WorkspaceError>> server_tree() override {
    co_return std::expected<void, workspace::WorkspaceError>{};
  }
  async::Task<std::expected<std::vector<std::uint8_t>, workspace::WorkspaceError>> fetch_content(
      std::string id, std::uint64_t limit) override {
    return inner_->fetch_content(std::move(id), limit);
  }

 private:
  std::shared_ptr<workspace::ServerSide> inner_;
};

// The user's own check-out, taken by someone else after the submit read the locks: the refusal names
// no one, least of all the user himself.
TEST_F(SubmitScenario, ACheckOutTakenDuringTheSubmitIsNotNamedAsTheUsers) {
  check_out({"a.txt"});
  s.write("a.txt", "alpha two");
  s.ws->server_view = std::make_shared<ViewHeldAsLastRead>(s.ws->server_view);
  auto unlocked = s.server->api("POST", "/api/projects/" + s.project + "/unlock", {{"paths", {"a.txt"}}}, s.boss_token);
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  s.lock_as_lumo({"a.txt"});
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("a.txt: checked out by someone else"));
  EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("@boss")));
  EXPECT_EQ(s.read("a.txt"), "alpha two");
}

TEST_F(SubmitScenario, CheckedOutEditBecomesARevision) {
  check_out({"a.txt", "b.txt"});
  s.write("a.txt", "alpha two");
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  EXPECT_THAT((*r)->submitted, ElementsAre("a.txt"));
  EXPECT_TRUE((*r)->conflicts.empty());
  EXPECT_TRUE((*r)->read_only_failed.empty());
  EXPECT_FALSE(s.writable("a.txt"));
  EXPECT_FALSE(s.writable("b.txt"));  // the unchanged check-out was released
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first + 1));
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  EXPECT_TRUE(locks["locks"].empty()) << locks.dump();
  // Another account's workspace brings the change in.
  auto other = s.second_workspace("@lumo", "lumo lumo lumo lumo", s.work.path() / "lumo");
  ASSERT_TRUE(other);
  auto pulled = async::block_on(pull::pull(*other, {}, false));
  ASSERT_TRUE(pulled) << pulled.error().text();
  std::ifstream in(s.work.path() / "lumo" / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha two");

  // Nothing left: no result, no error.
  auto again = run({});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
}

TEST_F(SubmitScenario, WithUncheckedEditsAllowedSubmittedFilesStayWritable) {
  ASSERT_TRUE(store::save_settings(s.store->config_dir(), true));
  check_out({"a.txt"});
  s.write("a.txt", "alpha two");
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->read_only_failed.empty());
  EXPECT_TRUE(s.writable("a.txt"));
}

// A new file at the old place of a recorded move goes in a second revision, after the move.
TEST_F(SubmitScenario, AnAddAtAMovedFilesOldPlaceFollowsInASecondRevision) {
  auto moved = async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "m.txt", false));
  ASSERT_TRUE(moved) << moved.error().text();
  s.write("a.txt", "a new a");
  ASSERT_TRUE(async::block_on(add::add(*s.ws, {"a.txt"})));
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 2);
  EXPECT_THAT((*r)->submitted, ElementsAre("m.txt", "a.txt"));
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first + 2));
  EXPECT_EQ(s.stored_base().at("m.txt"), static_cast<std::int64_t>(first + 1));
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
}

// The move refused, the add at its old place can't follow: the revision made of the other changes is
// the answer, and the add and the move stay pending.
TEST_F(SubmitScenario, AnAddAtTheOldPlaceOfARefusedMoveWaitsWithTheMove) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "m.txt", false)));
  s.write("a.txt", "a new a");
  ASSERT_TRUE(async::block_on(add::add(*s.ws, {"a.txt"})));
  check_out({"c.txt"});
  s.write("c.txt", "c2");
  ASSERT_TRUE(s.server->control("POST", "/_control/files/faults", {{"refuse", {{"m.txt", "path-conflict"}}}}).status ==
              200);
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  EXPECT_EQ(log_size(), 2u);
  EXPECT_THAT((*r)->submitted, ElementsAre("c.txt", "m.txt"));
  ASSERT_EQ((*r)->conflicts.size(), 1u);
  EXPECT_EQ((*r)->conflicts[0].path, "m.txt");
  EXPECT_EQ(s.stored_base().at("c.txt"), static_cast<std::int64_t>(first + 1));
  const auto cl = nlohmann::json::parse(s.stored_changelist());
  EXPECT_EQ(cl["add"], nlohmann::json::array({"a.txt"}));
  EXPECT_TRUE(cl["moves"].contains("m.txt"));
}
// The move goes in, and the add at its old place is refused in the second revision: the answer is the
// first revision, with the add listed as not submitted and still pending.
TEST_F(SubmitScenario, AnAddRefusedAfterItsMoveWentInLeavesTheMovesRevisionStanding) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "m.txt", false)));
  s.write("a.txt", "a new a");
  ASSERT_TRUE(async::block_on(add::add(*s.ws, {"a.txt"})));
  ASSERT_TRUE(s.server->control("POST", "/_control/files/faults", {{"refuse", {{"a.txt", "odd-code"}}}}).status == 200);
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  EXPECT_EQ(log_size(), 2u);
  EXPECT_THAT((*r)->submitted, ElementsAre("m.txt", "a.txt"));
  EXPECT_THAT((*r)->conflicts, ElementsAre(Conflict{"a.txt", "The server refuses this change (odd-code).", false}));
  EXPECT_EQ(s.stored_base().at("m.txt"), static_cast<std::int64_t>(first + 1));
  EXPECT_FALSE(s.writable("m.txt"));
  EXPECT_EQ(s.stored_changelist(), R"({"add":["a.txt"],"del":[],"delFolders":[],"moves":{}})");
}

// b.txt moved on, then a.txt moved into its place: both renames reach the server, each file
// where it now is.
TEST_F(SubmitScenario, AMoveOntoThePlaceAnotherMoveLeftKeepsBothFiles) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "e.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "b.txt", false)));
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  std::map<std::string, std::string> head;
  auto tree = s.server->api("GET", "/api/projects/" + s.project + "/tree", nullptr, s.boss_token).json();
  for (const auto& file : tree["files"]) head[file["path"]] = file["hash"];
  EXPECT_EQ(head, (std::map<std::string, std::string>{{"b.txt", testing::content_id_of("alpha")},
                                                      {"c.txt", testing::content_id_of("gamma")},
                                                      {"e.txt", testing::content_id_of("beta")}}));
  const auto base = s.stored_base();
  EXPECT_EQ(base.count("a.txt"), 0u);
  EXPECT_EQ(base.at("b.txt"), static_cast<std::int64_t>(first + 1));
  EXPECT_EQ(base.at("e.txt"), static_cast<std::int64_t>(first + 1));
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
}

// a.txt and b.txt trade places: no order of the two renames survives the server's applying them one
// after the other, so neither is sent, both files stay on the server as they were and both moves stay
// pending. Moved on through a third name the ring becomes a chain, which submits.
TEST_F(SubmitScenario, MovesThatGoRoundInARingAreHeldBackWithNothingLost) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "t.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "a.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"t.txt"}, "b.txt", false)));
  const auto changelist = s.stored_changelist();
  const auto before = head();
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("a.txt and b.txt trade places"));
  EXPECT_EQ(head(), before);
  EXPECT_EQ(s.stored_changelist(), changelist);

  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "d.txt", false)));
  auto chain = run({});
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(head(), (std::map<std::string, std::string>{{"b.txt", testing::content_id_of("alpha")},
                                                        {"c.txt", testing::content_id_of("gamma")},
                                                        {"d.txt", testing::content_id_of("beta")}}));
}

// Two moves of their own, then a chain: c.txt to d.txt and b.txt into c.txt's old place. The chain
// goes in the order the server can apply, after the other two, and nothing is refused.
TEST_F(SubmitScenario, AChainOfMovesBesideOtherMovesIsSentInOrder) {
  s.commit({{"m0.txt", "zero"}, {"m1.txt", "one"}});
  ASSERT_TRUE(async::block_on(pull::pull(*s.ws, {}, false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"m0.txt"}, "a0.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"m1.txt"}, "a1.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"c.txt"}, "d.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "c.txt", false)));
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->conflicts.empty()) << (*r)->conflicts.front().reason;
  EXPECT_EQ(head(), (std::map<std::string, std::string>{{"a.txt", testing::content_id_of("alpha")},
                                                        {"a0.txt", testing::content_id_of("zero")},
                                                        {"a1.txt", testing::content_id_of("one")},
                                                        {"c.txt", testing::content_id_of("beta")},
                                                        {"d.txt", testing::content_id_of("gamma")}}));
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
}

// b.txt moved to e.txt, then a.txt into b.txt's old place: a submit of a.txt alone would send a rename
// onto b.txt while the server still has it there. It is held back with its reason and the rest goes
// through; a submit of both moves sends them in order.
TEST_F(SubmitScenario, AMoveOntoThePlaceAnotherMoveLeavesWaitsForThatMove) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "e.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "b.txt", false)));
  const auto changelist = s.stored_changelist();
  const std::string reason =
      "a.txt can only move to b.txt together with b.txt's move to e.txt, which this submit leaves out: submit both "
      "moves together.";
  const auto before = head();
  auto alone = run({"a.txt"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "Nothing was submitted:\n  b.txt: " + reason);
  EXPECT_EQ(head(), before);
  EXPECT_EQ(s.stored_changelist(), changelist);

  check_out({"c.txt"});
  s.write("c.txt", "gamma two");
  auto beside = run({"a.txt", "c.txt"});
  ASSERT_TRUE(beside) << beside.error().text();
  ASSERT_TRUE(*beside);
  EXPECT_THAT((*beside)->conflicts, ElementsAre(Conflict{"b.txt", reason, false}));
  EXPECT_EQ(head().at("c.txt"), testing::content_id_of("gamma two"));
  EXPECT_EQ(head().at("b.txt"), testing::content_id_of("beta"));
  EXPECT_EQ(s.stored_changelist(), changelist);

  auto both = run({"a.txt", "e.txt"});
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_TRUE(*both);
  EXPECT_TRUE((*both)->conflicts.empty());
  EXPECT_EQ(head(), (std::map<std::string, std::string>{{"b.txt", testing::content_id_of("alpha")},
                                                        {"c.txt", testing::content_id_of("gamma two")},
                                                        {"e.txt", testing::content_id_of("beta")}}));
}

// The server refuses b.txt's move to e.txt (b.txt is outdated): the move into b.txt's old place is
// not sent alone on the next attempt, and says which move it waits on.
TEST_F(SubmitScenario, AMoveOntoThePlaceOfARefusedMoveWaitsForIt) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"b.txt"}, "e.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "b.txt", false)));
  s.commit({{"b.txt", "beta two"}});
  const auto since = s.mark();
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              HasSubstr("\n  b.txt: a.txt can only move to b.txt together with b.txt's move to e.txt, which this "
                        "submit leaves out: submit both moves together.\n"));
  EXPECT_THAT(r.error().text(), HasSubstr("Someone submitted a newer version of e.txt"));
  std::size_t opened = 0;  // no second attempt with a.txt's move alone
  for (const auto& call : s.calls(since, "POST", "/submits")) opened += call.value("target", "").ends_with("/submits");
  EXPECT_EQ(opened, 1u);
}

// a.txt moved to d.txt, then c.txt into a.txt's old place: both renames name a.txt. The server refuses
// the one that ends at a.txt; the move that leaves a.txt is not blamed for it and goes through.
TEST_F(SubmitScenario, ARefusalAtAPathTwoMovesShareGoesToTheMoveItNames) {
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"a.txt"}, "d.txt", false)));
  ASSERT_TRUE(async::block_on(moves::move_paths(*s.ws, {"c.txt"}, "a.txt", false)));
  ASSERT_EQ(s.server->control("POST", "/_control/files/faults", {{"refuse", {{"a.txt", "missing-content"}}}}).status,
            200);
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  EXPECT_THAT((*r)->conflicts, ElementsAre(Conflict{"a.txt", "the server no longer has its content", false}));
  EXPECT_EQ(head(), (std::map<std::string, std::string>{{"b.txt", testing::content_id_of("beta")},
                                                        {"c.txt", testing::content_id_of("gamma")},
                                                        {"d.txt", testing::content_id_of("alpha")}}));
  const auto base = s.stored_base();
  EXPECT_EQ(base.count("a.txt"), 0u);
  EXPECT_EQ(base.at("c.txt"), static_cast<std::int64_t>(first));
  EXPECT_EQ(base.at("d.txt"), static_cast<std::int64_t>(first + 1));
  EXPECT_EQ(s.stored_changelist(),
            R"({"add":[],"del":[],"delFolders":[],"moves":{"a.txt":{"from":"c.txt","detected":false}}})");
}

TEST_F(SubmitScenario, DescriptionLimitIsInBytes) {
  auto r = run({}, std::string(4097, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The description is 4097 bytes long, and can be at most 4096; shorten it.");
  auto ok = run({}, std::string(4096, 'x'));
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(SubmitScenario, AnotherAccountSubmittingFirstMakesItOutdated) {
  check_out({"a.txt"});
  s.write("a.txt", "mine");
  // @lumo can only submit once the lock is gone: undo it on the server for this case.
  s.server->api("POST", "/api/projects/" + s.project + "/release", nlohmann::json({{"paths", {"a.txt"}}}),
                s.boss_token);
  s.commit({{"a.txt", "theirs"}});
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Nothing was submitted."));
  EXPECT_THAT(r.error().text(), HasSubstr("revert -f //a.txt"));
  EXPECT_EQ(s.read("a.txt"), "mine");
  // The suggested command brings the newer version.
  auto reverted = async::block_on(revert::revert(*s.ws, {"a.txt"}, true));
  ASSERT_TRUE(reverted) << reverted.error().text();
  ASSERT_TRUE(*reverted);
  EXPECT_EQ(s.read("a.txt"), "theirs");
}

TEST_F(SubmitScenario, AnEditOfAFileAnotherAccountHoldsIsRefused) {
  s.lock_as_lumo({"a.txt"});
  s.set_read_only("a.txt", false);
  s.write("a.txt", "not checked out");
  auto r = run({"a.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Nothing was submitted. a.txt is checked out by @lumo, so you can't submit it.");
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first));
  // Without a named path there is nothing to say about it.
  auto all = run({});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_FALSE(*all);
}

TEST_F(SubmitScenario, AMovedFolderIsSentAsRenamesAndTheHistoryFollows) {
  std::filesystem::create_directories(s.root / "Docs");
  auto moved = async::block_on(moves::move_paths(*s.ws, {"a.txt", "b.txt"}, "Docs/", false));
  ASSERT_TRUE(moved) << moved.error().text();
  auto again = async::block_on(moves::move_paths(*s.ws, {"Docs"}, "Papers", false));
  ASSERT_TRUE(again) << again.error().text();
  const auto since = s.mark();
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_THAT((*r)->submitted, ElementsAre("Papers/a.txt", "Papers/b.txt"));
  auto sent = s.calls(since, "POST", "/submits/");
  std::size_t renames = 0;
  for (const auto& call : sent) {
    if (!call.value("target", "").ends_with("/changes")) continue;
    const std::string body = call.value("body", "");
    for (auto at = body.find("\"rename\""); at != std::string::npos; at = body.find("\"rename\"", at + 1)) {
      ++renames;
      EXPECT_LT(body.find("\"from\"", at), body.find("\"path\"", at)) << body;
    }
  }
  EXPECT_EQ(renames, 2u);
  EXPECT_FALSE(s.read("a.txt"));
  EXPECT_EQ(s.read("Papers/a.txt"), "alpha");
  EXPECT_FALSE(s.writable("Papers/a.txt"));
  auto history = s.server
                     ->api("POST", "/api/projects/" + s.project + "/history",
                           {{"paths", {"Papers/a.txt"}}, {"limit", 10}}, s.boss_token)
                     .json();
  const auto& entries = history["histories"]["Papers/a.txt"];
  ASSERT_EQ(entries.size(), 2u) << history.dump();
  EXPECT_EQ(entries[0]["change"], "rename");
  EXPECT_EQ(entries[1]["path"], "a.txt");
  EXPECT_EQ(s.stored_changelist(), R"({"add":[],"del":[],"delFolders":[],"moves":{}})");
}

TEST_F(SubmitScenario, ARefusedChangeIsListedAndTheRestSubmitted) {
  check_out({"a.txt", "b.txt", "c.txt"});
  s.write("a.txt", "a2");
  s.write("b.txt", "b2");
  s.write("c.txt", "c2");
  ASSERT_TRUE(s.server->control("POST", "/_control/files/faults", {{"refuse", {{"b.txt", "path-conflict"}}}}).status ==
              200);
  const auto since = s.mark();
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  EXPECT_THAT((*r)->submitted, ElementsAre("a.txt", "b.txt", "c.txt"));  // a refused path stays listed
  ASSERT_EQ((*r)->conflicts.size(), 1u);
  EXPECT_EQ((*r)->conflicts[0].path, "b.txt");
  EXPECT_FALSE((*r)->conflicts[0].reason.empty());
  EXPECT_EQ(s.calls(since, "DELETE", "/submits/").size(), 1u);  // the refused attempt was abandoned
  EXPECT_EQ(s.stored_base().at("b.txt"), static_cast<std::int64_t>(first));
  EXPECT_EQ(s.stored_base().at("c.txt"), static_cast<std::int64_t>(first + 1));
}

TEST_F(SubmitScenario, ThreeConflictAnswersSubmitNothing) {
  check_out({"a.txt"});
  s.write("a.txt", "a2");
  conflict_commits(3);
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Someone else submitted. Nothing was submitted.");
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first));
}

TEST_F(SubmitScenario, ALostCommitAnswerMakesOneRevision) {
  check_out({"a.txt"});
  s.write("a.txt", "a2");
  ASSERT_TRUE(s.server->add_fault({{"method", "POST"}, {"path", kCommit}, {"drop", "after"}, {"count", 2}}));
  auto r = run({});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->revision, first + 1);
  auto log = s.server->api("GET", "/api/projects/" + s.project + "/log?limit=5", nullptr, s.boss_token).json();
  EXPECT_EQ(log["revisions"].size(), 2u) << log.dump();
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first + 1));
}

// A server that answers a repeated commit with a conflict, a check that no longer passes or "no such
// submit" once the first commit was made and its answer lost: the revision exists and the workspace
// must follow it.
TEST_F(SubmitScenario, ARefusedRetryAfterALostAnswerFindsTheRevision) {
  for (int status : {409, 400, 404}) {
    SCOPED_TRACE(status);
    const std::string path = status == 409 ? "a.txt" : status == 400 ? "c.txt" : "b.txt";
    check_out({path});
    s.write(path, "edited " + path);
    const auto head = s.server->api("GET", "/api/projects/" + s.project + "/log?limit=1", nullptr, s.boss_token)
                          .json()["revisions"][0]["number"]
                          .get<std::uint64_t>();
    // Faults are tried in the order they were added: the drop takes the first commit, the refusal the next.
    ASSERT_TRUE(s.server->add_fault({{"method", "POST"}, {"path", kCommit}, {"drop", "after"}, {"count", 1}}));
    ASSERT_TRUE(s.server->add_fault({{"method", "POST"},
                                     {"path", kCommit},
                                     {"status", status},
                                     {"code", "conflict"},
                                     {"error", "No such submit."},
                                     {"count", 1}}));
    auto r = run({});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->revision, head + 1);
    EXPECT_EQ(s.stored_base().at(path), static_cast<std::int64_t>(head + 1));
    EXPECT_FALSE(s.writable(path));
    ASSERT_TRUE(s.server->clear_faults());
  }
}

// A gateway's 5xx in place of the commit's answer: when the server made the revision, the submit finds
// it and the workspace follows it; when it didn't, the submit fails with the answer's sentence.
TEST_F(SubmitScenario, AGatewayErrorForTheCommitLooksForTheRevision) {
  struct Case {
    std::string path;
    bool made;
  };
  for (const auto& c : {Case{"a.txt", true}, Case{"b.txt", false}}) {
    SCOPED_TRACE(c.path);
    check_out({c.path});
    s.write(c.path, "edited " + c.path);
    const auto revisions = log_size();
    const auto before = s.stored_base().at(c.path);
    gateway_error_commits(c.made, 0);
    const auto since = s.mark();
    auto r = run({});
    EXPECT_EQ(commits_since(since), 1u);
    if (c.made) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r);
      EXPECT_EQ(log_size(), revisions + 1);
      EXPECT_EQ(static_cast<std::size_t>(s.stored_base().at(c.path)), (*r)->revision);
      EXPECT_GT(s.stored_base().at(c.path), before);
      EXPECT_FALSE(s.writable(c.path));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "The server answered with an error (HTTP 502); try again in a moment.");
      EXPECT_EQ(log_size(), revisions);
      EXPECT_EQ(s.stored_base().at(c.path), before);
      EXPECT_TRUE(s.writable(c.path));
    }
    ASSERT_TRUE(s.server->clear_faults());
  }
}

// A gateway's 5xx for a commit that was not made: an earlier revision of this account with the same
// description and as many changes, newer than every revision the workspace's files came from (it only
// deleted), is not taken for it. The pending change stays pending and the submit fails.
TEST_F(SubmitScenario, AGatewayErrorIsNotTakenForAnEarlierRevisionLikeIt) {
  ASSERT_TRUE(async::block_on(delete_::delete_paths(*s.ws, {"c.txt"})));
  auto earlier = run({}, "tidy");
  ASSERT_TRUE(earlier && *earlier) << (earlier ? "nothing" : earlier.error().text());
  auto revisions = log_size();
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<void()> still_pending;
  } cases[] = {
      {"a delete", [&] { ASSERT_TRUE(async::block_on(delete_::delete_paths(*s.ws, {"b.txt"}))); },
       [&] {
         EXPECT_THAT(nlohmann::json::parse(s.stored_changelist())["del"], ElementsAre("b.txt"));
         EXPECT_EQ(s.stored_base().at("b.txt"), static_cast<std::int64_t>(first));
       }},
      {"an edit",
       [&] {
         check_out({"a.txt"});
         s.write("a.txt", "alpha two");
       },
       [&] {
         EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first));
         EXPECT_TRUE(s.writable("a.txt"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    gateway_error_commits(false, 1);
    auto r = run({}, "tidy");
    ASSERT_FALSE(r) << "answered revision " << (r && *r ? (*r)->revision : 0);
    EXPECT_EQ(r.error().text(), "The server answered with an error (HTTP 502); try again in a moment.");
    EXPECT_EQ(log_size(), revisions);
    c.still_pending();
    ASSERT_TRUE(s.server->clear_faults());
    // Run again, the change goes through as one revision of its own.
    auto again = run({}, "tidy");
    ASSERT_TRUE(again && *again) << (again ? "nothing" : again.error().text());
    EXPECT_EQ(log_size(), ++revisions);
  }
}

// A gateway's 5xx for a commit that was not made, where an earlier revision of this account made the very
// same change with the same description (a file added, deleted, then added again as it was): that
// revision was undone since, so it is not this submit's. The add stays pending and the submit fails.
TEST_F(SubmitScenario, AGatewayErrorIsNotTakenForAnEarlierRevisionUndoneSince) {
  const auto add_x = [&] {
    s.write("x.txt", "the same bytes");
    ASSERT_TRUE(async::block_on(add::add(*s.ws, {"x.txt"})));
  };
  add_x();
  auto added = run({}, "wip");
  ASSERT_TRUE(added && *added) << (added ? "nothing" : added.error().text());
  ASSERT_TRUE(async::block_on(delete_::delete_paths(*s.ws, {"x.txt"})));
  auto deleted = run({}, "wip");
  ASSERT_TRUE(deleted && *deleted) << (deleted ? "nothing" : deleted.error().text());
  const auto revisions = log_size();

  add_x();
  gateway_error_commits(false, 1);
  auto r = run({}, "wip");
  ASSERT_FALSE(r) << "answered revision " << (r && *r ? (*r)->revision : 0);
  EXPECT_EQ(r.error().text(), "The server answered with an error (HTTP 502); try again in a moment.");
  EXPECT_EQ(log_size(), revisions);
  EXPECT_THAT(nlohmann::json::parse(s.stored_changelist())["add"], ElementsAre("x.txt"));
  EXPECT_FALSE(s.stored_base().contains("x.txt"));
  EXPECT_FALSE(head().contains("x.txt"));
  ASSERT_TRUE(s.server->clear_faults());

  // Run again, the add goes through as a revision of its own.
  auto again = run({}, "wip");
  ASSERT_TRUE(again && *again) << (again ? "nothing" : again.error().text());
  EXPECT_EQ(log_size(), revisions + 1);
  EXPECT_TRUE(head().contains("x.txt"));
}

// A redirect answered to any step of the submit is named as one; nothing is committed, and a
// redirected commit is not taken for a lost answer and sent again.
TEST_F(SubmitScenario, ARedirectedSubmitStepIsNamedAsARedirect) {
  check_out({"a.txt"});
  s.write("a.txt", "a2");
  for (const std::string& step :
       std::vector<std::string>{"/api/projects/{project}/submits", "/api/projects/{project}/submits/{submit}/changes",
                                "/api/projects/{project}/submits/{submit}/check", kCommit}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(s.server->add_fault({{"method", "POST"},
                                     {"path", step},
                                     {"status", 302},
                                     {"headers", {{"Location", "https://sso.example/login"}}},
                                     {"rawBody", "<html>Moved</html>"},
                                     {"contentType", "text/html"}}));
    const auto since = s.mark();
    auto r = run({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "The server answered with a redirect (HTTP 302 to https://sso.example/login), which a submit doesn't "
              "follow. Check that the address is a Norvane server's.");
    EXPECT_LE(commits_since(since), 1u);
    EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first));
    ASSERT_TRUE(s.server->clear_faults());
  }
  auto r = run({});
  ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error().text());
  EXPECT_EQ((*r)->revision, first + 1);
}

// A check-out of a file that isn't on disk (here: a file added on the server since the last pull, checked
// out on this device) is no unchanged check-out to release: the submit of other files keeps it.
TEST_F(SubmitScenario, ASubmitKeepsTheCheckOutOfAFileNotOnDisk) {
  s.commit({{"n.txt", "new on the server"}});
  auto locked = s.server->api("POST", "/api/projects/" + s.project + "/checkout", {{"paths", {"n.txt"}}}, s.boss_token);
  ASSERT_EQ(locked.status, 200) << locked.body;
  check_out({"a.txt"});
  s.write("a.txt", "a2");
  auto r = run({});
  ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error().text());
  EXPECT_THAT((*r)->submitted, ElementsAre("a.txt"));
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  ASSERT_EQ(locks["locks"].size(), 1u) << locks.dump();
  EXPECT_EQ(locks["locks"][0]["path"], "n.txt");
  EXPECT_FALSE(s.read("n.txt"));
}

// The server's list can't be read again after the commit: the answer says the revision was made, the
// unchanged check-out is still released, and the next submit finds nothing left to send.
TEST_F(SubmitScenario, AServerListThatCantBeReadAfterTheCommitStillTellsOfTheRevision) {
  check_out({"a.txt", "b.txt"});
  s.write("a.txt", "alpha two");
  // The submit reads the lock list once before its commit and once after it.
  ASSERT_TRUE(s.server->add_fault({{"method", "GET"},
                                   {"path", "/api/projects/{project}/locks"},
                                   {"status", 500},
                                   {"error", "Injected failure."},
                                   {"skip", 1},
                                   {"count", 1}}));
  const auto since = s.mark();
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(commits_since(since), 1u);
  EXPECT_THAT(r.error().text(), HasSubstr("Submitted revision " + std::to_string(first + 1) +
                                          ", but the server's file list couldn't be read again afterwards: "));
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first + 1));
  EXPECT_FALSE(s.writable("a.txt"));
  auto locks = s.server->api("GET", "/api/projects/" + s.project + "/locks", nullptr, s.boss_token).json();
  EXPECT_TRUE(locks["locks"].empty()) << locks.dump();

  ASSERT_TRUE(s.server->clear_faults());
  auto again = run({});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(commits_since(since), 1u);
}

// An older revision of the same account, description and size is not taken for the lost commit.
TEST_F(SubmitScenario, ALostCommitIsNotMistakenForAnOlderRevision) {
  check_out({"b.txt"});
  s.write("b.txt", "b2");
  auto earlier = run({});
  ASSERT_TRUE(earlier && *earlier) << (earlier ? "nothing" : earlier.error().text());
  check_out({"a.txt"});
  s.write("a.txt", "a2");
  ASSERT_TRUE(s.server->add_fault({{"method", "POST"}, {"path", kCommit}, {"drop", "before"}, {"count", 1}}));
  conflict_commits(3);
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Someone else submitted. Nothing was submitted.");
  EXPECT_EQ(s.stored_base().at("a.txt"), static_cast<std::int64_t>(first));
}

// The exchange alone: batches of at most 10,000 in order, and a failed batch abandons the submit.
TEST_F(SubmitScenario, TheExchangeSendsBatchesAndAbandonsOnAFailedOne) {
  auto session = async::block_on(server_session(*s.ws));
  ASSERT_TRUE(session) << session.error().text();
  std::vector<protocol::ChangeOp> entries;
  for (int i = 0; i < 25000; ++i) entries.push_back(protocol::DeleteChange{"gone/" + std::to_string(i), {1, "h"}});
  auto since = s.mark();
  auto id = async::block_on(send_submit(*session, "many", entries));
  ASSERT_TRUE(id) << id.error().text();
  std::vector<std::size_t> sizes;
  for (const auto& call : s.calls(since, "POST", "/submits/")) {
    auto body = nlohmann::json::parse(call.value("body", "{}"));
    sizes.push_back(body["changes"].size());
    if (sizes.size() == 1) {
      EXPECT_EQ(body["changes"][0]["path"], "gone/0");
    }
  }
  EXPECT_THAT(sizes, ElementsAre(10000u, 10000u, 5000u));
  async::block_on(abandon(*session, *id));

  ASSERT_TRUE(s.server->add_fault({{"method", "POST"},
                                   {"path", "/api/projects/{project}/submits/{submit}/changes"},
                                   {"status", 500},
                                   {"skip", 1}}));
  since = s.mark();
  auto failed = async::block_on(send_submit(*session, "many", entries));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().server());
  EXPECT_EQ(failed.error().server()->status, 500);
  EXPECT_EQ(s.calls(since, "POST", "/submits/").size(), 2u);
  EXPECT_EQ(s.calls(since, "DELETE", "/submits/").size(), 1u);
}

}  // namespace
}  // namespace norvane::ops::submit
