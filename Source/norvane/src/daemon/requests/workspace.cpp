/*
 * Answers requests about one linked workspace: its tree of files, a refresh and its health. Tree
 * and refresh look the workspace up on the list and open it if need be, while health only reports
 * on a record that is already open. A tree is read from the snapshot of the last refresh, which
 * holds the folder scan, the server's files and their comparison. Its JSON is written as head,
 * lists and tail, so that the lists of a whole tree can be kept with the workspace and shared by
 * later answers.
 */
#include <algorithm>
#include <chrono>

#include "daemon/requests/requests.h"
#include "daemon/server/lookups.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "daemon/watch/watch.h"
#include "engine.h"
#include "exec/files.h"
#include "workspace/server_view.h"

namespace norvane::daemon::requests {
namespace {

RequestFailure failure(std::string text) {
  return RequestFailure{std::move(text)};
}

// One file of a tree answer, read from the snapshot, written with its keys in order.
void write_tree_entry(json::Writer& w, const workspace::StatesSnapshot& view, const std::string& path) {
  // Empty values for the parts a snapshot may lack, so the lookups below need no null checks.
  static const scan::ScanResult kNoScan;
  static const local_db::ServerFiles kNoServer;
  const scan::ScanResult& scanned = view.scan ? *view.scan : kNoScan;
  const local_db::ServerFiles& server = view.server_files ? *view.server_files : kNoServer;
  const auto s = server.find(path);
  const bool in_server = s != server.end();
  const bool in_base = view.local.base && view.local.base->contains(path);
  const auto state = view.comparison.states.find(path);
  const auto local = scanned.files.find(path);
  // A path that the server or the base knows is tracked, so a match among the ignored files
  // doesn't count for it: neither its state nor its size or time is taken from there.
  const auto ignored = (in_server || in_base) ? scanned.ignored_files.end() : scanned.ignored_files.find(path);
  const bool has_local = local != scanned.files.end();
  const bool has_ignored = ignored != scanned.ignored_files.end();

  // The comparison's entry comes first. Without one, a path on the server or in the base is up to
  // date, then an ignored file is "ignored", and a file found only by the scan stays "unknown".
  json::Value status("unknown");
  json::Value detail;
  if (state != view.comparison.states.end()) {
    json::Value entry = exec::files::status_entry_json(path, state->second);
    if (auto* o = entry.if_object()) {
      if (auto it = o->find("status"); it != o->end()) status = it->second;
      if (auto it = o->find("detail"); it != o->end()) detail = it->second;
    }
  } else if (in_server || in_base) {
    status = json::Value("upToDate");
  } else if (has_ignored) {
    status = json::Value("ignored");
  }

  w.put('{');
  // Each key is written even when its value is null, so entries all have the same eight. The
  // alphabetical order must be kept when adding one, as the reply is expected to read the same as
  // one written from the parsed value.
  w.key("detail");
  json::write_value(w, detail);
  w.put(',');
  w.key("hash");
  // Hash and size prefer the server's record, while the time is the local file's. A file of 10
  // bytes on the server and 12 in the folder is listed with size 10 and the local time of change.
  if (in_server)
    w.string(s->second.hash);
  else if (has_local && local->second.hash)
    w.string(*local->second.hash);
  else
    w.null();
  w.put(',');
  w.key("local");
  w.boolean(has_local || has_ignored);
  w.put(',');
  w.key("modifiedMs");
  if (has_local)
    w.i64(local->second.mtime_ns / 1'000'000);
  else if (has_ignored)
    w.i64(ignored->second.mtime_ns / 1'000'000);
  else
    w.null();
  w.put(',');
  w.key("path");
  w.string(path);
  w.put(',');
  w.key("revision");
  if (in_server)
    w.u64(static_cast<std::uint64_t>(s->second.revision));
  else
    w.null();
  w.put(',');
  w.key("size");
  if (in_server)
    w.u64(static_cast<std::uint64_t>(s->second.size));
  else if (has_local)
    w.u64(local->second.size);
  else if (has_ignored)
    w.u64(ignored->second.size);
  else
    w.null();
  w.put(',');
  w.key("state");
  json::write_value(w, status);
  w.put('}');
}

// Looks in the same four places that tree_lists gathers a whole tree from, so a named path counts
// as a file exactly when the whole tree would list it. A new source must be added to both.
bool is_file(const workspace::StatesSnapshot& view, const std::string& path) {
  const bool scanned = view.scan && (view.scan->files.contains(path) || view.scan->ignored_files.contains(path));
  return scanned || view.comparison.states.contains(path) || (view.server_files && view.server_files->contains(path));
}

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.put('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.put(',');
    w.string(list[i]);
  }
  w.put(']');
}

// The lists of a tree answer: "files", "folders", "gone" (only when paths are named) and
// "ignoredFolders", each key with a comma before it.
std::string tree_lists(const workspace::StatesSnapshot& view, const std::optional<messages::op::Texts>& paths) {
  std::vector<std::string> files, folders, ignored_folders, gone;
  const scan::ScanResult empty_scan;
  const scan::ScanResult& scanned = view.scan ? *view.scan : empty_scan;
  if (!paths) {
    for (const auto& [path, _] : scanned.ignored_files) files.push_back(path);
    for (const auto& [path, _] : view.comparison.states) files.push_back(path);
    if (view.server_files)
      for (const auto& [path, _] : *view.server_files) files.push_back(path);
    for (const auto& [path, _] : scanned.files) files.push_back(path);
    folders.assign(scanned.folders.begin(), scanned.folders.end());
    ignored_folders.assign(scanned.ignored_folders.begin(), scanned.ignored_folders.end());
  } else {
    // One path may go into several lists, and is "gone" only when it is in none of them.
    for (const auto& path : *paths) {
      bool found = false;
      if (is_file(view, path)) files.push_back(path), found = true;
      if (scanned.folders.contains(path)) folders.push_back(path), found = true;
      if (scanned.ignored_folders.contains(path)) ignored_folders.push_back(path), found = true;
      if (!found) gone.push_back(path);
    }
  }
  // The sources overlap and a request may name a path twice; sorting first is needed because
  // unique drops only neighbours. Folders and gone paths aren't treated so: "art" named twice is
  // listed twice.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  json::Writer w;
  // An estimate to save regrowing, not a limit: 3 files reserve 664 bytes.
  w.out.reserve(files.size() * 200 + 64);
  w.raw(",");
  w.key("files");
  w.put('[');
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) w.put(',');
    write_tree_entry(w, view, files[i]);
  }
  w.put(']');
  w.put(',');
  write_texts(w, "folders", folders);
  if (paths) {
    w.put(',');
    write_texts(w, "gone", gone);
  }
  w.put(',');
  write_texts(w, "ignoredFolders", ignored_folders);
  // The move is spelled out because a member of a local object would otherwise be copied.
  return std::move(w.out);
}

