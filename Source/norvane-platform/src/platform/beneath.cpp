/*
 * Resolves '/'-separated paths from an open root folder, one descriptor leading to the next, so
 * that neither ".." nor a link takes an open out of the root. open_beneath and open_folder_beneath
 * first turn away malformed paths by their text and then leave the walk to open_resolved.
 * move_beneath splits both paths, opens the two parent folders this way and renames between their
 * descriptors. The root descriptor is only borrowed; a descriptor returned belongs to the caller.
 */
#include "platform/beneath.h"

#include "platform/folders.h"
#include "platform/last_error.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace norvane::platform {
namespace {

bool has_bad_segment(std::string_view relative) {
  // The system reads a path only up to a NUL byte: "..\0" would be taken for "..".
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  // The <= catches a trailing slash: for "a/" start becomes 2, equal to the size, and the empty
  // segment there is refused. For "a/b" the last step sets start to 4, past the size of 3, and the
  // loop ends.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// openat2 with the kernel's own beneath rule; on kernels without it (ENOSYS), one segment at a time.
std::expected<UniqueFd, std::error_code> open_resolved(int root, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN means that a rename or mount raced with the kernel's lookup; the same call can
    // succeed when repeated.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return std::unexpected(last_error());
    break;
  }
  UniqueFd parent;
  int at = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = relative.find('/', start);
    std::string segment = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool last = end == std::string::npos;
    // O_NOFOLLOW guards only the last segment of a path, so every folder on the way is opened by
    // its single name. Opened in one go, the path could pass through a link in the middle.
    int segment_flags = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = ::openat(at, segment.c_str(), segment_flags, mode);
    if (fd < 0) return std::unexpected(last_error());
    UniqueFd opened(fd);
    if (last) return opened;
    // The assignment closes the previous folder, no longer needed once its child is open. The root
    // is never held in parent, so it isn't closed.
    parent = std::move(opened);
    at = parent.get();
    start = end + 1;
  }
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_root(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

bool same_folder(int a, int b) {
  struct ::stat sa {
  }, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  // Inode numbers repeat across file systems, so the device has to match as well.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::expected<UniqueFd, std::error_code> open_beneath(int root, std::string_view relative, int flags, mode_t mode) {
  if (has_bad_segment(relative)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return open_resolved(root, std::string(relative), flags, mode);
}

std::expected<UniqueFd, std::error_code> open_folder_beneath(int root, std::string_view relative, bool create,
                                                             std::vector<std::string>* created) {
  if (relative.empty()) {
    // A new descriptor and not root itself, since the caller closes what it gets. split_parent
    // yields this empty path for top-level entries.
    int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
  }
  if (has_bad_segment(relative)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto opened = open_resolved(root, std::string(relative), O_RDONLY | O_DIRECTORY, 0);
  if (opened || opened.error() != std::errc::no_such_file_or_directory || !create) return opened;
  // Create what is missing one segment at a time, each step opened beneath the one before.
  UniqueFd current;
  int at = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = relative.find('/', start);
    std::string segment(relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // EEXIST is accepted because the segment may have been there before or been made by another
    // process just now; the open below then settles whether it is a folder and not a link.
    if (::mkdirat(at, segment.c_str(), 0777) == 0) {
      // start - 1 cuts before the slash: for "a/b/c", making "a" records "", making "b" (start 2)
      // records "a", and making "c" (start 4) records "a/b".
      if (created) created->emplace_back(relative.substr(0, start == 0 ? 0 : start - 1));
    } else if (errno != EEXIST) {
      return std::unexpected(last_error());
    }
    int fd = ::openat(at, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    current = UniqueFd(fd);
    at = current.get();
    if (end == std::string_view::npos) return current;
    start = end + 1;
  }
}

std::error_code move_beneath(int root, std::string_view from, std::string_view to) {
  auto [from_folder, from_name] = split_parent(from);
  auto [to_folder, to_name] = split_parent(to);
  // The source comes first and is never created: when its folder is missing, the call ends before
  // any target folder is made.
  auto source = open_folder_beneath(root, from_folder, false);
  if (!source) return source.error();
  auto target = open_folder_beneath(root, to_folder, true);
  if (!target) return target.error();
  return rename_between(source->get(), from_name, target->get(), to_name);
}

std::pair<std::string_view, std::string_view> split_parent(std::string_view relative) {
  std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

std::error_code set_read_only(int fd, bool read_only) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  // st_mode also carries the file type, so only the permission bits are kept. Mode 0664 made
  // read-only becomes 0444, and made writable again 0644: the group's write bit doesn't come back.
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = read_only ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  // fchmod fails for a file that belongs to another user, even when the mode would stay the same,
  // so it is called only for a real change.
  if (wanted == mode) return {};
  if (::fchmod(fd, wanted) != 0) return last_error();
  return {};
}

}  // namespace norvane::platform
