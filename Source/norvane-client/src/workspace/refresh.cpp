// The workspace refresh.

#include <exception>

#include "content.h"
#include "names.h"
#include "platform/beneath.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "workspace/workspace.h"

namespace norvane::workspace {
namespace {

using Result = std::expected<std::shared_ptr<const StatesSnapshot>, WorkspaceError>;

WorkspaceError message(std::string text) {
  return WorkspaceError{WorkspaceError::Message{std::move(text)}};
}

// The local ignore.txt when it holds exactly the wanted content: read once, the id computed from
// the very bytes that are returned, so the stored text always has the id stored with it.
std::optional<std::vector<std::uint8_t>> local_ignore_bytes(const std::string& root, const std::string& wanted,
                                                            const std::function<void()>& after_read) {
  auto root_fd = platform::open_root(root);
  if (!root_fd) return std::nullopt;
  auto info = platform::look_beneath(root_fd->get(), "ignore.txt");
  if (!info || info->kind != platform::EntryKind::File || info->size > kIgnoreLimit) return std::nullopt;
  auto fd = platform::open_regular_beneath(root_fd->get(), "ignore.txt");
  if (!fd) return std::nullopt;
  auto bytes = platform::read_all(fd->get(), kIgnoreLimit + 1);
  if (!bytes || bytes->size() > kIgnoreLimit) return std::nullopt;
  if (after_read) after_read();
  // The id of the chunks the bytes are cut into, as for any workspace file (more than one past 512 KiB).
  std::vector<protocol::ChunkRef> refs;
  auto chunks = protocol::content::ChunkReader::over_memory(*bytes);
  for (;;) {
    auto next = chunks.next();
    if (!next) return std::nullopt;
    if (!*next) break;
    refs.push_back({std::move((*next)->hash), (*next)->bytes.size()});
  }
  if (protocol::content::content_id(refs) != wanted) return std::nullopt;
  return std::move(*bytes);
}

// Step 3: the rules in force for this refresh.
async::Task<std::expected<std::shared_ptr<const ignore::Rules>, WorkspaceError>> ignore_rules_for(
    WorkspaceState& ws, const ServerFiles& server_files) {
  std::optional<std::string> wanted;
  if (auto it = server_files.find("ignore.txt"); it != server_files.end()) wanted = it->second.hash;
  auto guard = co_await ws.ignore_lock.lock();
  IgnoreSlot& slot = ws.ignore_slot;
  if (wanted == slot.content_id) co_return slot.rules;
  if (!wanted) {
    slot.content_id.reset();
    slot.rules = std::make_shared<const ignore::Rules>();
    co_return slot.rules;
  }
  auto fetched = co_await ws.server_view->fetch_content(*wanted, kIgnoreLimit);
  std::vector<std::uint8_t> bytes;
  if (fetched) {
    bytes = std::move(*fetched);
  } else {
    auto local =
        co_await async::run_blocking([&] { return local_ignore_bytes(ws.root, *wanted, ws.after_local_ignore_read); });
    if (!local) co_return std::unexpected(std::move(fetched.error()));
    bytes = std::move(*local);
  }
  std::string text =
      protocol::names::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (auto saved = ws.db->save_ignore(*wanted, text); !saved) co_return std::unexpected(WorkspaceError{saved.error()});
  slot.content_id = wanted;
  slot.rules = std::make_shared<const ignore::Rules>(ignore::Rules::parse(text));
  co_return slot.rules;
}

template <class Map>
std::shared_ptr<const Map> share(const Map& map) {
  return std::make_shared<const Map>(map);
}

struct MoveTargets {
  std::set<std::string, std::less<>> keys;
};

}  // namespace

std::string WorkspaceError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Message>) {
          return e.text;
        } else {
          return e.text();
        }
      },
      v);
}

async::Task<StateGuard> lock_state(WorkspaceState& ws) {
  auto guard = co_await ws.local_lock.lock();
  co_return StateGuard(std::move(guard), ws.local);
}

async::Task<std::shared_ptr<const ignore::Rules>> current_ignore_rules(WorkspaceState& ws) {
  auto guard = co_await ws.ignore_lock.lock();
  co_return ws.ignore_slot.rules;
}

void note_touched_paths(WorkspaceState& ws, const std::vector<std::string>& paths) {
  std::lock_guard lock(ws.touched_mutex);
  ws.touched_paths.insert(paths.begin(), paths.end());
}

// Given paths from this many on can be scanned whole instead (step 6).
constexpr std::size_t kWholeScanPaths = 1000;

