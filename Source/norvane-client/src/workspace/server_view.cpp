/*
 * Connects a workspace to its server state: a view is seeded from the state database, brought up
 * to date through a signed-in session, and can be replaced by a snapshot that is written back.
 * CachedServer ties this together around one SharedView, whose lock read_view and try_feed_cursor
 * take before reading. A refresh gets its session from server_session and hands it to the cache
 * along with the view, while each content download opens a session of its own.
 */
#include "workspace/server_view.h"

#include <algorithm>

#include "session.h"
#include "store/client.h"
#include "transfer/download.h"

namespace norvane::workspace {

bool is_hash_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool feed_has_lock_events(const std::vector<protocol::FeedEvent>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const auto& e) { return e.kind == "lock" || e.kind == "unlock"; });
}

cache::ServerView read_sync_markers(std::shared_ptr<local_db::StateDb> db) {
  cache::ServerView view;
  if (db) {
    if (auto stored = db->load_server_view()) {
      // Assigns only the base part that the database stores; the cache's own members of the view
      // keep their defaults.
      static_cast<local_db::ServerView&>(view) = std::move(*stored);
      view.loaded = true;
    }
  }
  // Set last because the load above still needs the pointer, and set even when nothing was loaded,
  // so that later writes have somewhere to go. With a null handle the view lives in memory only.
  view.db = std::move(db);
  return view;
}

cache::ViewChanges save_server_snapshot(cache::ServerView& view, cache::TreeSnapshot snapshot) {
  view.install_files(std::make_shared<cache::ServerFiles>(std::move(snapshot.files)));
  view.locks = std::move(snapshot.locks);
  view.cursor = snapshot.cursor;
  view.epoch = std::move(snapshot.epoch);
  view.locks_stale = false;
  view.loaded = true;
  cache::ViewChanges changes;
  changes.full = true;
  write_server_files_and_locks(view, changes);
  return changes;
}

void write_server_files_and_locks(cache::ServerView& view, const cache::ViewChanges& changes) {
  if (!view.db) return;
  // Sticky until a write succeeds. If a full write fails and a change to one path follows, the
  // flag still forces everything out, not just that path.
  if (changes.full) view.rewrite_all = true;
  // Paths add up over failed writes: after {a} fails, a change to b writes {a, b}.
  view.pending.insert(changes.changed_paths.begin(), changes.changed_paths.end());
  auto written = view.db->apply_server_state(view, view.rewrite_all ? nullptr : &view.pending);
  if (!written) return;  // kept pending for the next write
  view.pending.clear();
  view.rewrite_all = false;
}

