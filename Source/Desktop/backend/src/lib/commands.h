// The backend commands the page calls: the registry of the ten names, their argument decoding, and how
// each answers (at once or from its own task), every call exactly once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "engine/engine.h"
#include "json.h"
#include "shell/shell.h"

namespace norvane::desktop::app {

// The application's shared state for the service connection, registered once in the state store.
struct AppBridge {
  std::shared_ptr<bridge::BridgeState> state;
};

using Answer = std::move_only_function<void(std::expected<json::Value, std::string>)>;

// What commands receive besides the page's arguments.
struct CommandContext {
  std::shared_ptr<AppBridge> bridge;
  // Opens an https address with the user's default program, as one argument, never through a shell.
  std::function<std::expected<void, std::string>(std::string_view address)> open_url;
  // The window whose page is the app's own; calls from any other are refused.
  std::string own_window = "main";
  // What the engine plug-in commands take of the application (where the payload ships).
  engine::AppResources engine_app;
};

inline constexpr std::string_view kNoHostingPanelText = "This server has no hosting panel.";

// The names of the backend commands, in the registry's order.
std::span<const std::string_view> command_names();
bool is_command(std::string_view name);

// Decodes the call's arguments and starts the command; `answer` is called exactly once. False when no
// command has that exact name (the shell then rejects with "Command NAME not found").
bool dispatch_command(const CommandContext& context, const shell::Call& call, Answer answer);

// The shell's entry for calls, answering through its reply; `context` is read at each call (the setup
// step fills it before the window exists).
shell::CommandDispatcher command_dispatcher(std::shared_ptr<const CommandContext> context);

// `daemon`: the page's service request, answered with the service's whole reply.
void daemon_command(const CommandContext& context, json::Value op, Answer answer);
// `open_hosting_panel`: asks the service where the server's hosting panel is and opens it in the browser.
void open_hosting_panel(const CommandContext& context, std::string server, Answer answer);

// The engine plug-in commands; every one but `engine_capabilities` runs on a thread of its own.
void engine_command(const CommandContext& context, const shell::Call& call, Answer answer);

// Whether the address may be opened as a hosting panel: scheme "https" as written, a host, no user part,
// no white space or control characters.
bool is_hosting_panel_address(std::string_view address);

}  // namespace norvane::desktop::app