// The whole tree's lists for the snapshot: the text kept for it, else written anew and kept.
async::Task<std::shared_ptr<const std::string>> whole_tree_lists(
    std::shared_ptr<server::OpenWorkspace> ws, std::shared_ptr<const workspace::StatesSnapshot> view) {
  // Held while the text is written, so of several answers wanted at once the first writes it and
  // the others find it kept.
  auto writing = co_await ws->tree_lock.lock();
  // Compares which snapshot it is, not its content. The weak reference doesn't keep an old
  // snapshot alive, and an expired one gives null, which can't match since the caller passes a
  // snapshot that exists.
  if (ws->tree_lists && ws->tree_of.lock() == view) co_return ws->tree_lists;
  ws->tree_lists.reset();  // the old text goes before the new one is written
  // The references stay good because this coroutine, which owns `view`, waits until the work is
  // done.
  auto text = co_await async::run_blocking(
      [&] { return std::make_shared<const std::string>(tree_lists(*view, std::nullopt)); });
  // Set only once the text exists: if writing it throws, nothing is kept and the next answer
  // starts over.
  ws->tree_of = view;
  ws->tree_lists = text;
  co_return text;
}

// The change cursor of the server-state cache, waiting while the cache is being written. The cache's
// own side is waited for in turn at its lock: a wait that only tried the lock now and then lost every
// turn while other readers and the feed handed the lock on to one another, and the tree went unanswered.
async::Task<std::int64_t> read_cursor(const std::shared_ptr<workspace::ServerSide>& side) {
  if (!side) co_return 0;
  if (auto* cached = dynamic_cast<workspace::CachedServer*>(side.get())) {
    cache::SharedView& shared = cached->view();
    // Held until the cursor has been copied out.
    auto held = co_await shared.lock.lock();
    co_return shared.view.cursor;
  }
  // Other server sides offer only a try, so this asks every 5 ms, without a limit, until one
  // succeeds.
  for (;;) {
    if (auto cursor = side->try_feed_cursor()) co_return *cursor;
    co_await async::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::expected<store::WorkspaceEntry, RequestFailure> lookup(const server::ServiceState& state,
                                                            std::string_view workspace) {
  if (auto entry = server::find_workspace(state, workspace)) return std::move(*entry);
  return std::unexpected(failure("'" + std::string(workspace) + "' is not a linked workspace"));
}

async::Task<std::expected<std::shared_ptr<server::OpenWorkspace>, RequestFailure>> lookup_open(StatePtr state,
                                                                                               std::string workspace) {
  auto entry = lookup(*state, workspace);
  if (!entry) co_return std::unexpected(entry.error());
  auto opening = server::open_workspace(state, std::move(*entry));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(failure(opened.error()));
  co_return std::move(*opened);
}

async::Task<std::expected<server::OutgoingLine, RequestFailure>> tree_text(StatePtr state, messages::op::Tree request) {
  auto opening = lookup_open(state, request.workspace);
  auto open = co_await std::move(opening);
  if (!open) co_return std::unexpected(open.error());
  const auto& ws = *open;
  auto view = ws->state->last_refresh();
  // Only a workspace without a snapshot is refreshed here. Later trees answer from the last one,
  // so a client that wants the folder looked at first sends a refresh.
  if (!view) {
    auto refreshing = watch::refresh(ws, std::nullopt, true);
    co_await std::move(refreshing);
    view = ws->state->last_refresh();
  }
  if (!view)
    co_return std::unexpected(failure(ws->status_snapshot().last_error.value_or("the workspace couldn't be read")));

  std::shared_ptr<const std::string> lists;
  // Only the whole tree's text is worth keeping; the lists for named paths differ from request to
  // request and are written each time.
  if (!request.paths) {
    auto writing = whole_tree_lists(ws, view);
    lists = co_await std::move(writing);
  } else {
    lists = std::make_shared<const std::string>(tree_lists(*view, request.paths));
  }
  auto reading = read_cursor(ws->state->server_view);
  const std::int64_t cursor = co_await std::move(reading);

  // The cursor and the watch error can change while the snapshot stays the same, so they are kept
  // out of the shared text. The parts join up as {"cursor":7 then ,"files":[...] and the other
  // lists, then the closing brace.
  json::Writer head;
  head.put('{');
  head.key("cursor");
  head.i64(cursor);
  json::Writer tail;
  if (const auto watch_error = ws->status_snapshot().watch_error) {
    tail.put(',');
    tail.key("watchError");
    tail.string(*watch_error);
  }
  tail.put('}');
  co_return server::OutgoingLine(std::move(head.out), std::move(lists), std::move(tail.out));
}

// The same answer as a value, got by parsing the joined text, so there is one place that decides
// what a tree holds.
async::Task<Outcome> tree(StatePtr state, messages::op::Tree request) {
  auto writing = tree_text(std::move(state), std::move(request));
  auto text = co_await std::move(writing);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto value = json::parse_value(text->text());
  if (!value) co_return std::unexpected(failure("the tree answer couldn't be read back: " + value.error().text()));
  co_return std::move(*value);
}

async::Task<Outcome> refresh(StatePtr state, messages::op::Refresh request) {
  auto opening = lookup_open(state, request.workspace);
  auto open = co_await std::move(opening);
  if (!open) co_return std::unexpected(open.error());
  auto refreshing = watch::refresh(*open, std::nullopt, true);
  const auto outcome = co_await std::move(refreshing);
  // Just this outcome is a failure; the others answer an empty object. The sentence comes from the
  // workspace's status, with a general one when no error is noted there.
  if (std::holds_alternative<watch::RefreshFailed>(outcome))
    co_return std::unexpected(
        failure((*open)->status_snapshot().last_error.value_or("the workspace couldn't be scanned")));
  co_return json::Value(json::Value::Object{});
}

Outcome health(server::ServiceState& state, const messages::op::Health& request) {
  auto entry = lookup(state, request.workspace);
  if (!entry) return std::unexpected(entry.error());
  // A record kept for the root under another entry (the folder linked to another project beside the
  // service), or on a state database removed under it (linked away and back), is no longer the
  // workspace's: as for opening, the workspace as linked now isn't open.
  std::lock_guard lock(state.open_workspaces_m);
  if (auto it = state.open_workspaces.find(engine::root_key(entry->root)); it != state.open_workspaces.end()) {
    const auto& open = *it->second;
    const bool removed = open.state && open.state->db && open.state->db->removed();
    if (engine::same_entry(open.entry, *entry) && !removed) return open.health();
  }
  return json::Value(json::Value::Object{{"open", json::Value(false)}});
}

}  // namespace norvane::daemon::requests
