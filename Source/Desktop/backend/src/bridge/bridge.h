// The desktop program's one connection to the background service: the loop that connects (starting the
// service when needed), publishes the connection, forwards the service's events to the page and
// reconnects with back-off; the requests that borrow the published connection; and the status answer.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/frontend/frontend.h"
#include "json.h"

namespace norvane::desktop::shell {
class AppHandle;
}

namespace norvane::desktop::bridge {

using Result = std::expected<json::Value, std::string>;
using Done = std::move_only_function<void(Result)>;

inline constexpr std::string_view kEventName = "daemon-event";
inline constexpr std::string_view kClientKind = "desktop";
inline constexpr std::string_view kNotRunningText = "Norvane's background service isn't running";
inline constexpr std::string_view kNotAnObjectText = "a service request is a JSON object";

// The one operation through which callers that hold the bridge only abstractly send service requests.
class DaemonRequester {
 public:
  virtual ~DaemonRequester() = default;
  // `done` is called exactly once, from any thread, with the whole reply or a failure text.
  virtual void send(json::Value op, Done done) = 0;
};

// How long things take; tests shorten them.
struct Timings {
  // The wait after a failed attempt, by the number of failed attempts before it (the last repeats).
  std::array<std::chrono::milliseconds, 5> backoff{std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                   std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                                   std::chrono::milliseconds(5000)};
  // The longest a request waits for a connection.
  std::chrono::milliseconds connection_wait{10000};
  // Sleeps between attempts.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  daemon::frontend::ConnectSettings connect;
};

// The watched slot holding the current connection, and the requests waiting for one. The loop owns its
// sending side; the state reads it.
class Slot;
struct LastError;

class BridgeState final : public DaemonRequester {
 public:
  BridgeState(std::shared_ptr<Slot> slot, std::chrono::milliseconds connection_wait);
  ~BridgeState() override;
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  // Sends the op (an object, or null for an empty one; its `id` is replaced) over the published
  // connection, waiting up to the connection wait for one. `done` gets the whole reply, whatever its
  // `ok`, or a failure text: exactly once, also when the connection closes before the reply.
  void request(json::Value op, Done done);
  void send(json::Value op, Done done) override { request(std::move(op), std::move(done)); }

  // {"connected", "daemonVersion", "welcome", "error"}; never waits on the service.
  json::Value status() const;

  // The loop's side: the last connect failure (true when the text differs from the one stored), the
  // welcome of a new connection.
  bool store_error(const std::string& text);
  void clear_error();
  void set_welcome(const json::Value& welcome);

 private:
  std::shared_ptr<Slot> slot_;
  std::chrono::milliseconds connection_wait_;
  std::shared_ptr<LastError> last_error_;  // shared with the expiry thread, which may outlive the state
  mutable std::mutex welcome_mutex_;
  json::Value welcome_;
  std::thread expiry_;  // fails requests whose connection wait has passed
};

// What the bridge needs to run.
struct Options {
  std::filesystem::path settings_folder;
  std::filesystem::path program;  // the command-line program, started as the service when none answers
  std::function<void(const json::Value& payload)> emit;  // one "daemon-event" to the page; failures are its own
  Timings timings;
};

// Creates the state and starts the connection loop beside it; returns at once. The loop holds only a weak
// reference and ends once the state has no owner left.
std::shared_ptr<BridgeState> start(Options options);
// As above, emitting through the application.
std::shared_ptr<BridgeState> start(const std::filesystem::path& settings_folder, const std::filesystem::path& program,
                                   const shell::AppHandle& app);

}  // namespace norvane::desktop::bridge
