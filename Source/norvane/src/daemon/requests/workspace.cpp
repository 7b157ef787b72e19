#include <algorithm>
#include <chrono>

#include "daemon/requests/requests.h"
#include "daemon/server/lookups.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "daemon/watch/watch.h"
#include "engine.h"
#include "exec/files.h"

namespace norvane::daemon::requests {
namespace {

RequestFailure failure(std::string text) {
  return RequestFailure{std::move(text)};
}

// One file of a tree answer, read from the snapshot.
json::Value tree_entry(const workspace::StatesSnapshot& view, const std::string& path) {
  static const scan::ScanResult kNoScan;
  static const local_db::ServerFiles kNoServer;
  const scan::ScanResult& scanned = view.scan ? *view.scan : kNoScan;
  const local_db::ServerFiles& server = view.server_files ? *view.server_files : kNoServer;
  const auto s = server.find(path);
  const bool in_server = s != server.end();
  const bool in_base = view.local.base && view.local.base->contains(path);
  const auto state = view.comparison.states.find(path);
  const auto local = scanned.files.find(path);
  const auto ignored = (in_server || in_base) ? scanned.ignored_files.end() : scanned.ignored_files.find(path);
  const bool has_local = local != scanned.files.end();
  const bool has_ignored = ignored != scanned.ignored_files.end();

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

  json::Value::Object o;
  o.emplace("path", json::Value(path));
  o.emplace("state", std::move(status));
  o.emplace("detail", std::move(detail));
  o.emplace("local", json::Value(has_local || has_ignored));
  if (has_local)
    o.emplace("modifiedMs", json::Value(local->second.mtime_ns / 1'000'000));
  else if (has_ignored)
    o.emplace("modifiedMs", json::Value(ignored->second.mtime_ns / 1'000'000));
  else
    o.emplace("modifiedMs", json::Value());
  if (in_server)
    o.emplace("hash", json::Value(s->second.hash));
  else if (has_local && local->second.hash)
    o.emplace("hash", json::Value(*local->second.hash));
  else
    o.emplace("hash", json::Value());
  if (in_server)
    o.emplace("size", json::Value(static_cast<std::uint64_t>(s->second.size)));
  else if (has_local)
    o.emplace("size", json::Value(local->second.size));
  else if (has_ignored)
    o.emplace("size", json::Value(ignored->second.size));
  else
    o.emplace("size", json::Value());
  o.emplace("revision", in_server ? json::Value(static_cast<std::uint64_t>(s->second.revision)) : json::Value());
  return json::Value(std::move(o));
}

bool is_file(const workspace::StatesSnapshot& view, const std::string& path) {
  const bool scanned = view.scan && (view.scan->files.contains(path) || view.scan->ignored_files.contains(path));
  return scanned || view.comparison.states.contains(path) || (view.server_files && view.server_files->contains(path));
}

json::Value texts(const std::vector<std::string>& list) {
  json::Value::Array out;
  out.reserve(list.size());
  for (const auto& t : list) out.emplace_back(t);
  return json::Value(std::move(out));
}

// The change cursor of the server-state cache, waiting while the cache is being written.
async::Task<std::int64_t> read_cursor(const std::shared_ptr<workspace::ServerSide>& side) {
  if (!side) co_return 0;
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

async::Task<Outcome> tree(StatePtr state, messages::op::Tree request) {
  auto opening = lookup_open(state, request.workspace);
  auto open = co_await std::move(opening);
  if (!open) co_return std::unexpected(open.error());
  const auto& ws = *open;
  auto view = ws->state->last_refresh();
  if (!view) {
    auto refreshing = watch::refresh(ws, std::nullopt, true);
    co_await std::move(refreshing);
    view = ws->state->last_refresh();
  }
  if (!view)
    co_return std::unexpected(failure(ws->status_snapshot().last_error.value_or("the workspace couldn't be read")));

  std::vector<std::string> files, folders, ignored_folders, gone;
  const scan::ScanResult empty_scan;
  const scan::ScanResult& scanned = view->scan ? *view->scan : empty_scan;
  if (!request.paths) {
    for (const auto& [path, _] : scanned.ignored_files) files.push_back(path);
    for (const auto& [path, _] : view->comparison.states) files.push_back(path);
    if (view->server_files)
      for (const auto& [path, _] : *view->server_files) files.push_back(path);
    for (const auto& [path, _] : scanned.files) files.push_back(path);
    folders.assign(scanned.folders.begin(), scanned.folders.end());
    ignored_folders.assign(scanned.ignored_folders.begin(), scanned.ignored_folders.end());
  } else {
    for (const auto& path : *request.paths) {
      bool found = false;
      if (is_file(*view, path)) files.push_back(path), found = true;
      if (scanned.folders.contains(path)) folders.push_back(path), found = true;
      if (scanned.ignored_folders.contains(path)) ignored_folders.push_back(path), found = true;
      if (!found) gone.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  json::Value::Array entries;
  entries.reserve(files.size());
  for (const auto& path : files) entries.push_back(tree_entry(*view, path));
  auto reading = read_cursor(ws->state->server_view);
  const std::int64_t cursor = co_await std::move(reading);

  json::Value::Object answer;
  answer.emplace("cursor", json::Value(cursor));
  answer.emplace("files", json::Value(std::move(entries)));
  answer.emplace("folders", texts(folders));
  answer.emplace("ignoredFolders", texts(ignored_folders));
  if (request.paths) answer.emplace("gone", texts(gone));
  if (auto watch_error = ws->status_snapshot().watch_error) answer.emplace("watchError", json::Value(*watch_error));
  co_return json::Value(std::move(answer));
}

async::Task<Outcome> refresh(StatePtr state, messages::op::Refresh request) {
  auto opening = lookup_open(state, request.workspace);
  auto open = co_await std::move(opening);
  if (!open) co_return std::unexpected(open.error());
  auto refreshing = watch::refresh(*open, std::nullopt, true);
  const auto outcome = co_await std::move(refreshing);
  if (std::holds_alternative<watch::RefreshFailed>(outcome))
    co_return std::unexpected(
        failure((*open)->status_snapshot().last_error.value_or("the workspace couldn't be scanned")));
  co_return json::Value(json::Value::Object{});
}

Outcome health(server::ServiceState& state, const messages::op::Health& request) {
  auto entry = lookup(state, request.workspace);
  if (!entry) return std::unexpected(entry.error());
  std::lock_guard lock(state.open_workspaces_m);
  for (const auto& [key, open] : state.open_workspaces)
    if (engine::same_root(open->entry.root, entry->root)) return open->health();
  return json::Value(json::Value::Object{{"open", json::Value(false)}});
}

}  // namespace norvane::daemon::requests
