/*
 * Answers the service's own verbs and runs a command inside this process under --no-daemon, each
 * result going back as an Envelope whose code becomes the exit code. The verbs that take a path
 * first turn it into a folder and look that up in the registry of workspaces; then they talk to
 * the service over a connection. Ensuring passes the program's own path so that a service can be
 * started, while status and stop pass none and treat a failed connection as no service running.
 * The single-instance lock ties the two sides together: stopping waits for it to come free, and a
 * command run here holds it until its work is done.
 */
#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "daemon/frontend/frontend.h"
#include "front/front.h"
#include "platform/lock.h"
#include "platform/memory.h"
#include "store/registry.h"

namespace norvane::front {
namespace {

using Clock = std::chrono::steady_clock;

// The allocator's pools of memory a command run here shares among all its threads: each pool's first
// huge page is fresh memory, and with the C library's count a cold status of a large tree made one for
// nearly every thread (measured in docs/status-speed.md).
constexpr int kCommandArenas = 4;

// The folder a verb works on: PATH against the current folder (an absolute PATH stands for itself).
// The folder is taken as the system names it: its display text, with bytes that aren't UTF-8
// replaced, can spell another folder, and so another workspace.
std::filesystem::path target_folder(const std::optional<std::string>& path) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (!path) return here;
  return here / std::filesystem::path(*path);
}

std::string not_in_workspace(const std::filesystem::path& folder) {
  // The pattern is parsed when this runs, not at compile time, so it must keep exactly one {} for
  // the one argument; a pattern asking for more would throw.
  return fmt::format(fmt::runtime(kNotInWorkspace), store::path_text(folder));
}

// Null stands for both a welcome that isn't an object and a key it lacks, so callers can put the
// result straight into an answer.
json::Value welcome_member(const json::Value& welcome, std::string_view key) {
  const json::Value::Object* object = welcome.if_object();
  if (object == nullptr) return nullptr;
  const auto found = object->find(std::string(key));
  return found == object->end() ? json::Value() : found->second;
}

// Whether no process holds the single-instance lock (taken and released at once when free).
bool lock_is_free(const daemon::paths::ServicePaths& paths) {
  // Any failure to acquire counts as not free, not only another holder, so a lock file that can't
  // be opened reads as still held.
  auto lock = platform::FileLock::acquire(paths.lock_file, platform::FileLock::Mode::Exclusive, false);
  return lock.has_value();
}

Envelope success(json::Value data) {
  return Envelope{0, true, std::move(data), std::nullopt};
}

}  // namespace

Envelope daemon_ensure(const cli::DaemonAction::Ensure& verb, const std::filesystem::path& settings_folder) {
  const std::filesystem::path folder = target_folder(verb.path);
  auto registry = store::load_registry(settings_folder);
  if (!registry) return Envelope::failure(1, registry.error().text());
  auto workspace = registry->find_containing(folder);
  if (!workspace) return Envelope::failure(5, not_in_workspace(folder));
  // The id becomes part of the token file's path below, so it is checked before that path is
  // built, and before a service is started for nothing.
  if (!store::names_one_entry(workspace->id)) {
    return Envelope::failure(1, fmt::format("Couldn't write the workspace's token: the workspace id '{}' isn't the "
                                            "name of a file.",
                                            store::path_text(workspace->id)));
  }
  auto executable = own_executable();
  if (!executable) return Envelope::failure(1, executable.error());
  auto connection = daemon::frontend::connect_or_start(settings_folder, *executable, "cli");
  if (!connection) return Envelope::failure(1, connection.error());
  const std::filesystem::path token_path = connection->paths().plugin_token_file(workspace->id);
  if (auto token = daemon::frontend::read_or_create_token(token_path); !token)
    return Envelope::failure(1, "Couldn't write the workspace's token: " + token.error().message() + ".");
  json::Value::Object answer{
      {"address", daemon::paths::read_address(connection->paths())},
      {"configDir", store::path_text(settings_folder)},
      {"daemonVersion", welcome_member(connection->welcome(), "daemonVersion")},
      {"populated", true},
      {"protocol", 1},
      {"spawned", connection->spawned()},
      {"tokenPath", store::path_text(token_path)},
      {"workspace", workspace->root},
  };
  return success(std::move(answer));
}

