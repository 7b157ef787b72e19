// The front of the `norvane` program: the process entry, the four roads a parsed command line takes
// (through the background service, the service's own verbs, in this process, or the service itself),
// the ask loop that prompts for what an answer says is missing, and the printing of the one answer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "daemon/messages/reply.h"
#include "daemon/serve/serve.h"
#include "exec/exec.h"
#include "platform/files.h"
#include "store/store.h"

namespace norvane::daemon::frontend {
class Connection;
}

namespace norvane::front {

using daemon::messages::Envelope;

inline constexpr std::array<std::string_view, 5> PASSED_VARIABLES = {
    "NORVANE_SERVER", "NORVANE_USER", "NORVANE_PASSWORD", "NORVANE_CURRENT_PASSWORD", "NORVANE_NEW_PASSWORD"};

inline constexpr std::string_view kGaveUp = "Gave up after asking several times.";
inline constexpr std::string_view kUnreadableReply =
    "The background service's answer couldn't be read; run 'norvane daemon stop', then try again.";
inline constexpr std::string_view kFolderNotText =
    "The folder you're in has a name that isn't valid text, so the background service can't be told where you "
    "are; run the command from a folder above it.";
inline constexpr std::string_view kServiceRunning =
    "The background service is running, so --no-daemon can't be used; run 'norvane daemon stop' first, or leave out "
    "--no-daemon.";
inline constexpr std::string_view kNotInWorkspace =
    "{} isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one.";
inline constexpr std::string_view kStillStopping =
    "The background service is finishing a transfer, and will stop when it's done.";

// ---------------------------------------------------------------- entry and roads

// What the process runs; the result is its exit code.
int main(const std::vector<std::string>& args);

// Runs a parsed command line by its road and prints the answer; returns the exit code.
using daemon::serve::LockSlot;
int run(bool json, const cli::Cli& cli, const std::vector<std::string>& args, LockSlot& slot);

// ---------------------------------------------------------------- the ask loop

using Env = exec::Env;

// How a front asks the user and tells them things; the terminal's, or a test's.
class Console {
 public:
  virtual ~Console() = default;
  virtual bool interactive() = 0;
  // A line read after the prompt, trimmed; nothing when reading failed.
  virtual std::optional<std::string> line(std::string_view prompt) = 0;
  // A secret read without echo; nothing when reading failed or it is empty.
  virtual std::optional<std::string> secret(std::string_view prompt) = 0;
  // Text for standard error.
  virtual void notice(std::string_view text) = 0;
};

// The process's own terminal.
Console& terminal();

// Runs one command line (the arguments without the program name) with its variables.
using Runner = std::function<Envelope(const std::vector<std::string>& args, const Env& env)>;

// Runs the command, asking for missing passwords, a project's name or trust in a certificate, at most
// four runs of the command in all.
Envelope ask_loop(std::vector<std::string> args, Env env, const Runner& runner, Console& console);

// The five passed variables that are set and valid UTF-8.
Env passed_variables();

// ---------------------------------------------------------------- helpers

// The arguments after the program name without every argument that is exactly "--no-daemon", up to
// the end of options ("--"); after it a word "--no-daemon" names a file or a project and stays.
std::vector<std::string> command_arguments(const std::vector<std::string>& args);

// Takes a password typed on the command line out of the arguments and into NORVANE_NEW_PASSWORD,
// warning on the console.
void take_password(std::vector<std::string>& args, Env& env, Console& console);

// The context the executor runs with, over the client store of the settings folder.
std::expected<std::shared_ptr<exec::ClientState>, store::StoreError> load_serve_context(
    const std::filesystem::path& settings_folder);

// The running executable, or the system's error text.
std::expected<std::filesystem::path, std::string> own_executable();

// Sends one command request on the connection; every failure becomes an envelope.
Envelope send_command(const std::vector<std::string>& args, const daemon::frontend::Connection& connection,
                      const Env& env);

// The current folder as text; empty when it can't be read.
std::string current_folder();

// ---------------------------------------------------------------- output

// Prints the answer (one JSON line, or text for people) and returns its code.
int print_answer(const Envelope& answer, bool json, const cli::Command* command);

// In text mode, a `status` answer's file list as the user types the paths from the current folder;
// `project` is the -p choice the answer was made for.
void rewrite_status_files(Envelope& answer, const std::filesystem::path& settings_folder, std::string_view cwd,
                          const std::optional<std::string>& project);

// ---------------------------------------------------------------- the service's own verbs

Envelope daemon_ensure(const cli::DaemonAction::Ensure& verb, const std::filesystem::path& settings_folder);
Envelope daemon_status(const cli::DaemonAction::Status& verb, const std::filesystem::path& settings_folder);
Envelope daemon_stop(const std::filesystem::path& settings_folder);

// --no-daemon: the command in this process while holding the single-instance lock; in a large workspace
// (`large_workspace`) with the allocator's pools in huge pages.
Envelope run_here(std::vector<std::string> args, const std::filesystem::path& settings_folder, Console& console,
                  bool large_workspace);

}  // namespace norvane::front
