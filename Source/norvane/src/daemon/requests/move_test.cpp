#include <gtest/gtest.h>

#include "daemon/requests/testutil.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/registry.h"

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

  // Runs the request through the router, as the dispatcher does: its reply line, then its events.
  std::string move(const std::string& workspace, const std::string& to) {
    std::string reply;
    auto task = handle(state, messages::Request{7, op::MoveWorkspace{workspace, to}},
                       [&](std::string line) { reply = std::move(line); });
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

  server::OutboxReceiver events;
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
  write(root / "kept.txt", "k");
  write(root / "lost.txt", "l");
  ASSERT_EQ(run({"add", "kept.txt", "lost.txt"}, root.string()).code, 0);

  const auto to = dir / "by-hand";
  fs::rename(root, to);
  fs::remove(to / "lost.txt");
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
  // With `tail`, the error is `error`, the system's own text, then `tail`.
  struct Case {
    std::string workspace, to, error, tail;
  };
  const std::vector<Case> cases{
      {"game", (dir / "x").string(), "no workspace is linked at game"},
      {r, "relative/place", "relative/place isn't a full path"},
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
    EXPECT_EQ(roots(), (std::vector<std::string>{r, other.string()})) << c.to;
    EXPECT_EQ(welcomes().size(), 1u) << c.to;
  }
}

}  // namespace
}  // namespace norvane::daemon::requests
