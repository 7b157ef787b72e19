// Scenario fixture for the file operations: a test server with one project and two accounts, a
// workspace on disk signed in as @boss, a server side read straight from the server's tree and locks,
// and helpers that change the project as another user would.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_db/workspace_state.h"
#include "store/store.h"
#include "store/testutil.h"
#include "testserver_harness.h"
#include "workspace/types.h"

namespace norvane::ops::testing {

// The server view read from GET …/tree and …/locks each time it is brought up to date, with a token of
// its own (so a test can sign the workspace out and still have its server view).
class DirectServer final : public workspace::ServerSide {
 public:
  DirectServer(std::shared_ptr<store::Store> store, std::string origin, std::string token, std::string project)
      : store_(std::move(store)), origin_(std::move(origin)), token_(std::move(token)), project_(std::move(project)) {}
  async::Task<workspace::ServerViewCopy> read_view() override;
  async::Task<std::expected<void, workspace::WorkspaceError>> server_tree() override;
  async::Task<std::expected<std::vector<std::uint8_t>, workspace::WorkspaceError>> fetch_content(
      std::string id, std::uint64_t limit) override;

 private:
  std::shared_ptr<store::Store> store_;
  std::string origin_, token_, project_;
  std::mutex m_;
  workspace::ServerViewCopy view_;
};

struct Scenario {
  std::unique_ptr<testserver::harness::TestServer> server;
  store::testing::TempFolder work;
  std::shared_ptr<store::Store> store;
  std::string origin, project;
  std::string boss_token;  // @boss on the workspace's device
  std::string lumo_token;  // @lumo, a member, on another device
  std::filesystem::path root;
  std::shared_ptr<local_db::WorkspaceState> ws;

  // Starts the server, seeds the accounts and the project, signs the store in, opens the workspace.
  bool start();
  // Another workspace of the same project (its own store, device and folder) signed in as `handle`.
  std::shared_ptr<local_db::WorkspaceState> second_workspace(const std::string& handle, const std::string& password,
                                                             const std::filesystem::path& root);

  // Uploads the bytes as a content of the project; answers its id.
  std::string put(const std::string& bytes, const std::string& token = "");
  // Commits files (path -> bytes; nullopt deletes) as a submit of `token` (default @lumo); answers the revision.
  std::uint64_t commit(const std::map<std::string, std::optional<std::string>>& files, const std::string& token = "");
  // Every fetch of the (one-chunk) content of `bytes` from storage fails with 404, until faults are
  // cleared; chunks then travel through signed storage URLs.
  void refuse_content(const std::string& bytes) const;
  // Locks the paths for @lumo.
  void lock_as_lumo(const std::vector<std::string>& paths) const;

  // The request record from `since` (the next sequence number is `mark()`).
  nlohmann::json requests_since(std::uint64_t since) const;
  std::uint64_t mark() const;
  // The requests of one method whose target starts with the project's path + `suffix`.
  std::vector<nlohmann::json> calls(std::uint64_t since, const std::string& method, const std::string& suffix) const;

  // Disk helpers beneath the root.
  void write(const std::string& path, const std::string& bytes) const;
  std::optional<std::string> read(const std::string& path) const;
  bool writable(const std::string& path) const;
  void set_read_only(const std::string& path, bool read_only) const;

  // The state database as stored: base (path -> revision) and the changelist JSON.
  std::map<std::string, std::int64_t> stored_base() const;
  std::string stored_changelist() const;
};

// The content id of bytes.
std::string content_id_of(const std::string& bytes);

}  // namespace norvane::ops::testing
