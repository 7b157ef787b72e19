#include <gtest/gtest.h>

#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/registry.h"
#include "store/store.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;
namespace op = messages::op;

class SubmitPreview : public Served {
 protected:
  // The routes the server was asked for since `since` (its request record's sequence number).
  std::vector<std::string> routes_since(std::uint64_t since) {
    std::vector<std::string> out;
    auto record = server->requests(since);
    EXPECT_TRUE(record) << record.error();
    if (record)
      for (const auto& r : *record) out.push_back(r.value("method", "") + " " + r.value("route", ""));
    return out;
  }
  std::uint64_t last_seq() {
    auto record = server->requests(0);
    return record && !record->empty() ? record->back().value("seq", std::uint64_t{0}) : 0;
  }
};

// Every kind of entry in one preview: each planned change once, sorted by path, with the naming
// problem, the server's own refusal or none; the throw-away submit deleted and nothing committed.
TEST_F(SubmitPreview, ListsEachChangeWithWhatWouldRefuseIt) {
  const auto root = link("Game", "game");
  write(root / "keep.txt", "one");
  write(root / "old.txt", "old");
  write(root / "docs/a.txt", "a");
  ASSERT_EQ(run({"add", "keep.txt", "old.txt", "docs/a.txt"}, root.string()).code, 0);
  auto first = run({"submit", "-m", "First"}, root.string());
  ASSERT_EQ(first.code, 0) << first.serialize();

  ASSERT_EQ(run({"checkout", "keep.txt"}, root.string()).code, 0);
  write(root / "keep.txt", "two");
  ASSERT_EQ(run({"delete", "old.txt"}, root.string()).code, 0);
  auto moved = run({"move", "docs/a.txt", "docs/b.txt"}, root.string());
  ASSERT_EQ(moved.code, 0) << moved.serialize();
  write(root / "new.txt", "new");
  write(root / "Notes.txt", "clash");
  auto added = run({"add", "new.txt", "Notes.txt"}, root.string());
  ASSERT_EQ(added.code, 0) << added.serialize();
  // Meanwhile the server gets a file whose name clashes with the add, and one this workspace has
  // a copy of that it didn't get from the server.
  submit_elsewhere({"notes.txt", "shared.txt"}, "theirs");
  write(root / "shared.txt", "mine");
  // The server refuses the delete in its check; the edit and the add only for want of content.
  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"refuse", {{"old.txt", "locked-by-other"}}}}).status,
            200);

  const auto since = last_seq();
  auto answer = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& files = *answer->if_object()->at("files").if_array();
  ASSERT_EQ(files.size(), 6u) << json::to_json(*answer);
  const std::string kOutdated =
      R"({"code":"outdated","reason":"your copy didn't come from the server, so it may be older than the server's version"})";
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Notes.txt", "add"}, {"docs/b.txt", "rename"}, {"keep.txt", "edit"},
      {"new.txt", "add"},   {"old.txt", "delete"},    {"shared.txt", "edit"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = *files[i].if_object();
    EXPECT_EQ(*e.at("path").if_string(), expected[i].first);
    EXPECT_EQ(*e.at("change").if_string(), expected[i].second) << expected[i].first;
    EXPECT_EQ(e.contains("from"), expected[i].second == "rename") << expected[i].first;
  }
  EXPECT_EQ(*files[0].if_object()->at("refused").if_object()->at("code").if_string(), "unsafe-name");
  EXPECT_EQ(json::to_json(files[1].if_object()->at("from")), R"("docs/a.txt")");
  EXPECT_TRUE(files[1].if_object()->at("refused").is_null());
  EXPECT_TRUE(files[2].if_object()->at("refused").is_null());  // missing-content is never shown
  EXPECT_TRUE(files[3].if_object()->at("refused").is_null());
  EXPECT_EQ(json::to_json(files[4].if_object()->at("refused")),
            R"({"code":"locked-by-other","reason":"The server refuses this change (locked-by-other)."})");
  EXPECT_EQ(json::to_json(files[5].if_object()->at("refused")), kOutdated);

  const auto routes = routes_since(since);
  const auto count = [&](const std::string& route) { return std::count(routes.begin(), routes.end(), route); };
  EXPECT_EQ(count("POST /api/projects/{project}/submits"), 1);
  EXPECT_EQ(count("POST /api/projects/{project}/submits/{submit}/check"), 1);
  EXPECT_EQ(count("DELETE /api/projects/{project}/submits/{submit}"), 1);
  EXPECT_EQ(count("POST /api/projects/{project}/submits/{submit}/commit"), 0);
  for (const auto& route : routes) EXPECT_EQ(route.find("chunk"), std::string::npos) << route;

  // Nothing changed: the changes are still pending.
  auto status = run({"status"}, root.string());
  EXPECT_NE(status.serialize().find("new.txt"), std::string::npos);
}

