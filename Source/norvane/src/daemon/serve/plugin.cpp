#include "daemon/serve/plugin.h"

#include <algorithm>
#include <chrono>

#include "async.h"
#include "daemon/messages/handshake.h"
#include "daemon/messages/plugin.h"
#include "daemon/requests/requests.h"
#include "daemon/server/lookups.h"
#include "daemon/server/open.h"
#include "daemon/server/reply.h"
#include "daemon/watch/watch.h"
#include "engine.h"
#include "store/registry.h"
#include "store/store.h"
#include "version.h"

namespace norvane::daemon::serve {
namespace {

namespace msg = messages;
using Workspace = std::shared_ptr<server::OpenWorkspace>;
constexpr std::string_view kShutdownReason = "a client of this workspace asked it to shut down";

std::string plugin_refusal(std::string_view text) {
  return msg::Refusal::for_plugin(protocol::version::kCurrentText, text).serialize();
}

// What every request is answered with beside its own data.
struct RequestContext {
  bool signed_in = false;
  server::OpenWorkspaceStatus status;
  std::uint64_t leases_age = 0;
};

RequestContext request_context(const server::ServiceState& state, const store::WorkspaceEntry& entry,
                               const server::OpenWorkspace& ws) {
  RequestContext c;
  c.signed_in = state.engine->store()->has_session(entry.origin, entry.handle);
  c.status = ws.status_snapshot();
  if (c.status.refreshed_at) {
    // The refresh took its time from the runtime's clock: the age is measured on it too.
    const auto age = async::clock().now() - *c.status.refreshed_at;
    c.leases_age = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  }
  return c;
}

// Changes waiting for a submit: modified check-outs, adds, deletes and moves.
std::uint64_t pending_submits(const workspace::StatesSnapshot& view) {
  std::uint64_t count = 0;
  for (const auto& [path, state] : view.comparison.states)
    if (const auto* mine = std::get_if<workspace::CheckedOutByMe>(&state); mine && mine->modified) ++count;
  const auto& changes = view.local.changelist;
  return count + changes.add.size() + changes.del.size() + changes.moves.size();
}

// A path is known when the server lists it, the base holds a version of it, or the scan found it.
bool known_file(const workspace::StatesSnapshot& view, const std::string& path) {
  return (view.scan && view.scan->files.contains(path)) || (view.server_files && view.server_files->contains(path)) ||
         (view.local.base && view.local.base->contains(path));
}

json::Value status_answer(const server::ServiceState& state, const store::WorkspaceEntry& entry,
                          const server::OpenWorkspace& ws, const RequestContext& c) {
  const auto view = ws.state->last_refresh();
  msg::StatusAnswer a;
  a.signedIn = c.signed_in;
  a.project = entry.projectName;
  a.workspace = entry.root;
  a.configDir = store::path_text(state.engine->store()->config_dir());
  a.daemonVersion = std::string(protocol::version::kCurrentText);
  a.clients = state.registry.plugin_count(entry.root);
  a.populated = view != nullptr;
  a.pendingSubmitCount = view ? pending_submits(*view) : 0;
  a.inconsistent = c.status.inconsistent;
  a.lastError = c.status.last_error;
  a.leasesAgeSeconds = c.leases_age;
  return a.serialize();
}

json::Value states_answer(const server::OpenWorkspace& ws, const std::vector<std::string>& paths,
                          const RequestContext& c) {
  const auto view = ws.state->last_refresh();
  msg::StatesAnswer a;
  a.signedIn = c.signed_in;
  a.lastError = c.status.last_error;
  a.leasesAgeSeconds = c.leases_age;
  // One snapshot answers both the states and whether each path is known: a refresh published between
  // two reads would mix them.
  for (const auto& [path, state] : local_db::WorkspaceState::states_of(view.get(), paths))
    a.states.emplace(path, server::file_status_for_path(state, view && known_file(*view, path)));
  return a.serialize();
}

void send_to_plugins(const server::ServiceState& state, const std::string& root, const std::string& line) {
  for (ConnectionId id : state.registry.plugin_ids(root)) state.registry.send(id, line);
}

// A refresh nobody waits for; its plug-ins hear of it unless it failed.
async::Task<void> background_refresh(std::shared_ptr<server::ServiceState> state, Workspace ws, std::string root,
                                     std::string line) {
  try {
    auto refreshing = watch::refresh(ws, std::nullopt, true);
    const auto outcome = co_await std::move(refreshing);
    if (!std::holds_alternative<watch::RefreshFailed>(outcome)) send_to_plugins(*state, root, line);
  } catch (...) {
    // Nothing may escape a detached task; the failure is in the watch status.
  }
}

json::Value refresh_answer(bool completed, json::Value error = json::Value()) {
  json::Value::Object o{{"started", json::Value(true)}, {"completed", json::Value(completed)}};
  if (completed) o.emplace("error", std::move(error));
  return json::Value(std::move(o));
}

// Answers the refresh; a waited one that succeeded then tells the workspace's plug-ins, this one included.
async::Task<void> refresh(std::shared_ptr<server::ServiceState> state, ConnectionId connection, std::string root,
                          Workspace ws, std::int64_t id, bool wait) {
  std::string line = msg::serialize_plugin_event(msg::plugin_event::StateChanged{});
  if (!wait) {
    state->registry.send(connection, msg::PluginReply::success(id, refresh_answer(false)).serialize());
    async::spawn(background_refresh(state, ws, root, std::move(line)));
    co_return;
  }
  auto refreshing = watch::refresh(ws, std::nullopt, true);
  const auto outcome = co_await std::move(refreshing);
  const bool failed = std::holds_alternative<watch::RefreshFailed>(outcome);
  json::Value error;
  if (failed) error = json::Value(ws->status_snapshot().last_error.value_or("the refresh failed"));
  state->registry.send(connection, msg::PluginReply::success(id, refresh_answer(true, std::move(error))).serialize());
  if (!failed) send_to_plugins(*state, root, line);
}

// Whether the plug-in's workspace is still on the list as it was when the plug-in came in. A command
// that took it off closed it; a plug-in still connected must not open it again, watching a folder that
// is no workspace any more and making its state anew.
bool still_listed(server::ServiceState& state, const store::WorkspaceEntry& workspace) {
  {
    std::lock_guard lock(state.open_workspaces_m);
    auto it = state.open_workspaces.find(engine::root_key(workspace.root));
    if (it != state.open_workspaces.end() && engine::same_entry(it->second->entry, workspace)) return true;
  }
  auto registry = store::load_registry(state.engine->store()->config_dir());
  if (!registry) return false;
  return std::ranges::any_of(registry->file.workspaces,
                             [&](const store::WorkspaceEntry& w) { return engine::same_entry(w, workspace); });
}

}  // namespace

std::expected<PluginGreeting, std::string> greet_plugin(std::string_view first, const server::ServiceState& state) {
  auto hello = msg::PluginHello::from_line(first);
  if (!hello) return std::unexpected(plugin_refusal(msg::kUnreadablePluginHello));
  if (!hello->release_accepted()) return std::unexpected(plugin_refusal(msg::kPluginTooOld));
  auto entry = server::find_plugin_workspace(state, hello->token);
  if (!entry) return std::unexpected(msg::Refusal::plugin_token_rejected(protocol::version::kCurrentText).serialize());
  std::string welcome = msg::PluginWelcome::make(protocol::version::kCurrentText, entry->root)
                            .set_project(entry->projectName)
                            .set_host(entry->origin)
                            .set_user(entry->handle)
                            .serialize();
  return PluginGreeting{std::move(*entry), std::move(welcome)};
}

namespace {

// Opens the workspace and carries out one parsed request, putting its answer into the queue.
async::Task<void> carry_out(std::shared_ptr<Service> service, ConnectionId connection,
                            const store::WorkspaceEntry& workspace, CancelToken close, std::int64_t id,
                            msg::PluginOp op) {
  server::ServiceState& state = *service->core;
  std::optional<std::expected<Workspace, std::string>> opened;
  if (still_listed(state, workspace)) {
    auto opening = server::open_workspace(service->core, workspace);
    opened = co_await std::move(opening);
  }
  if (!opened || !*opened) {
    state.registry.send(connection, msg::PluginReply::failure(id, std::string(msg::kWorkspaceUnavailable)).serialize());
    co_return;
  }
  const Workspace ws = std::move(**opened);
  const RequestContext context = request_context(state, workspace, *ws);

  if (const auto* asked = std::get_if<msg::plugin_op::Refresh>(&op)) {
    auto refreshing = refresh(service->core, connection, workspace.root, ws, id, asked->wait);
    co_await std::move(refreshing);
    co_return;
  }
  msg::PluginReply reply;
  if (std::holds_alternative<msg::plugin_op::Ping>(op)) {
    reply = msg::PluginReply::success(id, json::Value(json::Value::Object{{"pong", json::Value(true)}}));
  } else if (std::holds_alternative<msg::plugin_op::Status>(op)) {
    reply = msg::PluginReply::success(id, status_answer(state, workspace, *ws, context));
  } else if (const auto* states = std::get_if<msg::plugin_op::States>(&op)) {
    reply = msg::PluginReply::success(id, states_answer(*ws, states->paths, context));
  } else {
    // shutdown: every plug-in of the workspace goes, the others told why first.
    state.registry.send(connection, msg::PluginReply::success(id, std::nullopt).serialize());
    const std::string going = msg::serialize_plugin_event(msg::plugin_event::GoingAway{std::string(kShutdownReason)});
    state.registry.close_plugins(workspace.root, connection, going);
    close.cancel();
    co_return;
  }
  state.registry.send(connection, reply.serialize());
}

}  // namespace

async::Task<void> answer_plugin(std::shared_ptr<Service> service, ConnectionId connection,
                                store::WorkspaceEntry workspace, CancelToken close, std::string line) {
  auto request = msg::PluginRequest::deserialize(line);
  if (!request) {
    service->core->registry.send(connection, request.error().serialize());
    co_return;
  }
  const std::int64_t id = request->id;
  // Work that throws (out of memory, a fault deep in a refresh) still answers its request: the
  // connection goes on serving the plug-in's later requests.
  std::optional<std::string> thrown;
  try {
    auto answering = carry_out(service, connection, workspace, close, id, std::move(request->op));
    co_await std::move(answering);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = std::string();
  }
  if (!thrown) co_return;
  service->core->registry.send(connection,
                               msg::PluginReply::failure(id, requests::failed_inside_text(*thrown)).serialize());
}

}  // namespace norvane::daemon::serve
