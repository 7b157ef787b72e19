/*
 * Sets up a service state for one test in a scratch folder under the system's temporary directory,
 * with an engine over its settings folder. Tests write the workspace list there and register
 * connections whose receiving end they keep, so what the service puts for a connection can be read
 * without waiting.
 */
#include "daemon/server/testutil.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "engine.h"
#include "json.h"

namespace norvane::daemon::server::testing {

ServiceFixture::ServiceFixture() {
  // The process id keeps test processes running side by side apart, the counter the fixtures
  // within one process.
  static std::atomic<int> counter{0};
  root_ =
      std::filesystem::temp_directory_path() / ("nvs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same id may have left its folder behind.
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(settings());
  std::filesystem::create_directories(root_ / "run");
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  auto engine = engine::Engine::create(settings());
  if (!engine) std::abort();
  state = std::make_shared<ServiceState>();
  state->engine = std::move(*engine);
  auto paths = paths::service_paths(settings());
  if (paths) state->paths = std::move(*paths);
}

ServiceFixture::~ServiceFixture() {
  // The fixture lets go of the state, and the engine in it, before the files underneath are
  // deleted.
  state.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path ServiceFixture::folder(const std::string& name) const {
  auto p = root_ / name;
  std::filesystem::create_directories(p);
  return p;
}

void ServiceFixture::write_registry(const std::vector<store::WorkspaceEntry>& entries,
                                    std::optional<store::Current> current) const {
  store::RegistryFile file;
  file.formatVersion = 1;
  file.current = std::move(current);
  file.workspaces = entries;
  std::ofstream(settings() / "workspaces.json") << json::to_json(file);
}

store::WorkspaceEntry ServiceFixture::entry(const std::string& name, const std::string& origin,
                                            const std::string& handle) const {
  // folder() creates the directory, so a test that wants a missing root has to remove it
  // afterwards.
  return {store::workspace_id(folder(name)), folder(name).string(), origin, "p-" + name, "Project " + name, handle};
}

std::vector<std::string> ServiceFixture::Connection::lines() {
  std::vector<std::string> out;
  while (auto line = outbox.try_take()) out.push_back(std::move(*line));
  return out;
}

ServiceFixture::Connection ServiceFixture::connect(std::optional<std::string> plugin_root, Subscription subscription) {
  auto [sender, receiver] = make_outbox();
  Connection c;
  c.outbox = std::move(receiver);
  c.id = state->add_connection({std::move(plugin_root), std::move(subscription), std::move(sender), c.close});
  return c;
}

}  // namespace norvane::daemon::server::testing
