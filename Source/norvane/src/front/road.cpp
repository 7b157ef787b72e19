#include <cstdio>
#include <filesystem>

#include "cli/file_arguments.h"
#include "cli/parser.h"
#include "cli/usage_error.h"
#include "daemon/frontend/frontend.h"
#include "daemon/serve/serve.h"
#include "exec/workspaces.h"
#include "front/front.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "store/client.h"
#include "store/registry.h"
#include "workspace/server_view.h"

namespace norvane::front {
namespace {

// The allocator's pools of memory in the service, for all its threads, and how much each grows by at
// least: by the C library's 128 KiB, a first status of 100,000 files and the walk after it changed a
// mapping's access 1,663 times, 698 with 8 MiB, and that status answered 7-9 ms sooner; the service
// once idle holds no more.
constexpr int kServiceArenas = 2;
constexpr std::size_t kServicePoolGrowth = std::size_t{8} << 20;

// A command run here in a workspace of more files than about this state database's size touches enough
// fresh memory once for huge pages to pay for making its pools ahead (three threads started and ended;
// see platform::take_allocator_pools_in_huge_pages).
constexpr std::uintmax_t kHugePoolPagesFromStateBytes = std::uintmax_t{8} << 20;  // some 17,000 files

bool large_workspace_here(const std::filesystem::path& settings_folder) {
  auto registry = store::load_registry(settings_folder);
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (!registry || ec) return false;
  auto workspace = registry->find_containing(store::lenient_canonical(here));
  if (!workspace) return false;
  const auto size = std::filesystem::file_size(registry->state_folder(workspace->id) / store::kStateDbFileName, ec);
  return !ec && size >= kHugePoolPagesFromStateBytes;
}

Envelope through_service(std::vector<std::string> args, const std::filesystem::path& settings_folder,
                         Console& console) {
  // The folder goes to the service as text: a name that isn't UTF-8 would arrive with its bytes replaced,
  // naming another folder ("caf\xFF" read as "caf\uFFFD"), where the command's paths would then act. Refused
  // before a service is reached or started.
  std::error_code ec;
  if (const auto here = std::filesystem::current_path(ec); !ec && !cli::is_valid_utf8(here.native()))
    return Envelope::failure(1, std::string(kFolderNotText));
  auto executable = own_executable();
  if (!executable) return Envelope::failure(1, executable.error());
  auto connection = daemon::frontend::connect_or_start(settings_folder, *executable, "cli");
  if (!connection) return Envelope::failure(1, connection.error());
  Env env = passed_variables();
  take_password(args, env, console);
  const Runner runner = [&](const std::vector<std::string>& a, const Env& e) {
    return send_command(a, *connection, e);
  };
  return ask_loop(std::move(args), std::move(env), runner, console);
}

}  // namespace

std::string current_folder() {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  return ec ? std::string() : store::path_text(here);
}

std::expected<std::filesystem::path, std::string> own_executable() {
  auto path = platform::own_executable();
  if (!path) return std::unexpected("Couldn't find this program's own file: " + path.error().message() + ".");
  return *path;
}

std::expected<std::shared_ptr<exec::ClientState>, store::StoreError> load_serve_context(
    const std::filesystem::path& settings_folder) {
  auto store = store::Store::open(settings_folder);
  if (!store) return std::unexpected(store.error());
  // Each workspace sees the server through its cached server side.
  return exec::client_state(std::move(*store),
                            [](std::shared_ptr<store::Store> shared, const store::WorkspaceEntry& entry) {
                              return workspace::cached_server_side(std::move(shared), entry);
                            });
}

Envelope send_command(const std::vector<std::string>& args, const daemon::frontend::Connection& connection,
                      const Env& env) {
  json::Value::Array argv(args.begin(), args.end());
  json::Value::Object variables;
  for (const auto& [name, value] : env) variables[name] = value;
  json::Value::Object request{
      {"op", "command"}, {"argv", std::move(argv)}, {"cwd", current_folder()}, {"env", std::move(variables)}};
  auto reply = connection.request(json::Value(std::move(request)));
  if (!reply) return Envelope::failure(1, reply.error());
  const json::Value::Object* fields = reply->if_object();
  const json::Value null;
  const json::Value* data = &null;
  if (fields != nullptr)
    if (auto found = fields->find("data"); found != fields->end()) data = &found->second;
  auto envelope = Envelope::from_value(*data);
  if (!envelope) return Envelope::failure(1, std::string(kUnreadableReply));
  return std::move(*envelope);
}

int run(bool json, const cli::Cli& cli, const std::vector<std::string>& args, LockSlot& slot) {
  auto settings_folder = store::config_dir();
  if (!settings_folder) return print_answer(Envelope::failure(1, settings_folder.error().text()), json, nullptr);
  if (const auto* daemon = std::get_if<cli::Daemon>(&cli.command.value)) {
    const auto& action = daemon->action.action;
    if (const auto* ensure = std::get_if<cli::DaemonAction::Ensure>(&action))
      return print_answer(daemon_ensure(*ensure, *settings_folder), json, nullptr);
    if (const auto* status = std::get_if<cli::DaemonAction::Status>(&action))
      return print_answer(daemon_status(*status, *settings_folder), json, &cli.command);
    if (std::holds_alternative<cli::DaemonAction::Stop>(action))
      return print_answer(daemon_stop(*settings_folder), json, &cli.command);
    // The service's tasks hop between the runtime's and the blocking pool's threads: with a pool of
    // memory per thread, a pull of 100,000 files left about 200 MB of leftovers across the pools.
    platform::limit_allocator_arenas(kServiceArenas);
    platform::grow_allocator_pools_by(kServicePoolGrowth);
    // Started with huge pool pages by the command that started it: what the service starts does not
    // inherit them.
    platform::forget_huge_pool_pages_setting();
    return daemon::serve::serve(*settings_folder, slot, {}, load_serve_context);
  }

  const cli::Command shown = json ? cli.command : cli::command_as_run(cli, std::filesystem::path(current_folder()));
  std::vector<std::string> request_args = command_arguments(args);
  Envelope answer = cli.no_daemon ? run_here(std::move(request_args), *settings_folder, terminal(),
                                             large_workspace_here(*settings_folder))
                                  : through_service(std::move(request_args), *settings_folder, terminal());
  if (!json && std::holds_alternative<cli::Status>(shown.value))
    rewrite_status_files(answer, *settings_folder, current_folder(), cli.project);
  return print_answer(answer, json, &shown);
}

int main(const std::vector<std::string>& args) {
  platform::ignore_broken_pipe();
  bool json = false;
  for (const std::string& arg : args)
    if (arg == "--json") json = true;

  auto parsed = cli::parse_process_args(args);
  if (!parsed) {
    const cli::UsageError& error = parsed.error();
    if (error.is_request()) {
      std::FILE* stream = error.kind == cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand ? stderr : stdout;
      std::fwrite(error.rendering.data(), 1, error.rendering.size(), stream);
      std::fflush(stream);
      return 0;
    }
    const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    return print_answer(Envelope::failure(2, cli::render_parse_error(error, rest)), json, nullptr);
  }

  // Never freed: the service's lock is released by the end of the process, after every thread of the
  // runtime has gone.
  auto* slot = new LockSlot;
  return run(json, *parsed, args, *slot);
}

}  // namespace norvane::front
