/*
 * Checks the workspace look-ups against real list and token files written into a fixture's
 * settings folder. The cases cover exact matching of roots and tokens, the choice of account for a
 * server, and which open workspaces pruning stops. Several overwrite the list with broken JSON to
 * show what a failed load does. The last case runs a real engine, because it checks which cached
 * state survives.
 */
#include "daemon/server/lookups.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/server/open.h"
#include "daemon/server/testutil.h"
#include "engine.h"
#include "workspace/server_view.h"

namespace norvane::daemon::server {
namespace {

using testing::ServiceFixture;

TEST(Lookups, WorkspaceByItsRootText) {
  ServiceFixture f;
  auto a = f.entry("a");
  f.write_registry({a});
  EXPECT_EQ(find_workspace(*f.state, a.root), a);
  // Roots are compared byte for byte, so even a trailing slash makes another name.
  EXPECT_FALSE(find_workspace(*f.state, a.root + "/"));
  EXPECT_FALSE(find_workspace(*f.state, "elsewhere"));
  // An unfinished JSON object makes the load fail, so a root found a moment ago is no longer
  // found.
  std::ofstream(f.settings() / "workspaces.json") << "{";
  EXPECT_FALSE(find_workspace(*f.state, a.root));
}

TEST(Lookups, PluginTokensMatchOnlyInFull) {
  ServiceFixture f;
  auto a = f.entry("a");
  auto b = f.entry("b");
  f.write_registry({a, b});
  const std::string token(64, 'k');
  std::filesystem::create_directories(f.state->paths.tokens_dir());
  // Only b gets a token file: the missing one of a must not end the search. The stored text has to
  // be 64 bytes to match, so the line end written here must not count.
  std::ofstream(f.state->paths.plugin_token_file(b.id)) << token << "\n";
  EXPECT_EQ(find_plugin_workspace(*f.state, token), b);
  EXPECT_FALSE(find_plugin_workspace(*f.state, token.substr(1)));
  // Back at 64 characters, this token passes the length check and fails only on its last byte; the
  // one before, with 63, fails on length.
  EXPECT_FALSE(find_plugin_workspace(*f.state, token.substr(1) + "x"));
}

// A hand-edited list whose id climbs out of the tokens folder or names a path of its own: no file
// there, whatever it holds, is taken for that workspace's plug-in token.
TEST(Lookups, PluginTokensLieOnlyInTheTokensFolder) {
  ServiceFixture f;
  const std::string token(64, 'k');
  std::filesystem::create_directories(f.state->paths.tokens_dir());
  const std::filesystem::path outside = f.settings() / "outside";
  std::ofstream(outside) << token << "\n";
  // The first id climbs out of the folder with dot segments; the second is an absolute path, which
  // replaces the folder when the two are joined.
  for (const std::string id : {std::string("../../outside"), outside.string()}) {
    auto a = f.entry("a");
    a.id = id;
    f.write_registry({a});
    // Proves that the id really leads to the file holding the right token, so the empty result
    // below comes from the id being refused, not from a missing file.
    ASSERT_EQ(f.state->paths.plugin_token_file(id).lexically_normal(), outside.lexically_normal());
    EXPECT_FALSE(find_plugin_workspace(*f.state, token)) << id;
  }
}

TEST(Lookups, AccountsForServers) {
  ServiceFixture f;
  // The current account and workspace a share an origin but differ in handle, so getting @bob
  // shows that the current account goes first.
  f.write_registry({f.entry("a", "https://a", "@alice"), f.entry("b", "https://b", "@carol")},
                   store::Current{"https://a", "@bob"});
  EXPECT_EQ(account_for_server(*f.state, "https://a"), "@bob");
  EXPECT_EQ(account_for_server(*f.state, "https://b"), "@carol");
  EXPECT_FALSE(account_for_server(*f.state, "https://c"));
  auto current = resolve_server(*f.state, std::nullopt);
  EXPECT_EQ(current.origin, "https://a");
  EXPECT_EQ(current.handle, "@bob");
  auto typed = resolve_server(*f.state, std::string("b"));
  EXPECT_EQ(typed.origin, "https://b:443");
  EXPECT_FALSE(typed.handle);
  auto bad = resolve_server(*f.state, std::string("not a server"));
  EXPECT_FALSE(bad.origin);

  f.write_registry({});
  EXPECT_FALSE(resolve_server(*f.state, std::nullopt).origin);
}

TEST(Lookups, PruningStopsWhatTheListNoLongerHolds) {
  ServiceFixture f;
  auto a = f.entry("a");
  auto b = f.entry("b");
  auto c = f.entry("c");
  // Keeps a second reference to each record, so its stop flag can still be read after pruning has
  // dropped it from the service's map.
  std::map<std::string, std::shared_ptr<OpenWorkspace>> open;
  for (const auto& e : {a, b, c}) {
    open[e.root] = OpenWorkspace::create(nullptr, e, nullptr);
    f.state->open_workspaces[engine::root_key(e.root)] = open[e.root];
  }
  // Same root, other project name: the record opened as c no longer equals its listed entry and is
  // stopped like b, which is missing altogether. Only a stays.
  auto renamed = c;
  renamed.projectName = "Renamed";
  f.write_registry({a, renamed});
  prune_open_workspaces(*f.state);
  EXPECT_FALSE(open[a.root]->stop.is_set());
  EXPECT_TRUE(open[b.root]->stop.is_set());
  EXPECT_TRUE(open[c.root]->stop.is_set());
  EXPECT_EQ(f.state->open_workspaces.size(), 1u);

  // An unreadable list changes nothing.
  std::ofstream(f.settings() / "workspaces.json") << "[";
  prune_open_workspaces(*f.state);
  EXPECT_EQ(f.state->open_workspaces.size(), 1u);
}

// A project renamed while its workspace is open: a request for the renamed entry opens the state
// before the pruning of the old record runs. That state belongs to the listed entry and stays the
// engine's, or the next command would load the workspace a second time beside the one being watched.
TEST(Lookups, PruningForgetsOnlyTheStateOfTheEntryItStops) {
  for (const bool cached_for_renamed : {false, true}) {
    SCOPED_TRACE(cached_for_renamed ? "state cached for the renamed entry" : "state cached for the old entry");
    ServiceFixture f;
    auto engine = engine::Engine::create(f.settings(), workspace::cached_server_side);
    ASSERT_TRUE(engine) << engine.error().text();
    // Pruning and the checks below must use the same engine, since the cached states live in it.
    f.state->engine = *engine;
    const auto old = f.entry("a");
    auto renamed = old;
    renamed.projectName = "Renamed";
    auto record = OpenWorkspace::create(nullptr, old, nullptr);
    f.state->open_workspaces[engine::root_key(old.root)] = record;
    f.write_registry({renamed});
    // The service's record is for the old entry in both rounds; only the entry the engine's state
    // was opened under changes.
    auto opened = engine::open_workspace_blocking(*f.state->engine, cached_for_renamed ? renamed : old);
    ASSERT_TRUE(opened) << opened.error().text();

    prune_open_workspaces(*f.state);
    EXPECT_TRUE(record->stop.is_set());
    EXPECT_TRUE(f.state->open_workspaces.empty());
    if (cached_for_renamed) {
      // Comparing pointers shows that the very state opened above is still cached, not one loaded
      // again.
      EXPECT_EQ(engine::cached_workspace(*f.state->engine, renamed).get(), opened->get());
    } else {
      EXPECT_EQ(engine::cached_workspace(*f.state->engine, old), nullptr);
      // Forgetting by root alone finds nothing either, so no state is left there under another
      // entry.
      EXPECT_EQ(engine::forget_workspace(*f.state->engine, old.root), nullptr);
    }
  }
}

}  // namespace
}  // namespace norvane::daemon::server