async::Task<Result> refresh_states(WorkspaceState& ws, LocalState& local, std::optional<PathSet> paths,
                                   scan::ListingsAhead* listed) {
  // A state left behind at the old root would look at the wrong folder and record what it finds there
  // in the database the new root's state goes on with.
  if (ws.moved_away) co_return std::unexpected(message(std::string(kMovedAwayText)));
  // 1-2: the server side of this refresh.
  auto view = co_await ws.server_view->read_view();
  if (!view.loaded) {
    if (auto loaded = co_await ws.server_view->server_tree(); !loaded) co_return std::unexpected(loaded.error());
    view = co_await ws.server_view->read_view();
  }
  const std::shared_ptr<const ServerFiles> server_files = view.server_files;
  const ServerLocks locks = std::move(view.locks);

  auto rules_or = co_await ignore_rules_for(ws, *server_files);
  if (!rules_or) co_return std::unexpected(std::move(rules_or.error()));
  const std::shared_ptr<const ignore::Rules> rules = *rules_or;

  std::shared_ptr<const StatesSnapshot> previous = ws.last_refresh();
  if (previous && previous->ignore_rules != rules) previous.reset();

  PathSet touched;
  {
    std::lock_guard lock(ws.touched_mutex);
    touched = ws.touched_paths;
  }

  // A whole refresh of a watched folder that nothing has touched since the previous whole scan, against
  // the same server state, base and changelist: that scan and its comparison still hold.
  // Changes left unsaved by a failed save are never answered from a snapshot: they are saved first.
  if (!local.unsaved && !paths && previous && previous->watch_mark && touched.empty() &&
      previous->scan->in_use.empty() && previous->scan->partial_downloads.empty() && previous->scan->problems.empty() &&
      (server_files == previous->server_files || *server_files == *previous->server_files) &&
      locks == previous->locks && local == previous->local && ws.changes.unchanged_since(previous->watch_mark))
    co_return previous;
  // Taken before the scan starts: a change reported while it runs moves the count past it.
  const std::optional<std::uint64_t> mark = paths ? std::nullopt : ws.changes.mark();

  // 6: an incremental scan needs the previous scan and the caller's paths. Paths as many as half the
  // files scanned before (a large pull into a new workspace) are scanned faster whole: the walk lists
  // each folder once on several threads, where each given path is looked at on its own.
  const bool incremental =
      previous && paths && (paths->size() < kWholeScanPaths || paths->size() * 2 < previous->scan->files.size());
  PathSet scan_set;
  if (incremental) {
    scan_set = std::move(*paths);  // past here only whether there were paths counts
    for (const auto& path : local.changelist.add) {
      if (!previous->scan->files.contains(path)) scan_set.insert(path);
    }
    for (const auto& [to, move] : local.changelist.moves) {
      if (!previous->scan->files.contains(to)) scan_set.insert(to);
    }
    scan_set.insert(touched.begin(), touched.end());
  }

  // 7: the scan on a blocking worker, with the hash cache held until it is flushed.
  scan::Tracked tracked{scan::tracked_keys(server_files), scan::tracked_keys(local.base)};
  {
    auto added = std::make_shared<PathSet>(local.changelist.add);
    for (const auto& [to, move] : local.changelist.moves) added->insert(to);
    tracked.push_back(scan::tracked_keys(std::shared_ptr<const PathSet>(std::move(added))));
  }
  using Scanned = std::expected<std::shared_ptr<const scan::ScanResult>, std::error_code>;
  Scanned scanned = std::unexpected(std::error_code());
  try {
    ++ws.folder_scans;
    scanned = co_await async::run_blocking([&]() -> Scanned {
      std::lock_guard lock(ws.hashes->mutex);
      // Listings an opening made that its command didn't claim are let go unused: nothing says how old
      // they are by now.
      ws.listings_ahead.store(nullptr);
      // The caller's own serve the first whole scan only, while the folder isn't watched (a watched scan
      // stands until a change is reported after it started) and nothing was touched since.
      scan::ListingsAhead* ahead =
          listed && !previous && !incremental && touched.empty() && !ws.changes.mark() ? listed : nullptr;
      Scanned result = std::unexpected(std::error_code());
      if (incremental) {
        // Without its root (the folder moved or gone) every path looked at would read as removed, and
        // their pending adds be dropped: the refresh fails, as a whole scan of the folder does.
        if (auto root = platform::open_root(ws.root); !root) return std::unexpected(root.error());
        result = std::make_shared<const scan::ScanResult>(
            scan::scan_paths(ws.root, *rules, tracked, *ws.hashes, *previous->scan, scan_set));
      } else if (previous) {
        // A tree found as it was keeps the previous result itself.
        auto rescanned = scan::rescan_workspace(ws.root, *rules, tracked, *ws.hashes, *previous->scan, &*local.base);
        if (!rescanned) return std::unexpected(rescanned.error());
        result = *rescanned ? std::make_shared<const scan::ScanResult>(std::move(**rescanned)) : previous->scan;
      } else {
        auto whole = scan::scan_workspace(ws.root, *rules, tracked, *ws.hashes, &*local.base, ahead);
        if (!whole) return std::unexpected(whole.error());
        result = std::make_shared<const scan::ScanResult>(std::move(*whole));
      }
      (void)scan::save_hashes(*ws.hashes);
      if (!incremental) {
        // The walk's listings are gone and the pages it read are not needed again.
        ws.db->release_memory();
        platform::memory_freed();
      }
      return result;
    });
  } catch (const std::exception& e) {
    co_return std::unexpected(message(std::string("the folder scan failed: ") + e.what()));
  }
  if (!scanned) co_return std::unexpected(message(ws.root + ": " + platform::error_text(scanned.error())));
  const std::shared_ptr<const scan::ScanResult> scan = std::move(*scanned);

  // The touched paths this scan covered are forgotten only once its snapshot is published (or
  // found unchanged), so a later failure leaves them for the next refresh.
  auto forget_touched = [&] {
    std::lock_guard lock(ws.touched_mutex);
    for (const auto& path : touched) ws.touched_paths.erase(path);
  };

  // 9: nothing new.
  if (incremental && !local.unsaved) {
    const auto& a = *scan;
    const auto& b = *previous->scan;
    if (a.files == b.files && a.folders == b.folders && a.problems == b.problems && a.in_use == b.in_use &&
        (server_files == previous->server_files || *server_files == *previous->server_files) &&
        locks == previous->locks && local == previous->local) {
      forget_touched();
      co_return previous;
    }
  }

  // 10: compare the affected paths only when nothing else moved under them.
  CompareInputs inputs{*server_files, scan->files, locks,        local.changelist,
                       *local.base,   ws.handle,   ws.device_id, *rules};
  std::optional<CompareResult> comparison;
  std::optional<PathSet> affected;
  if (incremental && server_files == previous->server_files && locks == previous->locks &&
      local.changelist == previous->local.changelist &&
      (local.base == previous->local.base || *local.base == *previous->local.base)) {
    affected = WorkspaceState::affected_paths(previous->scan->files, scan->files, scan_set);
    comparison = compare_states_for(inputs, previous->comparison, previous->scan->files, *affected);
    if (!comparison) affected.reset();
  }
  // The comparison is a function of its inputs alone: when none changed since the previous
  // snapshot (a whole refresh of an unchanged tree), its comparison is this one.
  if (!comparison && previous && server_files == previous->server_files && locks == previous->locks &&
      local == previous->local && (scan == previous->scan || scan->files == previous->scan->files))
    comparison = previous->comparison;
  if (!comparison) comparison = compare_states(inputs);

  // 11: a lost move that could follow its file needs the whole picture.
  if (paths) {
    for (const auto& lost : comparison->lost_moves) {
      if (lost.suggestion) {
        auto whole = co_await refresh_states(ws, local, std::nullopt);
        if (whole) forget_touched();
        co_return whole;
      }
    }
  }

  // 12: bookkeeping.
  // Each refresh records what its own server list, base and files call for, so the very same three
  // call for nothing more.
  const bool same_tracking = previous && server_files == previous->server_files && local.base == previous->local.base &&
                             scan == previous->scan;
  auto records = same_tracking ? std::vector<local_db::BaseRecord>{}
                               : WorkspaceState::diff_tracked(*server_files, *local.base, scan->files,
                                                              affected ? &*affected : nullptr);
  auto outcome =
      WorkspaceState::refresh(local, *comparison, *scan, previous ? nullptr : rules.get(), *server_files, records);
  PathPairs pairs;
  if (outcome.changed || local.unsaved) {
    // Changes a refresh before this one could not save are saved with this refresh's, or alone.
    if (auto saved = ws.save_changelist(local); !saved) {
      local.unsaved = true;
      co_return std::unexpected(WorkspaceError{saved.error()});
    }
    local.unsaved = false;
  }
  if (outcome.changed) {
    CompareInputs again{*server_files, scan->files, locks,        local.changelist,
                        *local.base,   ws.handle,   ws.device_id, *rules};
    comparison = compare_states(again);
    pairs = std::move(outcome.pairs);
  }
  if (!pairs.empty()) {
    std::lock_guard lock(ws.move_pairs_mutex);
    if (ws.move_pairs.size() >= 10001) ws.move_pairs.clear();
    for (const auto& [to, from] : pairs) ws.move_pairs.insert_or_assign(to, from);
  }

  // 13: publish.
  auto snapshot = std::make_shared<const StatesSnapshot>(
      StatesSnapshot{scan, std::move(*comparison), server_files, local, rules, locks, std::move(pairs), mark});
  {
    std::unique_lock lock(ws.latest_mutex);
    ws.latest = snapshot;
  }
  forget_touched();
  co_return snapshot;
}

}  // namespace norvane::workspace