// Two files that trade places: the submit would hold both renames back, and the preview says so.
TEST_F(SubmitPreview, RenamesThatTradePlacesAreShownRefused) {
  const auto root = link("Game", "game");
  write(root / "a.txt", "a");
  write(root / "b.txt", "b");
  ASSERT_EQ(run({"add", "a.txt", "b.txt"}, root.string()).code, 0);
  ASSERT_EQ(run({"submit", "-m", "First"}, root.string()).code, 0);
  for (const auto& [from, to] : {std::pair{"a.txt", "t.txt"}, {"b.txt", "a.txt"}, {"t.txt", "b.txt"}}) {
    auto moved = run({"move", from, to}, root.string());
    ASSERT_EQ(moved.code, 0) << moved.serialize();
  }
  auto answer = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& files = *answer->if_object()->at("files").if_array();
  ASSERT_EQ(files.size(), 2u) << json::to_json(*answer);
  for (const auto& file : files) {
    const auto* refused_entry = file.if_object()->at("refused").if_object();
    ASSERT_NE(refused_entry, nullptr) << json::to_json(file);
    const auto& refused = *refused_entry;
    EXPECT_EQ(*refused.at("code").if_string(), "path-conflict");
    EXPECT_NE(refused.at("reason").if_string()->find("a.txt and b.txt trade places"), std::string::npos);
  }
}

// b.txt moved to e.txt, then a.txt into b.txt's old place: a preview of a.txt alone shows its rename
// held back the way the submit holds it; with both moves nothing is refused.
TEST_F(SubmitPreview, AMoveOntoThePlaceOfAMoveLeftOutIsShownRefused) {
  const auto root = link("Game", "game");
  write(root / "a.txt", "a");
  write(root / "b.txt", "b");
  ASSERT_EQ(run({"add", "a.txt", "b.txt"}, root.string()).code, 0);
  ASSERT_EQ(run({"submit", "-m", "First"}, root.string()).code, 0);
  for (const auto& [from, to] : {std::pair{"b.txt", "e.txt"}, {"a.txt", "b.txt"}}) {
    auto moved = run({"move", from, to}, root.string());
    ASSERT_EQ(moved.code, 0) << moved.serialize();
  }
  auto alone = await(submit_preview(state, op::SubmitPreview{root.string(), {"a.txt"}}));
  ASSERT_TRUE(alone) << alone.error().message;
  const auto& files = *alone->if_object()->at("files").if_array();
  ASSERT_EQ(files.size(), 1u) << json::to_json(*alone);
  EXPECT_EQ(*files[0].if_object()->at("path").if_string(), "b.txt");
  EXPECT_EQ(json::to_json(files[0].if_object()->at("refused")),
            R"({"code":"path-conflict","reason":"a.txt can only move to b.txt together with b.txt's move to e.txt, )"
            R"(which this submit leaves out: submit both moves together."})");

  auto both = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_TRUE(both) << both.error().message;
  const auto& all = *both->if_object()->at("files").if_array();
  ASSERT_EQ(all.size(), 2u) << json::to_json(*both);
  for (const auto& file : all) EXPECT_TRUE(file.if_object()->at("refused").is_null()) << json::to_json(file);
}

// b.txt moved to e.txt, then a.txt into b.txt's old place, and the server refuses the first move: the
// submit sends neither, so the preview shows the second held back with it.
TEST_F(SubmitPreview, AMoveOntoThePlaceOfARefusedMoveIsShownRefused) {
  const auto root = link("Game", "game");
  write(root / "a.txt", "a");
  write(root / "b.txt", "b");
  write(root / "x.txt", "x");
  ASSERT_EQ(run({"add", "a.txt", "b.txt", "x.txt"}, root.string()).code, 0);
  ASSERT_EQ(run({"submit", "-m", "First"}, root.string()).code, 0);
  for (const auto& [from, to] : {std::pair{"b.txt", "e.txt"}, {"a.txt", "b.txt"}, {"x.txt", "y.txt"}}) {
    auto moved = run({"move", from, to}, root.string());
    ASSERT_EQ(moved.code, 0) << moved.serialize();
  }
  ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"refuse", {{"e.txt", "locked-by-other"}}}}).status,
            200);

  auto answer = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& files = *answer->if_object()->at("files").if_array();
  ASSERT_EQ(files.size(), 3u) << json::to_json(*answer);
  EXPECT_EQ(*files[0].if_object()->at("path").if_string(), "b.txt");
  EXPECT_EQ(json::to_json(files[0].if_object()->at("refused")),
            R"({"code":"path-conflict","reason":"a.txt can only move to b.txt together with b.txt's move to e.txt, )"
            R"(which this submit leaves out: submit both moves together."})");
  EXPECT_EQ(*files[1].if_object()->at("path").if_string(), "e.txt");
  EXPECT_EQ(*files[1].if_object()->at("refused").if_object()->at("code").if_string(), "locked-by-other");
  EXPECT_EQ(*files[2].if_object()->at("path").if_string(), "y.txt");
  EXPECT_TRUE(files[2].if_object()->at("refused").is_null());

  // The submit itself holds back the same two.
  const auto submitted = run({"submit", "-m", "Second"}, root.string()).serialize();
  EXPECT_NE(submitted.find("can only move to b.txt together with"), std::string::npos) << submitted;
}

