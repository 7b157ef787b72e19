// Bringing a workspace's server view up to date: feed pages with the revisions they name, or the whole
// tree; the lock list; applying the result under the view's lock.
#include <algorithm>

#include "api.h"
#include "cache/cache.h"
#include "names.h"
#include "workspace/server_view.h"

namespace norvane::cache {

namespace {

http::ClientError unreadable(std::string message) {
  return http::ClientError{http::ClientError::BadAnswer{std::move(message)}};
}

// What the refresh copies from the view before it talks to the server.
struct Markers {
  std::optional<std::string> epoch;
  std::int64_t cursor = 0;
  bool loaded = false;
  bool locks_stale = false;
};

async::Task<Markers> read_markers(SharedView& shared) {
  auto guard = co_await shared.lock.lock();
  const ServerView& v = shared.view;
  co_return Markers{v.epoch, v.cursor, v.loaded, v.locks_stale};
}

// The database write of an apply runs on the blocking pool while the task holds the view's lock.
async::Task<ViewChanges> save_snapshot(SharedView& shared, TreeSnapshot snapshot) {
  auto guard = co_await shared.lock.lock();
  co_return co_await async::run_blocking(
      [&] { return workspace::save_server_snapshot(shared.view, std::move(snapshot)); });
}

}  // namespace

void collect_valid_entries(std::vector<protocol::FileView>& page, ServerFiles& files) {
  for (auto& entry : page) {
    if (!protocol::names::is_valid_path(entry.path) || !workspace::is_hash_hex(entry.hash)) continue;
    files.insert_or_assign(std::move(entry.path),
                           ServerFile{std::move(entry.hash), static_cast<std::int64_t>(entry.size),
                                      static_cast<std::int64_t>(entry.revision)});
  }
}

Locks collect_valid_locks(std::vector<protocol::LockView>& locks) {
  Locks out;
  for (auto& lock : locks) {
    if (!protocol::names::is_valid_path(lock.path)) continue;
    out.insert_or_assign(std::move(lock.path), LockHolder{std::move(lock.holder), std::move(lock.holderDisplayName),
                                                          std::move(lock.device), std::move(lock.deviceName)});
  }
  return out;
}

async::Task<Result<std::pair<std::int64_t, Locks>>> fetch_locks(const transfer::ProjectSession& session) {
  auto answer = co_await api::locks(session.server, session.token, session.project);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::pair{answer->cursor, collect_valid_locks(answer->locks)};
}

async::Task<Result<std::vector<protocol::RevisionChange>>> fetch_revision(const transfer::ProjectSession& session,
                                                                          std::uint64_t revision) {
  std::vector<protocol::RevisionChange> changes;
  std::optional<std::uint64_t> after;
  for (;;) {
    auto page = co_await api::revision(session.server, session.token, session.project, revision, after);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const std::optional<std::uint64_t> before = after;
    for (auto& change : page->changes) {
      after = after ? std::max(*after, change.seq) : change.seq;
      changes.push_back(std::move(change));
    }
    if (page->changes.empty() || !page->more) break;
    // Asking again from the same position would bring the same page back without end.
    if (after == before)
      co_return std::unexpected(unreadable("a page of revision " + std::to_string(revision) +
                                           " announced more changes but did not move past change " +
                                           std::to_string(after.value_or(0))));
  }
  co_return changes;
}

async::Task<Result<std::optional<FeedBatch>>> fetch_feed(const transfer::ProjectSession& session, std::int64_t cursor,
                                                         std::optional<std::string> epoch, bool locks_stale) {
  FeedBatch batch;
  batch.base_cursor = cursor;
  batch.cursor = cursor;
  for (;;) {
    const std::int64_t asked = batch.cursor;
    auto page = co_await api::feed(session.server, session.token, session.project, asked, epoch);
    if (!page) co_return std::unexpected(std::move(page.error()));
    auto* events = std::get_if<protocol::FeedEvents>(&page->shape);
    if (!events) co_return std::optional<FeedBatch>{};
    batch.epoch = std::move(events->epoch);
    const bool full = events->events.size() >= kFullFeedPage;
    for (const auto& event : events->events) {
      if (event.kind == "revision") {
        const std::uint64_t r = event_revision(event);
        if (!batch.revisions.contains(r)) {
          auto changes = co_await fetch_revision(session, r);
          if (!changes) co_return std::unexpected(std::move(changes.error()));
          batch.revisions.emplace(r, std::move(*changes));
        }
      }
      batch.cursor = std::max(batch.cursor, event.seq);
    }
    std::move(events->events.begin(), events->events.end(), std::back_inserter(batch.events));
    batch.cursor = std::max(batch.cursor, events->cursor);
    if (!full) break;
    // A full page that leaves the position where it was would be asked for again without end.
    if (batch.cursor == asked)
      co_return std::unexpected(
          unreadable("a full page of the change feed did not move past position " + std::to_string(asked)));
  }
  if (locks_stale || workspace::feed_has_lock_events(batch.events)) {
    auto locks = co_await fetch_locks(session);
    if (!locks) co_return std::unexpected(std::move(locks.error()));
    batch.locks = std::move(locks->second);
  }
  co_return std::optional<FeedBatch>{std::move(batch)};
}

async::Task<Result<TreeSnapshot>> fetch_tree(const transfer::ProjectSession& session) {
  TreeSnapshot snapshot;
  std::optional<std::int64_t> first_cursor;
  std::optional<std::string> previous;
  for (;;) {
    auto page = co_await api::tree(session.server, session.token, session.project, previous);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!first_cursor) first_cursor = page->cursor;
    if (!snapshot.epoch && page->epoch) snapshot.epoch = std::move(page->epoch);
    collect_valid_entries(page->files, snapshot.files);
    if (!page->next) break;
    // A token that does not move forward would bring the same pages back without end.
    if (previous && !(*page->next > *previous)) break;
    previous = std::move(page->next);
  }
  auto locks = co_await fetch_locks(session);
  if (!locks) co_return std::unexpected(std::move(locks.error()));
  snapshot.locks = std::move(locks->second);
  snapshot.cursor = std::min(*first_cursor, locks->first);
  co_return snapshot;
}

async::Task<Result<ViewChanges>> refresh_revision(std::string handle, SharedView& view,
                                                  const transfer::ProjectSession& session) {
  for (int restarts = 0;; ++restarts) {
    Markers markers = co_await read_markers(view);
    std::optional<TreeSnapshot> snapshot;
    if (markers.loaded) {
      auto feed = co_await fetch_feed(session, markers.cursor, markers.epoch, markers.locks_stale);
      if (!feed) co_return std::unexpected(std::move(feed.error()));
      if (*feed) {
        auto guard = co_await view.lock.lock();
        // The position alone does not tell: a tree read meanwhile from a server restored to another
        // epoch may stand at the same number, and this batch's events belong to the old numbering.
        if (view.view.cursor == (*feed)->base_cursor && view.view.epoch == markers.epoch)
          co_return co_await async::run_blocking(
              [&] { return apply_feed_events(view.view, std::move(**feed), handle); });
        guard.release();
        // Another refresh applied meanwhile and has brought the view forward (or to another epoch);
        // this one's batch is dropped. Past the bound, what the others applied stands for this refresh.
        if (restarts + 1 >= kMaxRestarts) co_return ViewChanges{};
        continue;
      }
    }
    auto tree = co_await fetch_tree(session);
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    co_return co_await save_snapshot(view, std::move(*tree));
  }
}

}  // namespace norvane::cache
