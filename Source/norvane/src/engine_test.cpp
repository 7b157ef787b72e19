// The engine's cache of one workspace state per root.
#include "engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/server/testutil.h"
#include "local_db/local_db.h"
#include "store/registry.h"
#include "workspace/server_view.h"

namespace norvane::engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrigin = "https://norvane.test";

store::WorkspaceEntry link(const fs::path& config_dir, const fs::path& folder) {
  auto registry = store::load_registry(config_dir);
  EXPECT_TRUE(registry);
  auto entry = registry->upsert_workspace(folder, kOrigin, "p1", "Game", "ana");
  EXPECT_TRUE(entry) << entry.error().text();
  return *entry;
}

local_db::Changelist adding(std::string path) {
  local_db::Changelist changelist;
  changelist.add.insert(std::move(path));
  return changelist;
}

// A project linked to another folder and back again gets the first folder's id again, with a fresh
// state database in place of the one the move removed. A state the engine kept from before the move
// still writes to the removed file: what is saved through it must reach the database the id names now.
TEST(Engine, AStateWhoseDatabaseWasRemovedIsOpenedAgain) {
  daemon::server::testing::ServiceFixture service;
  const fs::path settings = service.settings();
  const fs::path first = service.folder("first");
  const fs::path second = service.folder("second");
  auto made = Engine::create(settings, workspace::cached_server_side);
  ASSERT_TRUE(made) << made.error().text();
  Engine& engine = **made;

  const auto entry = link(settings, first);
  auto before = open_workspace_blocking(engine, entry);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_TRUE((*before)->save_changelist({.changelist = adding("old.txt")}));

  (void)link(settings, second);  // removes the first folder's state
  const auto again = link(settings, first);
  ASSERT_EQ(again.id, entry.id);
  ASSERT_TRUE(same_entry(again, entry));

  auto after = open_workspace_blocking(engine, again);
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_TRUE((*after)->save_changelist({.changelist = adding("new.txt")}));

  auto stored = local_db::StateDb::open(settings, again.id);
  ASSERT_TRUE(stored) << stored.error().text();
  auto state = (*stored)->load_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->changelist.add, adding("new.txt").add);
}

}  // namespace
}  // namespace norvane::engine