// a.txt moved to d.txt, then c.txt into a.txt's old place: both renames name a.txt. A refusal of a.txt
// is shown against the move it is about, as the submit takes it: one of the version a.txt came from
// against the move that leaves it (the other then waits for it), any other against the move that ends
// there.
TEST_F(SubmitPreview, ARefusalAtAPathTwoMovesShareIsShownAgainstTheMoveItNames) {
  const std::string waits =
      R"({"code":"path-conflict","reason":"c.txt can only move to a.txt together with a.txt's move to d.txt, )"
      R"(which this submit leaves out: submit both moves together."})";
  const auto refused = [](const std::string& code) {
    return R"({"code":")" + code + R"(","reason":"The server refuses this change ()" + code + R"()."})";
  };
  struct Case {
    std::string code;        // the server's refusal of a.txt
    std::string at_a, at_d;  // the entries' `refused`
  };
  const Case cases[] = {
      {"outdated", waits, refused("outdated")},
      {"locked-by-other", refused("locked-by-other"), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto root = link("Game-" + c.code, c.code);
    write(root / "a.txt", "alpha");
    write(root / "c.txt", "gamma");
    ASSERT_EQ(run({"add", "a.txt", "c.txt"}, root.string()).code, 0);
    ASSERT_EQ(run({"submit", "-m", "First"}, root.string()).code, 0);
    for (const auto& [from, to] : {std::pair{"a.txt", "d.txt"}, {"c.txt", "a.txt"}}) {
      auto moved = run({"move", from, to}, root.string());
      ASSERT_EQ(moved.code, 0) << moved.serialize();
    }
    ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"refuse", {{"a.txt", c.code}}}}).status, 200);

    auto answer = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
    ASSERT_EQ(server->control("POST", "/_control/files/faults", {{"refuse", nlohmann::json::object()}}).status, 200);
    ASSERT_TRUE(answer) << answer.error().message;
    const auto& files = *answer->if_object()->at("files").if_array();
    ASSERT_EQ(files.size(), 2u) << json::to_json(*answer);
    EXPECT_EQ(*files[0].if_object()->at("path").if_string(), "a.txt");
    EXPECT_EQ(json::to_json(files[0].if_object()->at("refused")), c.at_a);
    EXPECT_EQ(*files[1].if_object()->at("path").if_string(), "d.txt");
    EXPECT_EQ(json::to_json(files[1].if_object()->at("refused")), c.at_d);
  }
}

// The service opened the workspace before the command ran: both work on its one state.
TEST_F(SubmitPreview, SeesWhatACommandAddedAfterTheServiceOpenedTheWorkspace) {
  const auto root = link("Game", "game");
  ASSERT_TRUE(await(tree(state, op::Tree{root.string(), std::nullopt})));
  write(root / "later.txt", "later");
  ASSERT_EQ(run({"add", "later.txt"}, root.string()).code, 0);
  auto answer = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_TRUE(answer) << answer.error().message;
  const auto& files = *answer->if_object()->at("files").if_array();
  ASSERT_EQ(files.size(), 1u) << json::to_json(*answer);
  EXPECT_EQ(*files[0].if_object()->at("path").if_string(), "later.txt");
}

TEST_F(SubmitPreview, WithNothingPendingTheServerIsAskedNoCheck) {
  const auto root = link("Game", "game");
  const auto since = last_seq();
  auto answer = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(json::to_json(*answer), R"({"files":[]})");
  for (const auto& route : routes_since(since)) EXPECT_EQ(route.find("submits"), std::string::npos) << route;
}

TEST_F(SubmitPreview, RefusesAWorkspaceNotLinkedAndAnAccountSignedOut) {
  const auto root = link("Game", "game");
  auto unknown = await(submit_preview(state, op::SubmitPreview{root.string() + "/", {}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "'" + root.string() + "/' is not a linked workspace");

  write(root / "new.txt", "new");
  ASSERT_EQ(run({"add", "new.txt"}, root.string()).code, 0);
  ASSERT_EQ(run({"logout"}).code, 0);
  auto signed_out = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, exec::kNotSignedInText);
}

// A linked workspace whose state can't be opened says why, as the tree does; it is still linked.
TEST_F(SubmitPreview, AWorkspaceWhoseStateCantOpenIsNotCalledUnlinked) {
  const auto root = link("Game", "game");
  auto registry = store::load_registry(dir / "settings");
  ASSERT_TRUE(registry);
  const auto folder = dir / "settings" / store::kWorkspacesFolderName / registry->file.workspaces.back().id;
  engine::forget_workspace(*state->engine, root.string());
  std::filesystem::remove_all(folder);
  write(folder, "not a folder");

  auto tree = async::block_on(tree_text(state, op::Tree{root.string(), std::nullopt}));
  ASSERT_FALSE(tree);
  auto preview = await(submit_preview(state, op::SubmitPreview{root.string(), {}}));
  ASSERT_FALSE(preview);
  EXPECT_NE(preview.error().message, "'" + root.string() + "' is not a linked workspace");
  EXPECT_EQ(preview.error().message, tree.error().message);
}

}  // namespace
}  // namespace norvane::daemon::requests
