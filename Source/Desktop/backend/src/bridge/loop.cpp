/*
 * Keeps a connection to the service up and passes its events on. start() shares one Slot between a
 * BridgeState, which takes the requests, and a detached thread, which connects, publishes the
 * connection, drains its event queue and begins again when the queue ends. The thread holds the
 * state only weakly, so dropping the last BridgeState ends the loop at its next check.
 */
#include <algorithm>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/slot.h"
#include "shell/shell.h"

namespace norvane::desktop::bridge {

namespace {

void emit_quietly(const Options& options, const json::Value& payload) {
  if (options.emit) options.emit(payload);
}

// Connects, publishes, forwards and reconnects for as long as the state has an owner.
void connection_loop(std::weak_ptr<BridgeState> weak, std::shared_ptr<Slot> slot, Options options) {
  std::size_t failed = 0;
  for (;;) {
    auto attempt = daemon::frontend::connect_or_start(options.settings_folder, options.program, kClientKind,
                                                      options.timings.connect);
    if (!attempt) {
      bool changed = false;
      {
        // The strong reference lives for this block only; held through the emit and the sleep, it
        // would keep the state alive after its owner let go.
        auto state = weak.lock();
        if (!state) break;
        changed = state->store_error(attempt.error());
      }
      if (changed) emit_quietly(options, json::Value::Object{{"event", "unreachable"}, {"message", attempt.error()}});
      const auto& waits = options.timings.backoff;
      // The last wait repeats: with three waits, failures use indexes 0, 1, 2, 2 and so on. The
      // list must hold at least one entry, or size() - 1 wraps around.
      options.timings.sleep(waits[std::min(failed, waits.size() - 1)]);
      ++failed;
    } else {
      failed = 0;
      auto connection = std::make_shared<const daemon::frontend::Connection>(std::move(*attempt));
      {
        auto state = weak.lock();
        if (!state) break;
        state->set_welcome(connection->welcome());
        state->clear_error();
      }
      auto events = connection->take_events();
      // The welcome is stored before the connection is published, so a status() that says
      // connected already has this connection's welcome.
      slot->publish(connection);
      emit_quietly(options, json::Value::Object{{"event", "connected"}, {"welcome", connection->welcome()}});
      // The queue ends when the connection's reader has seen the end of the pipe.
      while (events) {
        auto event = events->pop();
        if (!event) break;
        emit_quietly(options, *event);
      }
      // Cleared before the event goes out, so a listener that asks for the status on
      // "disconnected" sees no connection.
      slot->clear();
      emit_quietly(options, json::Value::Object{{"event", "disconnected"}});
    }
    if (weak.expired()) break;
  }
  slot->close_sender();
}

}  // namespace

std::shared_ptr<BridgeState> start(Options options) {
  auto slot = std::make_shared<Slot>();
  auto state = std::make_shared<BridgeState>(slot, options.timings.connection_wait);
  std::thread(connection_loop, std::weak_ptr<BridgeState>(state), std::move(slot), std::move(options)).detach();
  return state;
}

std::shared_ptr<BridgeState> start(const std::filesystem::path& settings_folder, const std::filesystem::path& program,
                                   const shell::AppHandle& app) {
  Options options;
  options.settings_folder = settings_folder;
  options.program = program;
  options.emit = [app](const json::Value& payload) { app.emit(kEventName, payload); };
  return start(std::move(options));
}

}  // namespace norvane::desktop::bridge
