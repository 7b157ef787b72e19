// The command-line program where the editor plug-ins look for it: which `norvane` they would find first
// and whether its version suits this program, and installing this program's own copy into the user's
// programs folder (~/.local/bin) with that folder put on PATH through one marked block in ~/.profile.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "json.h"

namespace norvane::desktop::engine {

struct CliFound {
  std::string path;
  std::optional<std::string> version;
  static constexpr std::string_view json_name = "CliFound";
  static constexpr auto json_fields() {
    return std::tuple{json::required("path", &CliFound::path), json::optional("version", &CliFound::version)};
  }
  bool operator==(const CliFound&) const = default;
};

struct CliStatus {
  std::optional<CliFound> found;
  bool compatible = false;
  std::string install_dir;
  std::optional<std::string> shadowed_by;
  static constexpr std::string_view json_name = "CliStatus";
  static constexpr auto json_fields() {
    return std::tuple{json::required("found", &CliStatus::found), json::required("compatible", &CliStatus::compatible),
                      json::required("installDir", &CliStatus::install_dir),
                      json::optional("shadowedBy", &CliStatus::shadowed_by)};
  }
  bool operator==(const CliStatus&) const = default;
};

// A variable's value, none when it is not set or not valid Unicode.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
EnvReader process_environment();

// The system name this build passes to the folder rules.
inline constexpr std::string_view kCliSystem = "linux";
// A version probe is stopped after this long.
inline constexpr std::chrono::milliseconds kProbeLimit{10000};
// A probed program that writes more than this to a stream is no version answer: it is stopped then.
inline constexpr std::size_t kProbeMaxOutput = std::size_t{1} << 20;
// The lines the PATH step appends to ~/.profile, once; they hold no text from outside.
inline constexpr std::string_view kProfileBlockBegin = "# >>> norvane command line >>>";
inline constexpr std::string_view kProfileBlock =
    "# >>> norvane command line >>>\n"
    "# Puts the folder of the norvane command line (~/.local/bin) on PATH.\n"
    "case \":$PATH:\" in\n"
    "  *\":$HOME/.local/bin:\"*) ;;\n"
    "  *) PATH=\"$HOME/.local/bin:$PATH\"; export PATH ;;\n"
    "esac\n"
    "# <<< norvane command line <<<\n";

// What the commands read of the system; the commands pass the process's own, tests their own.
struct CliContext {
  std::filesystem::path program_dir;  // the folder of this program's executable
  EnvReader env;
  std::chrono::milliseconds probe_limit = kProbeLimit;
};
CliContext process_cli_context();

// The folders searched in order: the system's fixed ones, ~/.local/bin, then PATH's entries. Only
// absolute folders are kept, so an empty or relative PATH entry never names the current folder.
std::vector<std::filesystem::path> cli_search_dirs(std::string_view system, const std::filesystem::path& home,
                                                   const EnvReader& env);
std::filesystem::path cli_install_dir(std::string_view system, const std::filesystem::path& home, const EnvReader& env);
// This program's own copy beside its executable, when that is a regular file.
std::optional<std::filesystem::path> own_cli_copy(const std::filesystem::path& program_dir);
// Both resolve (links followed) to the same canonical path.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// The same folder, component by component (a trailing separator does not matter).
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);

std::optional<std::string> parse_version_output(std::string_view output);
// Runs `program --version` by its full path, within `limit`; none when it cannot run or says no version.
std::optional<std::string> probe_cli_version(const std::filesystem::path& program,
                                             std::chrono::milliseconds limit = kProbeLimit);

using VersionProbe = std::function<std::optional<std::string>(const std::filesystem::path&)>;
CliStatus locate_cli(const std::vector<std::filesystem::path>& search_dirs, const std::filesystem::path& install_dir,
                     const std::optional<std::filesystem::path>& own_copy, std::string_view own_version,
                     const VersionProbe& probe);

// Copies the program into the folder under a staging name, then renames it over the program's name.
std::expected<std::filesystem::path, std::error_code> install_cli_copy(const std::filesystem::path& own_copy,
                                                                       const std::filesystem::path& install_dir);
// Appends kProfileBlock to the profile unless `install_dir` is on PATH or the block is there already.
std::expected<void, std::string> ensure_on_path(const std::filesystem::path& install_dir,
                                                const std::filesystem::path& profile, const EnvReader& env);

CliStatus cli_status(const CliContext& context);
std::expected<CliStatus, std::string> cli_install(const CliContext& context);

}  // namespace norvane::desktop::engine
