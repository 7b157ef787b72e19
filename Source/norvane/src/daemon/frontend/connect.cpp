#include <thread>

#include "daemon/frontend/frontend.h"
#include "daemon/messages/handshake.h"
#include "platform/lock.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "version.h"

namespace norvane::daemon::frontend {
namespace {

constexpr std::string_view kStillFinishing =
    "Norvane's background service is still finishing work from before it was stopped; try again in a moment.";
constexpr std::string_view kDidNotStart = "the Norvane daemon didn't start within 10 s";
constexpr std::string_view kNoAnswer = "the Norvane daemon didn't answer";
constexpr std::string_view kRefused = "the Norvane daemon refused this connection";
constexpr std::string_view kNotRestarted = "the Norvane daemon couldn't be restarted at this version";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// After a started service did not come up: whether another process still holds its lock.
std::string_view probe_lock(const paths::ServicePaths& paths) {
  auto lock = platform::FileLock::acquire(paths.lock_file, platform::FileLock::Mode::Exclusive, false);
  if (!lock && lock.error() == std::errc::resource_unavailable_try_again) return kStillFinishing;
  return kDidNotStart;
}

// The service's pipe opened within one pause, looked at every `quick_pause`; the last failure when not.
std::expected<platform::UniqueFd, std::error_code> open_soon(const paths::ServicePaths& names,
                                                             const ConnectSettings& settings) {
  const auto until = std::chrono::steady_clock::now() + settings.try_pause;
  for (;;) {
    std::this_thread::sleep_for(std::min(settings.quick_pause, settings.try_pause));
    auto stream = client::open_pipe(paths::read_address(names), settings.open);
    if (stream || std::chrono::steady_clock::now() >= until) return stream;
  }
}

bool older_than_this(const json::Value& welcome) {
  const json::Value* version = welcome.find("daemonVersion");
  if (!version || !version->if_string()) return false;
  auto parsed = protocol::version::parse(*version->if_string());
  return parsed && *parsed < protocol::version::current();
}

}  // namespace

std::vector<std::string> service_environment(const std::vector<std::string>& caller,
                                             const std::filesystem::path& settings_folder) {
  // The passwords a command was given stay with that command; the service is never started with them.
  constexpr std::string_view kDropped[] = {
      "NORVANE_PASSWORD=", "NORVANE_CURRENT_PASSWORD=", "NORVANE_NEW_PASSWORD=", "NORVANE_CONFIG_DIR="};
  std::vector<std::string> out;
  for (const std::string& entry : caller) {
    bool dropped = false;
    for (std::string_view prefix : kDropped) dropped = dropped || entry.starts_with(prefix);
    if (!dropped) out.push_back(entry);
  }
  out.push_back("NORVANE_CONFIG_DIR=" + settings_folder.native());
  // The service's first refresh of a large workspace touches tens of megabytes of fresh memory; its
  // pools in huge pages fault it in 2 MiB at a time (see platform::take_allocator_pools_in_huge_pages).
  // A user's own allocator settings are left as they are.
  platform::add_huge_pool_pages_setting(out);
  return out;
}

std::error_code spawn_service(const std::filesystem::path& executable, const std::filesystem::path& settings_folder) {
  auto started = platform::spawn_detached(executable, {"daemon", "serve"},
                                          service_environment(platform::current_environment(), settings_folder));
  return started ? std::error_code() : started.error();
}

std::expected<Connection, std::string> connect_or_start(const std::filesystem::path& settings_folder,
                                                        const std::optional<std::filesystem::path>& executable,
                                                        std::string_view client_kind, const ConnectSettings& settings) {
  auto derived = paths::service_paths(settings_folder);
  if (!derived) return fail(derived.error().message());
  const paths::ServicePaths& names = *derived;
  bool spawned = false;

  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    auto stream = client::open_pipe(paths::read_address(names), settings.open);
    if (!stream) {
      if (!executable) return fail(stream.error().message());
      if (auto error = spawn_service(*executable, settings_folder))
        return fail("could not start the Norvane daemon: " + error.message());
      spawned = true;
      for (int attempt_try = 1; attempt_try <= settings.tries; ++attempt_try) {
        stream = client::open_pipe(paths::read_address(names), settings.open);
        if (stream) break;
        // Not at the last try: nothing would look for that service, and while it came up it would hold
        // the lock that the failure below looks at.
        if (attempt_try % settings.restart_every == 0 && attempt_try < settings.tries)
          spawn_service(*executable, settings_folder);
        // A started service listens within a few tens of milliseconds: the first pause is spent
        // looking often, so the command reaches it soon after instead of at the end of a whole pause.
        if (attempt_try == 1) {
          stream = open_soon(names, settings);
          if (stream) break;
        } else {
          std::this_thread::sleep_for(settings.try_pause);
        }
      }
      if (!stream) return fail(probe_lock(names));
    }

    auto halves = client::split(std::move(*stream));
    if (!halves) return fail(halves.error().message());
    auto& [reader, writer] = *halves;
    // The answer is no hello: a welcome lists every linked workspace, however many there are.
    reader.set_cap(client::kLineCap);
    auto token = read_token_file(names.frontend_token_file);
    if (!token) return fail("can't read the daemon's token: " + token.error().message());
    const messages::Hello hello{messages::kFrontendProtocol, std::string(protocol::version::kCurrentText),
                                std::string(client_kind), std::move(*token)};
    if (auto error = client::write_message(writer, hello.to_value())) {
      // A service that ended after the connect (killed, say) is met as one that closed the connection
      // after the hello: with a program to start, the next attempt starts another.
      if (!executable) return fail(error.message());
      std::this_thread::sleep_for(settings.retry_pause);
      continue;
    }
    const auto sent = std::chrono::steady_clock::now();
    std::optional<json::Value> answer = client::read_message(reader, settings.read_timeout);
    if (!answer) {
      if (executable && std::chrono::steady_clock::now() - sent < settings.retry_window) {
        std::this_thread::sleep_for(settings.retry_pause);
        continue;
      }
      return fail(kNoAnswer);
    }
    const json::Value* ok = answer->find("ok");
    if (!ok || !ok->if_bool() || !*ok->if_bool()) {
      const json::Value* error = answer->find("error");
      return fail(error && error->if_string() ? std::string_view(*error->if_string()) : kRefused);
    }
    if (executable && older_than_this(*answer)) {
      const json::Value restart = json::Value::Object{{"id", 0}, {"op", "restart"}};
      if (auto error = client::write_message(writer, restart)) return fail(error.message());
      while (client::read_message(reader, settings.read_timeout)) {}
      continue;
    }
    return Connection::make(std::move(reader), std::move(writer), std::move(*answer), spawned, names);
  }
  return fail(kNotRestarted);
}

}  // namespace norvane::daemon::frontend
