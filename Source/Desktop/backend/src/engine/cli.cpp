#include "engine/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/files.h"
#include "engine/projects.h"
#include "names.h"
#include "platform/capture.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/replace.h"
#include "version.h"

namespace norvane::desktop::engine {

namespace fs = std::filesystem;

namespace {

// The components a folder's path is compared by: repeated separators, a "." after the first component
// and a trailing separator drop out. ".." stays: above a link it names another folder than its text.
std::vector<fs::path> dir_components(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const fs::path& part : p) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

fs::path home_of(const EnvReader& env) {
  return fs::path(env("HOME").value_or(""));
}

}  // namespace

EnvReader process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !protocol::names::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

CliContext process_cli_context() {
  CliContext context;
  if (auto own = platform::own_executable()) context.program_dir = own->parent_path();
  context.env = process_environment();
  return context;
}

bool same_dir(const fs::path& a, const fs::path& b) {
  return dir_components(a) == dir_components(b);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::canonical(a, ec1), cb = fs::canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

std::vector<fs::path> cli_search_dirs(std::string_view system, const fs::path& home, const EnvReader& env) {
  std::vector<fs::path> dirs;
  if (system == "windows") {
    if (auto local = env("LOCALAPPDATA")) dirs.push_back(fs::path(*local) / "Programs" / "Norvane");
    if (auto programs = env("ProgramFiles")) dirs.push_back(fs::path(*programs) / "Norvane");
  } else if (system == "macos") {
    dirs.insert(dirs.end(), {"/usr/local/bin", "/opt/homebrew/bin"});
  } else {
    dirs.insert(dirs.end(), {"/usr/local/bin", "/usr/bin"});
  }
  dirs.push_back(home / ".local" / "bin");
  const char separator = system == "windows" ? ';' : ':';
  std::string_view path = "";
  const std::optional<std::string> path_value = env("PATH");
  if (path_value) path = *path_value;
  while (!path.empty()) {
    const std::size_t end = path.find(separator);
    const fs::path entry(std::string(path.substr(0, end)));
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (entry.empty()) continue;
    bool known = false;
    for (const fs::path& dir : dirs) known = known || same_dir(dir, entry);
    if (!known) dirs.push_back(entry);
  }
  // A relative folder would be looked up from wherever this program runs.
  std::erase_if(dirs, [](const fs::path& dir) { return !dir.is_absolute(); });
  return dirs;
}

fs::path cli_install_dir(std::string_view system, const fs::path& home, const EnvReader& env) {
  if (system == "windows") {
    if (auto local = env("LOCALAPPDATA")) return fs::path(*local) / "Programs" / "Norvane";
  }
  return home / ".local" / "bin";
}

std::optional<fs::path> own_cli_copy(const fs::path& program_dir) {
  if (program_dir.empty()) return std::nullopt;
  const fs::path copy = program_dir / platform::kCliFileName;
  std::error_code ec;
  if (!fs::is_regular_file(copy, ec)) return std::nullopt;
  return copy;
}

std::optional<std::string> parse_version_output(std::string_view output) {
  constexpr std::string_view name = "norvane ";
  for (std::string_view line : split_lines(output)) {
    line = protocol::version::trim_white_space(line);
    if (line.size() > name.size() && line.starts_with(name))
      return std::string(protocol::version::trim_white_space(line.substr(name.size())));
  }
  return std::nullopt;
}

std::optional<std::string> probe_cli_version(const fs::path& program, std::chrono::milliseconds limit) {
  std::expected<platform::CapturedRun, std::error_code> run;
  for (int attempt = 0; attempt <= 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run = platform::run_captured(program, {"--version"}, platform::current_environment(), limit, kProbeMaxOutput);
    if (run || run.error() != std::errc::text_file_busy) break;
  }
  if (!run || run->timed_out || run->overflowed) return std::nullopt;
  return parse_version_output(protocol::names::to_valid_utf8(run->out));
}

CliStatus locate_cli(const std::vector<fs::path>& search_dirs, const fs::path& install_dir,
                     const std::optional<fs::path>& own_copy, std::string_view own_version, const VersionProbe& probe) {
  CliStatus status;
  status.install_dir = display(install_dir);
  for (const fs::path& dir : search_dirs) {
    const fs::path candidate = dir / platform::kCliFileName;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (own_copy && same_file(candidate, *own_copy)) continue;

    std::optional<std::string> version = probe(candidate);
    const auto theirs = version ? protocol::version::parse(*version) : std::nullopt;
    const auto ours = protocol::version::parse(own_version);
    status.compatible = theirs && ours && protocol::version::compatible(*theirs, *ours);
    if (!status.compatible && !same_file(dir, install_dir) && !same_dir(dir, install_dir))
      status.shadowed_by = display(candidate);
    status.found = CliFound{display(candidate), std::move(version)};
    return status;
  }
  return status;
}

std::expected<fs::path, std::error_code> install_cli_copy(const fs::path& own_copy, const fs::path& install_dir) {
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return std::unexpected(ec);
  const std::string file_name(platform::kCliFileName);
  const fs::path staging = install_dir / ("." + file_name + ".norvane-" + std::to_string(::getpid()));
  const fs::path target = install_dir / file_name;
  // The staging name is this process's: two installs of this process at once (a second click while the
  // first still copies) would remove, or rename away, each other's half-written copy. One at a time.
  static std::mutex installing;
  const std::lock_guard one_at_a_time(installing);
  // What stands at the staging name is not the copy (a link, or a second name of another file): written
  // through, it would rewrite that other file. It is removed, and the copy made as a new file.
  if (auto removed = platform::remove_file(staging)) return std::unexpected(removed);
  fs::copy_file(own_copy, staging, fs::copy_options::none, ec);
  if (ec) {
    platform::remove_file(staging);
    return std::unexpected(ec);
  }
  // The copy keeps the program's permission bits; make sure its owner may run it.
  fs::permissions(staging, fs::perms::owner_exec | fs::perms::owner_read, fs::perm_options::add, ec);
  // On disk before it takes the program's name: a power cut after the rename must not leave an empty
  // program where a working one stood.
  auto written = platform::open_regular(staging.string());
  ec = written ? platform::sync_file(written->get()) : written.error();
  if (!ec) ec = platform::rename_replacing(staging, target, platform::replace_retry());
  if (ec) {
    platform::remove_file(staging);
    return std::unexpected(ec);
  }
  if (auto synced = platform::sync_folder(install_dir)) return std::unexpected(synced);
  return target;
}

std::expected<void, std::string> ensure_on_path(const fs::path& install_dir, const fs::path& profile,
                                                const EnvReader& env) {
  std::string_view path = "";
  const std::optional<std::string> path_value = env("PATH");
  if (path_value) path = *path_value;
  while (!path.empty()) {
    const std::size_t end = path.find(':');
    const fs::path entry(std::string(path.substr(0, end)));
    // An entry naming the folder through ".." over real folders counts too.
    if (entry.is_absolute() && (same_dir(entry, install_dir) || same_file(entry, install_dir))) return {};
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
  }
  // A profile kept as a link (a dotfiles folder) is written where the link points.
  fs::path target = profile;
  std::error_code ec;
  if (fs::is_symlink(profile, ec)) {
    target = fs::canonical(profile, ec);
    if (ec) return std::unexpected("Updating PATH failed: " + display(profile) + ": " + ec.message());
  } else if (const fs::path folder = fs::canonical(profile.parent_path(), ec); !ec) {
    // The home folder may itself be a link (/home/u naming /data/u): the file is replaced in the folder
    // it names, as the replace refuses a link in the folder's place.
    target = folder / profile.filename();
  }
  // Opened without waiting and read only when it is a regular file: a named pipe there would keep the
  // install waiting for a writer, and what is not a file of text is not ours to replace.
  std::string text;
  if (auto file = platform::open_regular(target.string())) {
    auto existing = platform::read_all(file->get(), std::numeric_limits<std::uint64_t>::max() - 1);
    if (!existing)
      return std::unexpected("Updating PATH failed: " + display(target) + ": " + existing.error().message());
    text.assign(existing->begin(), existing->end());
  } else if (file.error() == std::errc::invalid_argument) {
    return std::unexpected("Updating PATH failed: " + display(target) + " isn't a regular file.");
  } else if (file.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected("Updating PATH failed: " + display(target) + ": " + file.error().message());
  }
  if (text.find(kProfileBlockBegin) != std::string::npos) return {};
  mode_t mode = 0644;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kProfileBlock;
  auto written = platform::replace_file(target, text, platform::ReplaceOptions{.mode = mode});
  if (!written)
    return std::unexpected("Updating PATH failed: " + display(target) + ": " + written.error().code.message());
  return {};
}

CliStatus cli_status(const CliContext& context) {
  const fs::path home = home_of(context.env);
  const auto limit = context.probe_limit;
  return locate_cli(cli_search_dirs(kCliSystem, home, context.env), cli_install_dir(kCliSystem, home, context.env),
                    own_cli_copy(context.program_dir), protocol::version::kCurrentText,
                    [limit](const fs::path& program) { return probe_cli_version(program, limit); });
}

std::expected<CliStatus, std::string> cli_install(const CliContext& context) {
  const auto own = own_cli_copy(context.program_dir);
  if (!own) return std::unexpected("This build of Norvane doesn't carry the CLI.");
  const fs::path home = home_of(context.env);
  if (!home.is_absolute()) return std::unexpected("Couldn't install the CLI: the home folder (HOME) isn't known.");
  const fs::path install_dir = cli_install_dir(kCliSystem, home, context.env);
  if (auto installed = install_cli_copy(*own, install_dir); !installed)
    return std::unexpected("Couldn't install the CLI to " + display(install_dir) + ": " + installed.error().message());
  if (auto on_path = ensure_on_path(install_dir, home / ".profile", context.env); !on_path)
    return std::unexpected(on_path.error());
  return cli_status(context);
}

}  // namespace norvane::desktop::engine
