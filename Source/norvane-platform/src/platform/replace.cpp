#include "platform/replace.h"

#include "platform/last_error.h"
#include "platform/system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

namespace norvane::platform {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temp_counter{0};

std::string temp_prefix(const fs::path& target) {
  return "." + target.filename().native() + ".";
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id in a temporary name of the target (".name.<pid>-<n>.tmp"), or none.
std::optional<int> temp_owner(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(kSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1))) {
    return std::nullopt;
  }
  int pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc{} || end != name.data() + dash) return std::nullopt;
  return pid;
}

enum class TempLock { held, taken, unsupported };

// Tries the exclusive lock every writer holds on its temporary file until it is renamed or removed.
TempLock try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TempLock::taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? TempLock::held : TempLock::unsupported;
  }
}

// A new temporary file of the target, locked for as long as it is open. A cleaner sees the lock free
// between the creation and the lock: when it removed the file then, the next name is taken.
std::expected<std::pair<fs::path, UniqueFd>, std::error_code> create_locked_temp(const fs::path& target, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    fs::path temp = next_temp_path(target);
    auto file = create_new_file(temp, mode);
    if (!file) return std::unexpected(file.error());
    int locked;
    do {
      locked = ::flock(file->get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    // Without locks (some network file systems) the cleaners go by age alone.
    if (locked != 0) return std::pair{std::move(temp), std::move(*file)};
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return std::unexpected(last_error());
    if (info.st_nlink > 0) return std::pair{std::move(temp), std::move(*file)};
    if (attempt == 2) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

}  // namespace

InUseRetry replace_retry() {
  InUseRetry retry;
  retry.first_wait = std::chrono::milliseconds{5};
  return retry;
}

fs::path next_temp_path(const fs::path& target) {
  const std::uint64_t number = temp_counter.fetch_add(1);
  return target.parent_path() /
         (temp_prefix(target) + std::to_string(process_id()) + "-" + std::to_string(number) + ".tmp");
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to, const InUseRetry& retry) {
  auto renamed = retry_while_in_use(
      [&]() -> std::expected<void, std::error_code> {
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        return std::unexpected(last_error());
      },
      retry);
  return renamed ? std::error_code{} : renamed.error();
}

std::expected<void, PathError> replace_file(const fs::path& target, std::string_view bytes,
                                            const ReplaceOptions& options) {
  const fs::path parent = target.parent_path();
  if (auto ec = create_private_folders(parent)) return std::unexpected(PathError{parent, ec});

  auto created = create_locked_temp(target, options.mode);
  if (!created) return std::unexpected(PathError{target, created.error()});
  auto& [temp, file] = *created;
  // The process's umask may have taken bits off the mode asked for (a profile kept 0644 would come
  // back 0600); the file gets the mode itself. A file system that keeps no modes leaves it as made.
  if (struct stat made{}; ::fstat(file.get(), &made) == 0 && (made.st_mode & 07777) != options.mode)
    (void)::fchmod(file.get(), options.mode);
  std::error_code ec = write_all(file.get(), bytes);
  if (!ec) ec = sync_file(file.get());
  if (!ec) ec = rename_replacing(temp, target, options.retry);
  file = UniqueFd();
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(PathError{target, ec});
  }
  // Some file systems refuse to flush a folder; nothing is lost then but the early flush.
  (void)sync_folder(parent);
  return {};
}

int remove_stale_temps(const fs::path& target, std::chrono::seconds age) {
  const fs::path parent = target.parent_path();
  const std::string prefix = temp_prefix(target);
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto owner = temp_owner(it->path().filename().native(), prefix);
    if (!owner || *owner == process_id()) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto changed = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    const bool old = now - changed >= age;
    const int raw = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) continue;
    const UniqueFd file(raw);
    // A free lock means no writer has the file, whatever machine or container it ran in: it goes
    // unless its process, by that id, still runs here and may not have locked it yet. Where files
    // take no locks, another machine's or container's process ids are not ours: only what has lain
    // untouched for a while counts as left behind.
    const TempLock lock = try_lock(file.get());
    if (lock == TempLock::held) continue;
    if (lock == TempLock::taken ? !old && process_runs(*owner) : !old || process_runs(*owner)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<bool, PathError> create_file_whole(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path parent = target.parent_path();
  if (auto ec = create_private_folders(parent)) return std::unexpected(PathError{parent, ec});
  auto created = create_locked_temp(target, mode);
  if (!created) return std::unexpected(PathError{target, created.error()});
  auto& [temp, file] = *created;
  std::error_code ec = write_all(file.get(), bytes);
  if (!ec) ec = sync_file(file.get());
  bool taken = false;
  if (!ec && ::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) {
      taken = true;
    } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      // File systems without hard links still offer a rename that never replaces.
      if (errno == EEXIST) {
        taken = true;
      } else {
        ec = last_error();
      }
    }
  }
  ::unlink(temp.c_str());
  file = UniqueFd();  // the lock goes only with the name
  if (ec) return std::unexpected(PathError{target, ec});
  (void)sync_folder(parent);
  return !taken;
}

}  // namespace norvane::platform
