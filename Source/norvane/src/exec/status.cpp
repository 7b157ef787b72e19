// The listing commands: `status` (every file that isn't up to date, from what the workspace last knew
// when the server is out of reach) and `locks` (who holds which files, as the server says now).
#include "api.h"
#include "exec/files.h"
#include "local_db/workspace_state.h"
#include "session.h"
#include "store/client.h"
#include "workspace/workspace.h"

namespace norvane::exec::files {

namespace {

using Object = json::Value::Object;

constexpr std::string_view kLastKnown = " This is what Norvane knew when it last reached the server.";

// The connection failure of the transport kind inside a failure, if that is what it is.
const http::ClientError* unreachable(const workspace::WorkspaceError& error) {
  const http::ClientError* client = std::get_if<http::ClientError>(&error.v);
  if (const auto* s = std::get_if<norvane::session::SessionError>(&error.v))
    if (const auto* inner = std::get_if<norvane::session::SessionError::Client>(&s->v)) client = &inner->error;
  if (client && std::holds_alternative<http::ClientError::Transport>(client->v)) return client;
  return nullptr;
}

// Checked-out paths whose server version is newer than the base they were checked out at.
std::map<std::string, std::int64_t, std::less<>> head_revisions(const workspace::StatesSnapshot& snapshot) {
  std::map<std::string, std::int64_t, std::less<>> out;
  const auto& base = *snapshot.local.base;
  const auto& server = *snapshot.server_files;
  for (const auto& [path, state] : snapshot.comparison.states) {
    if (!std::holds_alternative<workspace::CheckedOutByMe>(state)) continue;
    auto b = base.find(path);
    auto s = server.find(path);
    if (b == base.end() || s == server.end()) continue;
    if (b->second.hash != s->second.hash && b->second.revision < s->second.revision)
      out.emplace(path, s->second.revision);
  }
  return out;
}

// Server files the named paths select that are neither on disk nor tracked here. The files on disk
// are walked beside the server's, in their shared order; the base is looked at only for the few
// server files that are not on disk.
std::uint64_t not_here(const workspace::StatesSnapshot& snapshot, const Paths& paths) {
  std::uint64_t count = 0;
  const auto& on_disk = snapshot.scan->files;
  auto disk = on_disk.begin();
  for (const auto& [path, file] : *snapshot.server_files) {
    if (!paths.empty() && !under_named(path, paths)) continue;
    // The two tables mostly share one copy of a path, which the key tests see without reading it.
    while (disk != on_disk.end() && local_db::key_before(disk->first, path)) ++disk;
    if (disk != on_disk.end() && local_db::same_key(disk->first, path)) continue;
    if (snapshot.local.base->contains(path)) continue;
    ++count;
  }
  return count;
}

// Every path's state in path order: the comparison's, and the scan's problems as naming issues of
// the paths that have no state of their own (a name that isn't valid Unicode or isn't composed, a
// folder or file that couldn't be read): the scan leaves those out, and status is where to say so.
workspace::FileStates states_with_problems(const workspace::StatesSnapshot& snapshot) {
  workspace::FileStates states = snapshot.comparison.states;
  for (const auto& problem : snapshot.scan->problems)
    states.try_emplace(problem.path, workspace::NamingIssue{problem.message});
  return states;
}

}  // namespace

async::Task<Answer> status(const Frame& frame, Paths paths) {
  auto& ws = *frame.ws;
  std::optional<http::ClientError> offline;
  if (auto tree = co_await ws.server_view->server_tree(); !tree) {
    const http::ClientError* cut_off = unreachable(tree.error());
    if (cut_off == nullptr) co_return std::unexpected(error_from_workspace(tree.error()));
    const auto known = co_await ws.server_view->read_view();
    if (!known.loaded) co_return std::unexpected(error_from_workspace(tree.error()));
    offline = *cut_off;
  }
  if (auto checked = co_await check_named_paths(frame, paths, true); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::shared_ptr<const workspace::StatesSnapshot> snapshot;
  {
    auto guard = co_await workspace::lock_state(ws);
    auto refreshed = co_await workspace::refresh_states(ws, *guard, std::nullopt, frame.listed.get());
    if (!refreshed) co_return std::unexpected(error_from_workspace(refreshed.error()));
    snapshot = std::move(*refreshed);
  }
  // The refresh just published is the latest one; its server revisions are the ones to show.
  const auto heads = head_revisions(*snapshot);
  json::Value::Array entries;
  workspace::FileStates with_problems;
  const workspace::FileStates* states = &snapshot->comparison.states;
  if (!snapshot->scan->problems.empty()) states = &(with_problems = states_with_problems(*snapshot));
  for (const auto& [path, state] : *states) {
    if (!paths.empty() && !under_named(path, paths)) continue;
    json::Value entry = status_entry_json(path, state);
    if (auto head = heads.find(path); head != heads.end())
      if (auto* detail = entry.if_object()->at("detail").if_object())
        detail->emplace("headRevision", json::Value(head->second));
    entries.push_back(std::move(entry));
  }
  json::Value value(std::move(entries));
  if (!frame.ctx.cli.json)
    value = json::Value(Object{{"files", std::move(value)}, {"notHere", json::Value(not_here(*snapshot, paths))}});
  if (!offline) co_return value;
  ExecError e = error_from_client(*offline);
  e.message += kLastKnown;
  e.data = std::move(value);
  co_return std::unexpected(std::move(e));
}

async::Task<Answer> locks(const Frame& frame, Paths paths) {
  auto& st = frame.ctx.store();
  const auto& entry = frame.entry;
  auto client = st.client_for(entry.origin);
  if (!client)
    co_return std::unexpected(error_from_client(norvane::session::classify_api_error(std::move(client.error()))));
  auto token = co_await norvane::session::token(st, entry.origin, entry.handle);
  if (!token) co_return std::unexpected(error_from_client(token.error()));
  auto reply = co_await api::locks(*client, *token, entry.projectId);
  if (!reply) {
    const auto* refused = reply.error().server();
    if (refused && refused->status == 401 && refused->code == "not-signed-in") {
      auto renewed = co_await norvane::session::resume(st, entry.origin, entry.handle, *token);
      if (!renewed) co_return std::unexpected(error_from_client(renewed.error()));
      reply = co_await api::locks(*client, *renewed, entry.projectId);
    }
  }
  if (!reply)
    co_return std::unexpected(error_from_client(norvane::session::classify_api_error(std::move(reply.error()))));
  co_return serialize_lock_rows(reply->locks, paths);
}

}  // namespace norvane::exec::files
