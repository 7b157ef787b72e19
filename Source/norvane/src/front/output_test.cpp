// The status answer's paths as the user types them from the current folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "front/front.h"
#include "store/registry.h"

namespace norvane::front {
namespace {

namespace fs = std::filesystem;

// Two linked workspaces, Game and Other, under one settings folder.
class StatusPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("norvane-status-paths-" + std::to_string(::getpid()));
    settings = base / "settings";
    game = base / "Game";
    other = base / "Other";
    fs::remove_all(base);
    fs::create_directories(settings);
    fs::create_directories(game / "Art");
    fs::create_directories(other / "Art");
    auto registry = store::load_registry(settings);
    ASSERT_TRUE(registry);
    ASSERT_TRUE(registry->upsert_workspace(game, "https://s", "p-game", "Game", "@ann"));
    ASSERT_TRUE(registry->upsert_workspace(other, "https://s", "p-other", "Other", "@ann"));
  }
  void TearDown() override { fs::remove_all(base); }

  // The shown path of Art/Sky.png in a status answer rewritten from `cwd`.
  std::string shown_from(const fs::path& cwd, const std::optional<std::string>& project) const {
    Envelope answer;
    answer.ok = true;
    answer.data = *json::parse_value(R"({"files":[{"path":"Art/Sky.png"}]})");
    rewrite_status_files(answer, settings, cwd.string(), project);
    return *answer.data.find("files")->if_array()->front().find("path")->if_string();
  }

  fs::path base, settings, game, other;
};

TEST_F(StatusPaths, ReadFromHereOnlyForTheWorkspaceHere) {
  const struct {
    fs::path cwd;
    std::optional<std::string> project;
    std::string shown;
  } cases[] = {
      {game / "Art", std::nullopt, "Sky.png"},
      {game / "Art", "Game", "Sky.png"},
      {game / "Art", "p-game", "Sky.png"},
      // The answer is Game's, asked for from inside Other: its paths mean nothing from here.
      {other / "Art", "Game", "//Art/Sky.png"},
      {other / "Art", "no-such-project", "//Art/Sky.png"},
      {base, "Game", "//Art/Sky.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown_from(c.cwd, c.project), c.shown) << c.cwd << " -p " << c.project.value_or("");
}

}  // namespace
}  // namespace norvane::front
