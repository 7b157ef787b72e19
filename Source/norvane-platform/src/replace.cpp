/*
 * Puts a file in place whole, either over an existing one or only where none exists yet. Both ways
 * write and flush a temporary file beside the target and then give it the target's name, so a
 * reader of that name does not meet half-written content. The temporary's name carries the
 * writer's process id and a number from a counter shared by the process. The cleanup reads that id
 * back to tell abandoned temporaries from those whose writer may still be at work.
 */
#include "replace.h"

#include "system.h"

#include <fcntl.h>
#include <stdio.h>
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

// Atomic, so that threads replacing the same target at once get different temporary names.
std::atomic<std::uint64_t> temp_counter{0};

std::error_code last_error() {
  return {errno, std::system_category()};
}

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
  // The prefix is gone by now, so dashes in the target's own name do not matter. For target "a-b"
  // the name ".a-b.812-3.tmp" has become "812-3", which gives 812.
  if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1))) {
    return std::nullopt;
  }
  int pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // Digits alone are not enough: a number too large for an int is reported through ec and counts
  // as no owner.
  if (ec != std::errc{} || end != name.data() + dash) return std::nullopt;
  return pid;
}

}  // namespace

InUseRetry replace_retry() {
  InUseRetry retry;
  retry.first_wait = std::chrono::milliseconds{5};
  return retry;
}

// The temporary stays in the target's folder because a rename cannot cross file systems.
fs::path next_temp_path(const fs::path& target) {
  const std::uint64_t number = temp_counter.fetch_add(1);
  return target.parent_path() /
         (temp_prefix(target) + std::to_string(process_id()) + "-" + std::to_string(number) + ".tmp");
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to, const InUseRetry& retry) {
  auto renamed = retry_while_in_use(
      [&]() -> std::expected<void, std::error_code> {
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        // errno is taken at once, before another call can overwrite it.
        return std::unexpected(last_error());
      },
      retry);
  return renamed ? std::error_code{} : renamed.error();
}

std::expected<void, PathError> replace_file(const fs::path& target, std::string_view bytes,
                                            const ReplaceOptions& options) {
  const fs::path parent = target.parent_path();
  if (auto ec = create_private_folders(parent)) return std::unexpected(PathError{parent, ec});

  const fs::path temp = next_temp_path(target);
  auto file = create_new_file(temp, options.mode);
  if (!file) return std::unexpected(PathError{target, file.error()});
  // Each step runs only if the one before succeeded. The flush comes before the rename, since
  // otherwise a crash could leave the new name on content that never reached the disk.
  std::error_code ec = write_all(file->get(), bytes);
  if (!ec) ec = sync_file(file->get());
  if (!ec) ec = rename_replacing(temp, target, options.retry);
  *file = UniqueFd();
  // After a failed step the target has not been replaced, so only the temporary has to go. The
  // error names the target, the path the caller knows.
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
  // A bare file name has an empty parent, which means the current folder. If the folder cannot be
  // opened, ec ends the loop before its first round and the result is 0.
  for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto owner = temp_owner(it->path().filename().native(), prefix);
    // A writer of this process, or of one still running, may be about to rename its file.
    if (!owner || *owner == process_id() || process_runs(*owner)) continue;
    std::error_code entry_ec;
    // is_regular_file follows links, so a link to a regular file needs the second test to be
    // passed over.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto changed = fs::last_write_time(it->path(), entry_ec);
    // Another machine's or container's process ids are not ours: only what has lain untouched for a
    // while counts as left behind.
    if (entry_ec || now - changed < age) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Gives true when this call created the target and false when something already had the name,
// which is then left untouched.
std::expected<bool, PathError> create_file_whole(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path parent = target.parent_path();
  if (auto ec = create_private_folders(parent)) return std::unexpected(PathError{parent, ec});
  const fs::path temp = next_temp_path(target);
  auto file = create_new_file(temp, mode);
  if (!file) return std::unexpected(PathError{target, file.error()});
  std::error_code ec = write_all(file->get(), bytes);
  if (!ec) ec = sync_file(file->get());
  *file = UniqueFd();
  bool taken = false;
  // link fails with EEXIST instead of replacing, so of several writers racing for the name just
  // one wins. On success the file has two names until the temporary one is removed below; after
  // the fallback rename that removal finds nothing.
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
  if (ec) return std::unexpected(PathError{target, ec});
  (void)sync_folder(parent);
  return !taken;
}

}  // namespace norvane::platform
