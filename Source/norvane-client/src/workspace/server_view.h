// The workspace's side of the server-state cache: its signed-in project session, the view built from
// the state database at open and written back after each change, and the server side a refresh reads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "local_db/workspace_state.h"
#include "store/registry.h"
#include "store/store.h"
#include "transfer/session.h"
#include "workspace/types.h"

namespace norvane::workspace {

// Exactly 64 characters, each a digit or one of a to f.
bool is_hash_hex(std::string_view text);
// Whether any event's kind is exactly "lock" or "unlock".
bool feed_has_lock_events(const std::vector<protocol::FeedEvent>& events);

// The view as the state database holds it (loaded when a readable cursor is stored), keeping the handle.
cache::ServerView read_sync_markers(std::shared_ptr<local_db::StateDb> db);
// Replaces the view with the snapshot and writes it in full. The caller holds the view's lock.
cache::ViewChanges save_server_snapshot(cache::ServerView& view, cache::TreeSnapshot snapshot);
// Writes the pending rows and the markers; a failure keeps them pending. The caller holds the view's lock.
void write_server_files_and_locks(cache::ServerView& view, const cache::ViewChanges& changes);

// Who the workspace talks to the server as.
struct ServerAccount {
  std::shared_ptr<store::Store> store;
  std::string origin;
  std::string handle;
  std::string project;
  std::shared_ptr<transfer::ProgressSink> progress;  // what the project's transfers report to, when set
};

// The renewal of a project session: a resume of the remembered sign-in.
transfer::Renewal token_renewal(const ServerAccount& account);
// The signed-in session of the workspace's project; Session or Server errors.
async::Task<std::expected<transfer::ProjectSession, WorkspaceError>> server_session(const ServerAccount& account);
// Brings the view up to date, resuming the sign-in once after a 401 answer.
async::Task<std::expected<cache::ViewChanges, WorkspaceError>> server_tree(const ServerAccount& account,
                                                                           cache::SharedView& view);

// The server side of a workspace, kept by the server-state cache.
class CachedServer final : public ServerSide {
 public:
  CachedServer(ServerAccount account, std::shared_ptr<local_db::StateDb> db);

  async::Task<ServerViewCopy> read_view() override;
  std::optional<std::int64_t> try_feed_cursor() override;
  async::Task<std::expected<void, WorkspaceError>> server_tree() override;
  async::Task<std::expected<std::vector<std::uint8_t>, WorkspaceError>> fetch_content(std::string content_id,
                                                                                      std::uint64_t limit) override;

  // The refresh with what it changed, for callers that pass the changes on.
  async::Task<std::expected<cache::ViewChanges, WorkspaceError>> refresh();
  const ServerAccount& account() const { return account_; }
  cache::SharedView& view() { return *view_; }

 private:
  ServerAccount account_;
  std::shared_ptr<cache::SharedView> view_;
};

// Builds the cached server side of the workspace for `local_db::open_workspace`.
local_db::ServerSideFactory cached_server_side(std::shared_ptr<store::Store> store, const store::WorkspaceEntry& entry);

}  // namespace norvane::workspace
