#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "random.h"
#include "replace.h"

namespace norvane::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code check_private(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::system_category()};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {EPERM, std::system_category()};
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) return last_error();
  return {};
}

}  // namespace

std::error_code ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {ENOENT, std::system_category()};
  const std::filesystem::path parent = folder.parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    if (parent != folder && !parent.empty() && ::lstat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return last_error();
      if (auto error = ensure_private_folder(parent)) return error;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  return check_private(folder);
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return std::unexpected(last_error());
  UniqueFd fd(raw);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::error_code replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto replaced = replace_file(path, bytes, ReplaceOptions{.mode = mode});
  return replaced ? std::error_code() : replaced.error().code;
}

}  // namespace norvane::platform
