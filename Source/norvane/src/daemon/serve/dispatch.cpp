#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>

#include "cli/cli.h"
#include "cli/file_arguments.h"
#include "daemon/messages/request.h"
#include "daemon/requests/requests.h"
#include "daemon/serve/state.h"
#include "daemon/server/events.h"
#include "daemon/server/lookups.h"
#include "daemon/server/open.h"
#include "daemon/server/registry.h"
#include "engine.h"
#include "render/render.h"
#include "store/client.h"
#include "store/credentials.h"
#include "store/registry.h"
#include "version.h"

namespace norvane::daemon::serve {
namespace {

inline constexpr std::string_view kRestarting = "the Norvane daemon is restarting; run the command again.";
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

async::Task<void> run_command(std::shared_ptr<Service> state, ConnectionId connection, std::int64_t id,
                              messages::op::Command request) {
  const server::ConnectionRegistry& registry = state->core->registry;
  std::optional<cli::Command> command;
  // Read before the run, as the front does: listed paths are named paths for the text too. Only the
  // text needs them; the sign-in broadcasts below read the command's kind alone.
  if (auto parsed = cli::parse_argv(request.argv)) {
    command = request.text ? cli::command_as_run(*parsed, request.cwd) : parsed->command;
  }
  const messages::Welcome before = server::build_welcome(*state->core);

  messages::Envelope envelope;
  try {
    exec::Env env(request.env.begin(), request.env.end());
    envelope = co_await exec::run(request.argv, request.cwd, std::move(env), state->commands);
  } catch (...) {
    envelope = messages::Envelope::failure(1, std::string(exec::kInternalFault));
  }

  json::Value::Object reply{{"id", id}, {"ok", true}, {"data", envelope.to_value()}};
  if (request.text) {
    std::string text;
    if (envelope.ok && command) {
      // The command ran and its answer stands: a rendering that fails (out of memory on a long listing)
      // leaves the text empty rather than the request unanswered.
      try {
        text = state->render_text(*command, envelope.data);
      } catch (...) {
        text.clear();
      }
    } else if (envelope.error) {
      text = *envelope.error;
    }
    reply["text"] = std::move(text);
  }
  registry.send(connection, server::value_line(json::Value(std::move(reply))));

  if (envelope.ok && command) {
    const bool login =
        std::holds_alternative<cli::Login>(command->value) || std::holds_alternative<cli::Setup>(command->value);
    const bool logout = std::holds_alternative<cli::Logout>(command->value);
    const json::Value::Object* data = envelope.data.if_object();
    if ((login || logout) && data != nullptr)
      if (auto origin = data->find("server"); origin != data->end() && origin->second.is_string())
        server::broadcast_sign_in(*state->core, *origin->second.if_string(), login);
  }

  // The workspace a listing was asked of stays open from now on, so that it is watched and later
  // listings answer from what the watcher saw.
  if (envelope.ok && command && std::holds_alternative<cli::Status>(command->value))
    if (auto registry = store::load_registry(state->core->engine->config_dir()))
      if (auto entry = registry->find_containing(std::filesystem::path(request.cwd))) {
        auto opening = server::open_workspace(state->core, std::move(*entry));
        (void)co_await std::move(opening);
      }

  const messages::Welcome after = server::build_welcome(*state->core);
  if (after.servers != before.servers || after.workspaces != before.workspaces) {
    registry.broadcast(std::nullopt, messages::event::Welcome{after.servers, after.workspaces});
    // A workspace the list no longer holds as it was opened stops being watched and kept.
    server::prune_open_workspaces(*state->core);
  }

  // A command may change file states without touching a file (an add, a lock): every open workspace
  // looks again now, whatever the command was and however it ended.
  std::lock_guard lock(state->core->open_workspaces_m);
  for (const auto& [root, open] : state->core->open_workspaces) open->wake.notify();
}

}  // namespace

async::Task<void> dispatch(std::shared_ptr<Service> state, ConnectionId connection, std::string line, bool newer) {
  server::ServiceState& core = *state->core;
  auto request = messages::Request::from_line(line);
  if (!request) {
    core.registry.send(connection,
                       messages::Reply::error_line(loose_id(line), "unsupported request: " + request.error(), {}));
    co_return;
  }
  const std::int64_t id = request->id;
  const auto fail = [&](std::string_view text) {
    core.registry.send(connection, server::failure_line(id, {std::string(text)}));
  };
  if (core.stop.is_set()) co_return fail(kRestarting);
  const bool restart = std::holds_alternative<messages::op::Restart>(request->op);
  if (newer && !restart) co_return fail(server::newer_client_text());
  if (restart) {
    core.registry.send(connection, messages::Reply::ok_line(id, json::Value::Object{}));
    core.stop.cancel();
    co_return;
  }
  if (auto* command = std::get_if<messages::op::Command>(&request->op)) {
    co_await run_command(state, connection, id, std::move(*command));
    co_return;
  }
  if (std::holds_alternative<messages::op::Welcome>(request->op)) {
    json::Value value = server::build_welcome(core).to_value();
    value.if_object()->erase("ok");
    value.if_object()->erase("protocol");
    core.registry.send(connection, messages::Reply::ok_line(id, std::move(value)));
    co_return;
  }
  if (auto* wanted = std::get_if<messages::op::Subscribe>(&request->op)) {
    const auto subscription = server::Subscription::from_request(wanted->workspaces);
    core.registry.set_subscription(connection, subscription);
    // Every linked workspace the subscription covers is opened, so that it is watched and its changes
    // reach this front end, and looks again now (one open already may not be looked at for a long
    // while when its folder can't be watched); one that can't be opened, even by throwing, is left
    // closed and the subscription still answered.
    if (auto registry = store::load_registry(core.engine->config_dir())) {
      for (const auto& entry : registry->file.workspaces) {
        if (!server::subscription_covers(subscription, entry.root)) continue;
        try {
          auto opening = server::open_workspace(state->core, entry);
          if (auto opened = co_await std::move(opening)) (*opened)->wake.notify();
        } catch (...) {}
      }
    }
    core.registry.send(connection, messages::Reply::ok_line(id, json::Value::Object{}));
    co_return;
  }
  // The service's own requests: each sends its one reply line through the registry.
  std::shared_ptr<server::ServiceState> shared = state->core;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  requests::Send send = [shared, connection, answered](server::OutgoingLine reply) {
    answered->store(true);
    shared->registry.send(connection, std::move(reply));
  };
  if (auto handled = requests::handle(shared, std::move(*request), std::move(send))) {
    auto task = std::move(*handled);
    // A handler that throws (out of memory, a fault deep in a refresh) still gets its request
    // answered: the front end would otherwise wait for this id forever.
    std::optional<std::string> thrown;
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = std::string();
    }
    if (thrown && !answered->load()) fail(requests::failed_inside_text(*thrown));
    co_return;
  }
  fail(kNotBuilt);
}

}  // namespace norvane::daemon::serve
