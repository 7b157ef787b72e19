// A front end's connection to the background service: the token files, the connection that carries
// requests, replies and events, and the procedure that connects to the running service or starts one.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "daemon/client.h"
#include "daemon/paths.h"
#include "json.h"

namespace norvane::daemon::frontend {

// ---------------------------------------------------------------- token files

// The file's content with surrounding white space removed; a missing or unreadable file, or one that is
// not UTF-8, is an error. The length is not checked.
std::expected<std::string, std::error_code> read_token_file(const std::filesystem::path& path);
// Replaces the file with a new token (removed, then created exclusively, 0600) and returns it.
std::expected<std::string, std::error_code> write_fresh_token(const std::filesystem::path& path);
// The valid (64 characters) token in the file, creating the file with a new one when there is none;
// a file that never holds a valid token is replaced after 100 attempts 5 ms apart.
std::expected<std::string, std::error_code> read_or_create_token(const std::filesystem::path& path);
// Whether a presented token is exactly the expected one, compared in full in constant time.
bool token_matches(std::string_view expected, std::string_view presented);

// ---------------------------------------------------------------- the connection

inline constexpr std::string_view kClosedText = "the Norvane daemon closed the connection";
// A reply line that this program cannot read, followed by ": " and the reader's reason.
inline constexpr std::string_view kUnreadableReplyText = "the Norvane daemon's reply couldn't be read";

// The events pushed by the service, in their order; the queue ends when the connection does.
class EventQueue {
 public:
  // The next event, waiting for it; nothing once the queue has ended and is empty.
  std::optional<json::Value> pop();
  // As pop, waiting at most `timeout`.
  std::optional<json::Value> pop_for(std::chrono::milliseconds timeout);

  struct State;
  explicit EventQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Connection {
 public:
  // Starts the reader of the connection (a thread of its own, which lives until the stream ends).
  static Connection make(client::LineReader reader, client::Writer writer, json::Value welcome, bool spawned,
                         paths::ServicePaths paths);

  // Sends the request (an object without `id`; the next id is set) and waits for its reply line.
  std::expected<json::Value, std::string> request(json::Value request) const;
  // As request, without waiting: `done` is called exactly once, with the reply line or the failure, on
  // the connection's reader thread or, for a request that never went out, on the caller's.
  using ReplyHandler = std::move_only_function<void(std::expected<json::Value, std::string>)>;
  void request_async(json::Value request, ReplyHandler done) const;
  // Waits until the stream has ended.
  void closed() const;
  // As closed, at most `timeout`; false when it is still open.
  bool closed_within(std::chrono::milliseconds timeout) const;
  // The event queue the first time, nothing after that.
  std::optional<EventQueue> take_events() const;

  const json::Value& welcome() const { return welcome_; }
  const paths::ServicePaths& paths() const { return paths_; }
  bool spawned() const { return spawned_; }

  struct Shared;

 private:
  Connection(std::shared_ptr<Shared> shared, bool spawned, paths::ServicePaths paths)
      : shared_(std::move(shared)), spawned_(spawned), paths_(std::move(paths)) {}
  std::shared_ptr<Shared> shared_;
  json::Value welcome_;
  bool spawned_ = false;
  paths::ServicePaths paths_;
};

// ---------------------------------------------------------------- connecting or starting the service

// The numbers of the procedure; tests shorten them.
struct ConnectSettings {
  int attempts = 3;
  int tries = 200;         // while waiting for a started service
  int restart_every = 20;  // the service is started again at every such try
  std::chrono::milliseconds try_pause{50};
  // During the first pause after a start: a started service listens some 4-8 ms after its start, and
  // the time between that and the next look is the first command's to wait.
  std::chrono::milliseconds quick_pause{1};
  std::chrono::milliseconds read_timeout{10000};  // each message of the handshake
  std::chrono::milliseconds retry_window{9000};   // a failed answer within this is retried
  std::chrono::milliseconds retry_pause{100};
  client::OpenSettings open;
};

// Connects to the service of the settings folder, starting `executable` as the service when none
// answers and restarting one older than this program; without an executable nothing is started or
// restarted. The error is one sentence for the user.
std::expected<Connection, std::string> connect_or_start(const std::filesystem::path& settings_folder,
                                                        const std::optional<std::filesystem::path>& executable,
                                                        std::string_view client_kind,
                                                        const ConnectSettings& settings = {});

// Starts `executable daemon serve` detached, with NORVANE_CONFIG_DIR set to the settings folder and
// without the password variables of the caller's environment.
std::error_code spawn_service(const std::filesystem::path& executable, const std::filesystem::path& settings_folder);

// The environment the service is started with.
std::vector<std::string> service_environment(const std::vector<std::string>& caller,
                                             const std::filesystem::path& settings_folder);

}  // namespace norvane::daemon::frontend