namespace {

// The coroutine keeps its own copies: the renewal's closure may be gone before it resumes.
async::Task<std::optional<std::string>> resume_token(std::shared_ptr<store::Store> store, std::string origin,
                                                     std::string handle, std::string refused) {
  auto token = co_await session::resume(*store, origin, handle, std::move(refused));
  // The reason for a failed resume is dropped here; the transfer only learns that there is no new
  // token.
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace

transfer::Renewal token_renewal(const ServerAccount& account) {
  transfer::Renewal renewal;
  // Captures the fields by value, since the renewal travels with the session and may outlive the
  // account reference.
  renewal.renew = [store = account.store, origin = account.origin, handle = account.handle](std::string refused) {
    return resume_token(store, origin, handle, std::move(refused));
  };
  return renewal;
}

// The account is read again after the first suspension, so it must stay alive until the task
// finishes. Its store must not be null.
async::Task<std::expected<transfer::ProjectSession, WorkspaceError>> server_session(const ServerAccount& account) {
  auto token = co_await session::token(*account.store, account.origin, account.handle);
  if (!token) co_return std::unexpected(WorkspaceError{std::move(token.error())});
  auto client = account.store->client_for(account.origin);
  if (!client) co_return std::unexpected(WorkspaceError{std::move(client.error())});
  co_return transfer::ProjectSession{std::move(*client), std::move(*token), account.project, account.progress,
                                     token_renewal(account)};
}

async::Task<std::expected<cache::ViewChanges, WorkspaceError>> server_tree(const ServerAccount& account,
                                                                           cache::SharedView& view) {
  auto session = co_await server_session(account);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto first = co_await cache::refresh_revision(account.handle, view, *session);
  if (first) co_return std::move(*first);
  const auto* refused = first.error().server();
  // A null pointer means the error was not an answer from the server. Only a 401 earns a second
  // attempt; other failures go back unchanged.
  if (!refused || refused->status != 401) co_return std::unexpected(WorkspaceError{std::move(first.error())});
  auto token = co_await session::resume(*account.store, account.origin, account.handle, session->token);
  if (!token) co_return std::unexpected(WorkspaceError{std::move(token.error())});
  // The same session is used again with the new token. A second 401 is returned as an error, so
  // the retry cannot loop.
  session->token = std::move(*token);
  auto second = co_await cache::refresh_revision(account.handle, view, *session);
  if (!second) co_return std::unexpected(WorkspaceError{std::move(second.error())});
  co_return std::move(*second);
}

CachedServer::CachedServer(ServerAccount account, std::shared_ptr<local_db::StateDb> db)
    : account_(std::move(account)), view_(std::make_shared<cache::SharedView>()) {
  // No lock is needed yet: the shared view was created just above and nothing else can reach it.
  view_->view = read_sync_markers(std::move(db));
}

async::Task<ServerViewCopy> CachedServer::read_view() {
  auto guard = co_await view_->lock.lock();
  // All three are taken under one lock, so the files and locks returned belong to the same state
  // of the view.
  co_return ServerViewCopy{view_->view.loaded, view_->view.files, view_->view.locks};
}

// Never waits. An empty result means the lock was busy, not that no cursor exists; a view that was
// never loaded still answers with its cursor value.
std::optional<std::int64_t> CachedServer::try_feed_cursor() {
  auto guard = view_->lock.try_lock();
  if (!guard) return std::nullopt;  // being read or written just now
  return view_->view.cursor;
}

async::Task<std::expected<cache::ViewChanges, WorkspaceError>> CachedServer::refresh() {
  // The namespace is spelled out because the member of the same name would hide the free function.
  co_return co_await workspace::server_tree(account_, *view_);
}

async::Task<std::expected<void, WorkspaceError>> CachedServer::server_tree() {
  auto changes = co_await refresh();
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  co_return std::expected<void, WorkspaceError>{};
}

async::Task<std::expected<std::vector<std::uint8_t>, WorkspaceError>> CachedServer::fetch_content(
    std::string content_id, std::uint64_t limit) {
  auto session = co_await server_session(account_);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto bytes = co_await transfer::fetch_content(*session, std::move(content_id), limit);
  if (bytes) co_return std::move(*bytes);
  // A client error keeps its structure, so callers can still inspect it; other transfer errors are
  // reduced to their text.
  if (auto* client = std::get_if<transfer::TransferError::Client>(&bytes.error().v))
    co_return std::unexpected(WorkspaceError{std::move(client->error)});
  co_return std::unexpected(WorkspaceError{WorkspaceError::Message{bytes.error().text()}});
}

local_db::ServerSideFactory cached_server_side(std::shared_ptr<store::Store> store,
                                               const store::WorkspaceEntry& entry) {
  // Copies what it needs from the entry, so the factory may be called after the entry is gone. The
  // null progress leaves these transfers without a sink.
  ServerAccount account{std::move(store), entry.origin, entry.handle, entry.projectId, nullptr};
  return [account](std::shared_ptr<local_db::StateDb> db) -> std::shared_ptr<ServerSide> {
    return std::make_shared<CachedServer>(account, std::move(db));
  };
}

}  // namespace norvane::workspace
