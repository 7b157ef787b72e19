// Helpers of the service tests: a scratch settings folder with a store, an engine and a service state,
// a workspace list written as the tests need it, and connections whose outboxes the test reads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/server/state.h"
#include "store/registry.h"

namespace norvane::daemon::server::testing {

class ServiceFixture {
 public:
  ServiceFixture();
  ~ServiceFixture();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path settings() const { return root_ / "settings"; }
  // A folder under the scratch folder, made when missing.
  std::filesystem::path folder(const std::string& name) const;

  // Writes workspaces.json with these entries (and the current account when given).
  void write_registry(const std::vector<store::WorkspaceEntry>& entries,
                      std::optional<store::Current> current = std::nullopt) const;
  // An entry for a folder under the scratch folder (made), its id derived from the name.
  store::WorkspaceEntry entry(const std::string& name, const std::string& origin = "http://127.0.0.1:1",
                              const std::string& handle = "@alice") const;

  // A registered connection; `lines()` takes what was queued for it.
  struct Connection {
    ConnectionId id = 0;
    OutboxReceiver outbox;
    CancelToken close;
    std::vector<std::string> lines();
  };
  Connection connect(std::optional<std::string> plugin_root = std::nullopt,
                     Subscription subscription = {Subscription::Kind::NotSubscribed, {}});

  std::shared_ptr<ServiceState> state;

 private:
  std::filesystem::path root_;
};

}  // namespace norvane::daemon::server::testing
