/*
 * Builds a fresh server, scratch folder and service state for each test and gives the test ways to
 * act on them. Handlers work on the service state and command lines on the command state; both are
 * made from one engine, so each side sees what the other did. The setup command creates the
 * account "boss", which the later logins and seeded projects rely on.
 */
#include "daemon/requests/testutil.h"

#include <fstream>

#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "daemon/server/transfers.h"
#include "engine.h"
#include "exec/workspaces.h"
#include "store/store.h"
#include "workspace/server_view.h"

namespace norvane::daemon::requests::testing {

// The order counts: the settings folder must exist before the engine is created on it, and the
// setup command needs the server and the command state. A failed ASSERT leaves the later members
// empty, and TearDown still runs.
void Served::SetUp() {
  auto started = testserver::harness::TestServer::start();
  ASSERT_TRUE(started) << started.error();
  server = std::move(*started);
  dir = testserver::harness::make_temp_dir("norvane-requests-");
  std::filesystem::create_directories(dir / "settings");
  auto engine = engine::Engine::create(dir / "settings", workspace::cached_server_side);
  ASSERT_TRUE(engine) << engine.error().text();
  state = std::make_shared<server::ServiceState>();
  state->engine = *engine;
  auto paths = paths::service_paths(dir / "settings");
  ASSERT_TRUE(paths);
  state->paths = std::move(*paths);
  state->transfers = server::new_transfer_registry([](messages::Event) {});
  commands = command_state(state->engine);
  auto set_up = run({"setup", server->http_origin(), server->setup_code(), "--user", "boss"});
  ASSERT_EQ(set_up.code, 0) << set_up.serialize();
}

void Served::TearDown() {
  // Open workspaces watch folders under `dir`, so they are closed before it is removed. `state` is
  // null when SetUp stopped early.
  if (state) async::block_on(server::close_open_workspaces(state));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

messages::Envelope Served::run(std::vector<std::string> argv, std::string cwd) {
  if (cwd.empty()) cwd = (dir / "settings").string();
  return async::block_on(
      exec::run(std::move(argv), std::move(cwd), {{"NORVANE_PASSWORD", exec::testing::kPassword}}, commands));
}

std::filesystem::path Served::link(const std::string& project, const std::string& folder) {
  // EXPECT and not ASSERT, which can't be used in a function that returns a value.
  EXPECT_TRUE(server->seed_project(project, {"@boss"}));
  const auto root = dir / folder;
  std::filesystem::create_directories(root);
  auto linked = run({"link", project, root.string()});
  EXPECT_EQ(linked.code, 0) << linked.serialize();
  auto registry = store::load_registry(dir / "settings");
  // The new link is taken to be last on the list. Its root is returned as the registry spells it,
  // since requests find a workspace by that exact text.
  return std::filesystem::path(registry ? registry->file.workspaces.back().root : root.string());
}

void Served::write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete when this
  // returns.
  std::ofstream(file, std::ios::binary) << text;
}

Outcome Served::await(async::Task<Outcome> task) {
  return async::block_on(std::move(task));
}
SignedIn Served::await_signed(async::Task<SignedIn> task) {
  return async::block_on(std::move(task));
}

void Served::submit_elsewhere(const std::vector<std::string>& paths, const std::string& text) {
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // A store and client state of its own keep this login and link out of the fixture's registry.
  // The project "Game" must have been seeded before.
  auto other_store = store::Store::open(elsewhere);
  ASSERT_TRUE(other_store);
  auto other = exec::client_state(std::move(*other_store), workspace::cached_server_side);
  const auto there = [&](std::vector<std::string> argv, const std::filesystem::path& cwd) {
    return async::block_on(
        exec::run(std::move(argv), cwd.string(), {{"NORVANE_PASSWORD", exec::testing::kPassword}}, other));
  };
  ASSERT_EQ(there({"login", "--server", server->http_origin(), "--user", "boss"}, elsewhere).code, 0);
  const auto root = elsewhere / "game";
  ASSERT_EQ(there({"link", "Game", root.string()}, elsewhere).code, 0);
  std::vector<std::string> add{"add"};
  for (const auto& path : paths) {
    write(root / path, text);
    add.push_back(path);
  }
  ASSERT_EQ(there(add, root).code, 0);
  auto submitted = there({"submit", "-m", "Elsewhere"}, root);
  ASSERT_EQ(submitted.code, 0) << submitted.serialize();
}

std::string text_of(const Outcome& o) {
  return o ? json::to_json(*o) : "error: " + o.error().message;
}

}  // namespace norvane::daemon::requests::testing
