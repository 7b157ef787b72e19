#include <gtest/gtest.h>

#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;
namespace op = messages::op;

std::string text_of(const Outcome& o) {
  return o ? json::to_json(*o) : "error: " + o.error().message;
}

class WorkspaceRequests : public Served {};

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

}  // namespace
}  // namespace norvane::daemon::requests
