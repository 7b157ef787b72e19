/*
 * Wraps the system's calls for listing, looking at, opening, creating, renaming and removing files
 * and folders. Most functions work from an open folder's descriptor, so a folder renamed meanwhile
 * is still the one worked on; a few take a whole path. Plain integer descriptors are borrowed from
 * the caller and not closed here, while newly opened ones are handed back in a UniqueFd. What the
 * system refuses comes back as an error code, and every stat result becomes an EntryInfo through
 * the same conversion.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>

#include "platform/beneath.h"
#include "platform/last_error.h"
#include "platform/look_many.h"

namespace norvane::platform {
namespace {

EntryInfo info_of(const struct ::stat& st) {
  return entry_info(st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Checks the open descriptor, not a path, so the file checked is the very one that will be read. A
// folder, pipe or device gives invalid_argument.
std::expected<UniqueFd, std::error_code> regular_only(UniqueFd fd) {
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Reads of a regular file never wait; clear the flag anyway so the reader sees ordinary reads.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Room for `more` elements beyond the size, growing by at least half so that many buffers of a huge
// folder still cost few moves.
template <class Vector>
void grow_for(Vector& v, std::size_t more) {
  // With size and capacity both 100 and 10 more needed, this reserves max(110, 150) = 150;
  // reserving exactly 110 would move all elements again at the next buffer.
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 2));
}

}  // namespace

// A socket, pipe or device matches no branch and keeps the kind EntryInfo starts with.
EntryInfo entry_info(unsigned mode, std::int64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds) {
  EntryInfo info;
  if (S_ISREG(mode)) {
    info.kind = EntryKind::File;
  } else if (S_ISDIR(mode)) {
    info.kind = EntryKind::Folder;
  } else if (S_ISLNK(mode)) {
    info.kind = EntryKind::Link;
  }
  // A negative size becomes 0, since the cast would turn it into a huge number.
  info.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  info.mtime_ns = time_ns(mtime_seconds, mtime_nanoseconds);
  // This is the owner's write bit, not whether this process may write: 0644 gives true, 0444
  // false.
  info.writable = (mode & S_IWUSR) != 0;
  return info;
}

// Clamps to the range's ends instead of overflowing: 9223372037 seconds is already too many
// nanoseconds and gives the maximum, while -1 second and 500000000 nanoseconds give -500000000.
std::int64_t time_ns(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &scaled)) return seconds < 0 ? kMin : kMax;
  std::int64_t total = 0;
  if (__builtin_add_overflow(scaled, nanoseconds, &total)) return kMax;
  return total;
}

std::string error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(int folder, bool look) {
  // The read position belongs to the open descriptor, so without the rewind a second listing would
  // start where the last one ended. For the same reason two listings must not share a descriptor
  // at once.
  if (::lseek(folder, 0, SEEK_SET) < 0) return std::unexpected(last_error());
  std::vector<FolderEntry> entries;
  std::vector<std::size_t> unknown;  // entries whose kind the listing didn't give
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(folder, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    // Room for the whole buffer's entries at once: a folder of a hundred files is then one allocation.
    std::size_t listed = 0;
    // Records vary in length, so they are counted by stepping from one d_reclen to the next.
    for (ssize_t at = 0; at < got; at += reinterpret_cast<const dirent64*>(buffer + at)->d_reclen) ++listed;
    grow_for(entries, listed);
    if (look) grow_for(unknown, listed);
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      // Skips only "." and ".."; names such as ".git" or "..." are kept.
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      FolderEntry& out = entries.emplace_back();
      out.name = name;
      if (!look) continue;
      // For folders and links the kind is all that gets filled in; size, time and writable stay at
      // their defaults. Everything else, including a type the file system doesn't tell, is looked
      // at below.
      if (entry->d_type == DT_DIR) {
        out.info.kind = EntryKind::Folder;
      } else if (entry->d_type == DT_LNK) {
        out.info.kind = EntryKind::Link;
      } else {
        // Keeps an index, because a later buffer may move the entries.
        unknown.push_back(entries.size() - 1);
      }
    }
  }
  if (unknown.empty()) return entries;
  std::vector<const char*> names;
  names.reserve(unknown.size());
  // These pointers lead into the entries' own strings, so the entries must not be moved or resized
  // until the look is done.
  for (std::size_t i : unknown) names.push_back(entries[i].name.c_str());
  std::vector<std::expected<EntryInfo, std::error_code>> infos;
  look_at_names(folder, names, infos);
  // An entry gone before it was looked at is left out. One refused for want of permission is not gone:
  // the folder can be listed but not searched, so none of its entries can be looked at, and the
  // folder counts as unreadable.
  std::vector<bool> gone(entries.size(), false);
  for (std::size_t k = 0; k < unknown.size(); ++k) {
    if (infos[k]) {
      entries[unknown[k]].info = *infos[k];
    } else if (infos[k].error() == std::errc::permission_denied ||
               infos[k].error() == std::errc::operation_not_permitted) {
      return std::unexpected(infos[k].error());
    } else {
      gone[unknown[k]] = true;
    }
  }
  // Closes the gaps in place and keeps the order: with entry 1 of 0 to 3 gone, 2 moves to 1, 3
  // moves to 2, and the size becomes 3.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  return entries;
}

// Fails if the name is a link, even one leading to a folder.
std::expected<UniqueFd, std::error_code> open_subfolder(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<EntryInfo, std::error_code> look_beneath(int root, std::string_view relative) {
  struct ::stat st {};
  // An empty path means the root itself, which has no parent to look it up in.
  if (relative.empty()) {
    if (::fstat(root, &st) != 0) return std::unexpected(last_error());
    return info_of(st);
  }
  auto [parent_path, name] = split_parent(relative);
  auto parent = open_folder_beneath(root, parent_path, false);
  if (!parent) return std::unexpected(parent.error());
  // A NUL byte ends the name the system reads: "..\0" would look at the folder above.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A link as the last name is described as a link, not as what it leads to.
  if (::fstatat(parent->get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  return info_of(st);
}

// Follows links, so the result is never of kind Link, and a link leading nowhere is an error.
std::expected<EntryInfo, std::error_code> look_at(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

std::expected<UniqueFd, std::error_code> open_regular_beneath(int root, std::string_view relative) {
  // Without O_NONBLOCK, opening a pipe nobody writes to would wait here before regular_only could
  // refuse it.
  auto fd = open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  return regular_only(std::move(*fd));
}

// Empties a file that already exists, but fails on a link. The process's umask narrows the 0666.
std::expected<UniqueFd, std::error_code> create_file_at(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// Fails if the target name exists, unlike rename_at, which replaces an existing file.
std::error_code rename_between(int from_folder, std::string_view from, int to_folder, std::string_view to) {
  if (::renameat2(from_folder, std::string(from).c_str(), to_folder, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  return {};
}

std::error_code rename_at(int folder, std::string_view from, std::string_view to) {
  if (::renameat(folder, std::string(from).c_str(), folder, std::string(to).c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file_at(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code remove_empty_folder_at(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

// Removes depth first, as a folder must be empty to go. The first error ends it, leaving what was
// already removed gone. A link is removed itself, and what it leads to stays. One descriptor stays
// open per level of depth.
std::error_code remove_tree_at(int folder, const std::string& name) {
  struct ::stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) {
    auto sub = open_subfolder(folder, name);
    if (!sub) return sub.error();
    auto entries = list_folder(sub->get(), false);
    if (!entries) return entries.error();
    for (const auto& entry : *entries) {
      if (auto error = remove_tree_at(sub->get(), entry.name)) return error;
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0) return last_error();
  return {};
}

std::expected<UniqueFd, std::error_code> open_regular(const std::string& path) {
  // O_NOFOLLOW covers only the last name; links earlier in the path are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return regular_only(UniqueFd(fd));
}

}  // namespace norvane::platform
