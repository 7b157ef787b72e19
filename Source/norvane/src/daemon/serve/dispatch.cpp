#include <filesystem>

#include "cli/cli.h"
#include "daemon/messages/request.h"
#include "daemon/serve/state.h"
#include "render/render.h"
#include "store/client.h"
#include "store/credentials.h"
#include "store/registry.h"
#include "version.h"

namespace norvane::daemon::serve {
namespace {

inline constexpr std::string_view kRestarting = "the Norvane daemon is restarting; run the command again.";
inline constexpr std::string_view kOlderService =
    "the running daemon ({}) is older than this program; restart it first.";
inline constexpr std::string_view kNotBuilt = "this request isn't available in this build of Norvane.";

// The id of a line that isn't a request: a whole number that fits, else 0.
std::int64_t loose_id(std::string_view line) {
  auto value = json::parse_value(line);
  if (!value || value->if_object() == nullptr) return 0;
  const auto& fields = *value->if_object();
  const auto id = fields.find("id");
  if (id == fields.end()) return 0;
  return id->second.as_i64().value_or(0);
}

bool same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

async::Task<void> run_command(std::shared_ptr<ServiceState> state, std::uint64_t connection, std::int64_t id,
                              messages::op::Command request) {
  std::optional<cli::Command> command;
  if (auto parsed = cli::parse_argv(request.argv)) command = std::move(parsed->command);
  const messages::Welcome before = build_welcome(*state);

  messages::Envelope envelope;
  try {
    exec::Env env(request.env.begin(), request.env.end());
    envelope = co_await exec::run(request.argv, request.cwd, std::move(env), state->engine);
  } catch (...) {
    envelope = messages::Envelope::failure(1, std::string(exec::kInternalFault));
  }

  json::Value::Object reply{{"id", id}, {"ok", true}, {"data", envelope.to_value()}};
  if (request.text) {
    std::string text;
    if (envelope.ok && command)
      text = render::render_answer(*command, envelope.data);
    else if (envelope.error)
      text = *envelope.error;
    reply["text"] = std::move(text);
  }
  send_to_connection(*state, connection, json::to_json(json::Value(std::move(reply))));

  if (envelope.ok && command) {
    const bool login =
        std::holds_alternative<cli::Login>(command->value) || std::holds_alternative<cli::Setup>(command->value);
    const bool logout = std::holds_alternative<cli::Logout>(command->value);
    const json::Value::Object* data = envelope.data.if_object();
    if ((login || logout) && data != nullptr)
      if (auto server = data->find("server"); server != data->end() && server->second.is_string())
        broadcast_event(*state, std::nullopt,
                        messages::event::Server{*server->second.if_string(), login, std::nullopt});
  }

  const messages::Welcome after = build_welcome(*state);
  if (after.servers != before.servers || after.workspaces != before.workspaces)
    broadcast_event(*state, std::nullopt, messages::event::Welcome{after.servers, after.workspaces});
}

void subscribe(ServiceState& state, std::uint64_t connection, const json::Value& workspaces) {
  Subscription subscription{true, std::nullopt};
  if (const json::Value::Array* list = workspaces.if_array()) {
    subscription.roots.emplace();
    for (const json::Value& element : *list)
      if (element.is_string()) subscription.roots->push_back(*element.if_string());
  }
  std::lock_guard lock(state.connections_mutex);
  if (auto entry = state.connections.find(connection); entry != state.connections.end())
    entry->second.subscription = std::move(subscription);
}

}  // namespace

void send_to_connection(ServiceState& state, std::uint64_t id, std::string line) {
  std::lock_guard lock(state.connections_mutex);
  if (auto entry = state.connections.find(id); entry != state.connections.end())
    entry->second.outbox->put(std::move(line));
}

void broadcast_event(ServiceState& state, const std::optional<std::string>& workspace, const messages::Event& event) {
  const std::string line = messages::event_line(event);
  std::lock_guard lock(state.connections_mutex);
  for (auto& [id, entry] : state.connections) {
    const Subscription& s = entry.subscription;
    if (!s.subscribed || entry.plugin_root) continue;
    bool admitted = !s.roots.has_value();
    if (!admitted && workspace)
      for (const std::string& root : *s.roots) admitted = admitted || same_path(root, *workspace);
    if (admitted) entry.outbox->put(line);
  }
}

messages::Welcome build_welcome(ServiceState& state) {
  messages::Welcome welcome;
  welcome.daemonVersion = std::string(protocol::version::kCurrentText);
  auto registry = store::load_registry(state.engine->store->config_dir());
  if (!registry) return welcome;
  const store::Store& store = *state.engine->store;
  const auto add_server = [&](const std::string& origin, const std::string& handle) {
    for (const auto& entry : welcome.servers)
      if (entry.host == origin && entry.user == handle) return;
    const bool remembered = credentials::has_remembered(store, origin, handle);
    welcome.servers.push_back({origin, handle, store.has_session(origin, handle) || remembered, remembered});
  };
  if (const auto& current = registry->file.current) add_server(current->origin, current->handle);
  for (const store::WorkspaceEntry& entry : registry->file.workspaces) add_server(entry.origin, entry.handle);
  for (const store::WorkspaceEntry& entry : registry->file.workspaces) {
    std::error_code ec;
    const bool present = std::filesystem::is_directory(entry.root, ec);
    welcome.workspaces.push_back(
        {entry.root, entry.projectName, entry.projectId, entry.origin, entry.handle, !present});
  }
  return welcome;
}

async::Task<void> dispatch(std::shared_ptr<ServiceState> state, std::uint64_t connection, std::string line,
                           bool newer) {
  auto request = messages::Request::from_line(line);
  if (!request) {
    send_to_connection(*state, connection,
                       messages::Reply::error_line(loose_id(line), "unsupported request: " + request.error(), {}));
    co_return;
  }
  const std::int64_t id = request->id;
  const auto fail = [&](std::string_view text) {
    send_to_connection(*state, connection, messages::Reply::error_line(id, text, json::Value::Object{}));
  };
  if (state->stop.cancelled()) co_return fail(kRestarting);
  const bool restart = std::holds_alternative<messages::op::Restart>(request->op);
  if (newer && !restart) {
    std::string text(kOlderService);
    text.replace(text.find("{}"), 2, protocol::version::kCurrentText);
    co_return fail(text);
  }
  if (restart) {
    send_to_connection(*state, connection, messages::Reply::ok_line(id, json::Value::Object{}));
    state->stop.cancel();
    co_return;
  }
  if (auto* command = std::get_if<messages::op::Command>(&request->op)) {
    co_await run_command(state, connection, id, std::move(*command));
    co_return;
  }
  if (std::holds_alternative<messages::op::Welcome>(request->op)) {
    json::Value value = build_welcome(*state).to_value();
    value.if_object()->erase("ok");
    value.if_object()->erase("protocol");
    send_to_connection(*state, connection, messages::Reply::ok_line(id, std::move(value)));
    co_return;
  }
  if (auto* wanted = std::get_if<messages::op::Subscribe>(&request->op)) {
    subscribe(*state, connection, wanted->workspaces);
    send_to_connection(*state, connection, messages::Reply::ok_line(id, json::Value::Object{}));
    co_return;
  }
  fail(kNotBuilt);
}

}  // namespace norvane::daemon::serve
