// The server-state cache: one workspace's copy of the server's file list and locks with its change-feed
// position, brought up to date from the project's feed (or by reading the whole tree), and the
// application of one batch of feed events to it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async.h"
#include "http.h"
#include "local_db/local_db.h"
#include "records.h"
#include "transfer/session.h"

namespace norvane::cache {

using local_db::DirtyPaths;
using local_db::ServerFile;
using local_db::ServerFiles;
using LockHolder = local_db::ServerLock;
using Locks = local_db::ServerLocks;

// The cached server state of one workspace. The stored part (epoch, files, locks, cursor, locks_stale)
// is the state database's record; `files` is shared with readers and copied before it changes while
// another holder has it.
struct ServerView : local_db::ServerView {
  bool loaded = false;
  DirtyPaths pending;        // paths whose rows are not yet in the state database
  bool rewrite_all = false;  // the next database write replaces every row
  std::shared_ptr<local_db::StateDb> db;

  // The file map to change in place: this view's own, copied first when a reader still holds it.
  ServerFiles& own_files();
  // Installs a map this view made, which it may change in place while nobody else holds it.
  void install_files(std::shared_ptr<ServerFiles> map);

 private:
  const ServerFiles* writable_ = nullptr;  // `files` when this view made it (not a const object)
};

// A view with the lock every task of the workspace takes to read or change it. Readers hold it only to
// copy; a refresh holds it to apply a result, never while a request is in flight.
struct SharedView {
  async::AsyncMutex lock;
  ServerView view;
};

// What one feed refresh gathered before it touches the view.
struct FeedBatch {
  std::optional<Locks> locks;  // the full lock list, when this refresh fetched it
  std::vector<protocol::FeedEvent> events;
  std::optional<std::string> epoch;  // of the last feed page
  std::int64_t base_cursor = 0;
  std::map<std::uint64_t, std::vector<protocol::RevisionChange>> revisions;
  std::int64_t cursor = 0;  // the largest of base_cursor, every seq and every page's cursor
};

// What a whole tree load gathered.
struct TreeSnapshot {
  std::optional<std::string> epoch;
  ServerFiles files;
  Locks locks;
  std::int64_t cursor = 0;
};

struct ForcedUnlock {
  std::vector<std::string> paths;
  std::string holder;  // whose lock was released
  std::string by;      // who released it
  bool operator==(const ForcedUnlock&) const = default;
};

// What a refresh changed.
struct ViewChanges {
  std::vector<ForcedUnlock> forced_unlocks;
  DirtyPaths changed_paths;
  bool full = false;  // the whole view was replaced
  bool removed_from_project = false;
  bool operator==(const ViewChanges&) const = default;
};

template <class T>
using Result = std::expected<T, http::ClientError>;

inline constexpr std::size_t kFullFeedPage = 1000;
// A feed refresh that keeps losing the race to other refreshes gives up after this many fresh starts;
// each start happened because another refresh had just brought the view forward.
inline constexpr int kMaxRestarts = 16;

// Brings the view up to date from the feed, or loads the whole tree when it is not loaded or the feed
// answers with a snapshot. Uses the session's server, token and project; a refused token is the
// caller's to handle. The first failing request's error is returned and nothing is applied.
async::Task<Result<ViewChanges>> refresh_revision(std::string handle, SharedView& view,
                                                  const transfer::ProjectSession& session);

// The project's full lock list and the feed position it is current at.
async::Task<Result<std::pair<std::int64_t, Locks>>> fetch_locks(const transfer::ProjectSession& session);

// The feed pages after `cursor` with the revisions they name and, when needed, the lock list; none when
// the server answered that the whole tree must be read again.
async::Task<Result<std::optional<FeedBatch>>> fetch_feed(const transfer::ProjectSession& session, std::int64_t cursor,
                                                         std::optional<std::string> epoch, bool locks_stale);

// Every page of the tree, then the lock list.
async::Task<Result<TreeSnapshot>> fetch_tree(const transfer::ProjectSession& session);

// Every page of one revision's changes.
async::Task<Result<std::vector<protocol::RevisionChange>>> fetch_revision(const transfer::ProjectSession& session,
                                                                          std::uint64_t revision);

// Moves the entries with a valid path and a lower-case hex hash into `files`, the last of a path winning.
void collect_valid_entries(std::vector<protocol::FileView>& page, ServerFiles& files);
// The locks with a valid path, by path, the last of a path winning.
Locks collect_valid_locks(std::vector<protocol::LockView>& locks);

// The revision number a "revision" event names: its non-negative integer `revision`, else 0.
std::uint64_t event_revision(const protocol::FeedEvent& event);

// Applies one batch to the view and writes it to the state database. The caller holds the view's lock.
// Never fails; a failed database write leaves the rows pending for the next one.
ViewChanges apply_feed_events(ServerView& view, FeedBatch batch, std::string_view handle);

}  // namespace norvane::cache