Envelope daemon_status(const cli::DaemonAction::Status& verb, const std::filesystem::path& settings_folder) {
  const std::filesystem::path folder = target_folder(verb.path);
  std::optional<store::WorkspaceEntry> workspace;
  // A registry that can't be loaded counts here as no workspace, so a plain status can still
  // report on the service.
  if (auto registry = store::load_registry(settings_folder)) workspace = registry->find_containing(folder);
  // Only a PATH the user gave must lie in a workspace; without one, the answer just leaves out its
  // workspace part.
  if (verb.path && !workspace) return Envelope::failure(5, not_in_workspace(folder));

  json::Value::Object answer{{"configDir", store::path_text(settings_folder)}, {"running", false}};
  auto connection = daemon::frontend::connect_or_start(settings_folder, std::nullopt, "cli");
  if (!connection) return success(std::move(answer));
  const json::Value& welcome = connection->welcome();
  answer["running"] = true;
  answer["address"] = daemon::paths::read_address(connection->paths());
  // All three keys appear whenever the service is running, as null where its welcome lacks them.
  for (std::string_view key : {"daemonVersion", "servers", "workspaces"})
    answer[std::string(key)] = welcome_member(welcome, key);
  if (workspace) {
    // Stays null unless the reply is an object with "ok" true and a "data" member; a failed health
    // request doesn't fail the status.
    json::Value health;
    auto reply = connection->request(json::Value::Object{{"op", "health"}, {"workspace", workspace->root}});
    if (reply && reply->if_object() != nullptr) {
      const auto& fields = *reply->if_object();
      const auto ok = fields.find("ok");
      const auto data = fields.find("data");
      if (ok != fields.end() && ok->second.if_bool() != nullptr && *ok->second.if_bool() && data != fields.end())
        health = data->second;
    }
    answer["workspace"] = json::Value::Object{{"root", workspace->root},
                                              {"project", workspace->projectName},
                                              {"server", workspace->origin},
                                              {"user", workspace->handle},
                                              {"health", std::move(health)}};
  }
  return success(std::move(answer));
}

Envelope daemon_stop(const std::filesystem::path& settings_folder) {
  auto connection = daemon::frontend::connect_or_start(settings_folder, std::nullopt, "cli");
  if (!connection) return success(json::Value::Object{{"stopped", false}});
  (void)connection->request(json::Value::Object{{"op", "restart"}});
  // One deadline covers both waits: if the connection closes after 3 seconds, about 12 remain for
  // the lock to come free.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  connection->closed_within(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  for (;;) {
    // The closed connection alone doesn't prove the service has ended; the free lock does. It is
    // tried before the deadline is checked, so there is one try even when the wait above used all
    // the time.
    if (lock_is_free(connection->paths())) return success(json::Value::Object{{"stopped", true}});
    if (Clock::now() >= deadline)
      return success(
          json::Value::Object{{"stopped", false}, {"stopping", true}, {"message", std::string(kStillStopping)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Envelope run_here(std::vector<std::string> args, const std::filesystem::path& settings_folder, Console& console,
                  bool large_workspace) {
  platform::limit_allocator_arenas(kCommandArenas);  // before any thread of the command allocates
  platform::open_allocator_pools_whole();
  if (large_workspace) platform::take_allocator_pools_in_huge_pages(kCommandArenas);
  // This process ends right after its answer: the passing memory its work leaves goes with it.
  platform::on_free_later(platform::keep_until_exit);
  auto paths = daemon::paths::service_paths(settings_folder);
  if (!paths) return Envelope::failure(1, paths.error().message());
  // Declared before the context, so it is released after it on every return, and no other holder
  // can get in while the store is open.
  auto lock = platform::FileLock::acquire(paths->lock_file, platform::FileLock::Mode::Exclusive, false);
  if (!lock) {
    // Only this error means that someone else holds the lock; any other is reported in its own
    // words.
    if (lock.error() == std::errc::resource_unavailable_try_again)
      return Envelope::failure(1, std::string(kServiceRunning));
    return Envelope::failure(1, lock.error().message());
  }
  auto context = load_serve_context(settings_folder);
  if (!context) return Envelope::failure(1, context.error().text());
  Env env = passed_variables();
  take_password(args, env, console);
  // The ask loop may call this several times with changed arguments or variables; every run shares
  // the one context, opened once.
  const Runner runner = [&](const std::vector<std::string>& a, const Env& e) {
    return exec::run_in_process(a, e, *context);
  };
  Envelope answer = ask_loop(std::move(args), std::move(env), runner, console);
  // Everything durable is written by now; the process ends right after.
  if ((*context)->before_exit) (*context)->before_exit();
  // Drops this function's hold on the client state while the lock is still held; the runner refers
  // to the same context, so it must not be called after this.
  context->reset();
  return answer;
}

}  // namespace norvane::front
