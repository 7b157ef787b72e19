// A workspace opened with the cached server side: its refresh reads the server's real view.
#include "workspace/server_view.h"

#include "transfer/testutil.h"
#include "workspace/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace norvane::workspace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transfer::testing::Served;

// Commits three files to a running test server, lays out a different local folder, and checks that
// one refresh combines both sides, with the ignore rules taken from the server's copy.
TEST(CachedServer, AWorkspaceRefreshSeesTheServersFilesAndIgnoreRules) {
  Served served;
  ASSERT_TRUE(served.start());
  const std::string token = served.session->token;
  const std::string origin = served.server->http_origin();
  // Stored under the same origin and handle as the entry below, because the session lookup uses
  // those two to find the token.
  served.store->store_session(origin, "@boss", token);
  // The bytes are put on the server first, so the change can refer to them by the returned hash.
  auto content = [&](const std::string& path, const std::string& text) {
    return json{{"op", "add"},
                {"path", path},
                {"hash", served.put(protocol::content::Bytes(text.begin(), text.end()))},
                {"size", text.size()}};
  };
  auto at = "/api/projects/" + served.project;
  std::string submit = served.server->api("POST", at + "/submits", {{"description", "d"}}, token).json()["submit"];
  served.server->api("POST", at + "/submits/" + submit + "/changes",
                     {{"changes", {content("ignore.txt", "*.log\n"), content("kept", "k"), content("srv.txt", "s")}}},
                     token);
  ASSERT_EQ(served.server->api("POST", at + "/submits/" + submit + "/commit", nullptr, token).status, 200);

  const fs::path root = served.config.path() / "root";
  fs::create_directories(root);
  // Only "kept" starts with k and gets the server's content "k"; the other two get "x".
  for (const char* name : {"kept", "a.log", "new.txt"}) std::ofstream(root / name) << (name[0] == 'k' ? "k" : "x");
  store::WorkspaceEntry entry{"0123456789abcdef", root.string(), origin, served.project, "assets", "@boss"};
  auto ws = local_db::open_workspace(served.store, entry, cached_server_side(served.store, entry));
  ASSERT_TRUE(ws) << ws.error().text();

  auto refreshed = async::block_on(
      [](WorkspaceState& w) -> async::Task<std::expected<std::shared_ptr<const StatesSnapshot>, WorkspaceError>> {
        // The refresh works on the locked state, so the lock is taken first and held until the
        // task ends.
        auto state = co_await lock_state(w);
        co_return co_await refresh_states(w, *state, std::nullopt);
      }(**ws));
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  const auto& snapshot = **refreshed;
  // Counts ignore.txt, kept and srv.txt; local files do not add to it.
  EXPECT_EQ(snapshot.server_files->size(), 3u);
  EXPECT_TRUE(snapshot.server_files->contains("srv.txt"));
  EXPECT_EQ(snapshot.comparison.states.at("new.txt"), FileState{NotAdded{}});
  // Matches "*.log", a rule that exists only in the server's ignore.txt, as the local folder has
  // no such file.
  EXPECT_FALSE(snapshot.comparison.states.contains("a.log"));
  EXPECT_FALSE(snapshot.comparison.states.contains("kept"));
}

}  // namespace
}  // namespace norvane::workspace
