#pragma once
// Descriptors, reading files that other programs may write, rename or delete meanwhile, owner-only
// folders, and the retry of file operations that another program holds "in use".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvane::platform {

// An open file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives up ownership.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens a file for reading without locking it against other programs.
std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path);

// What a path's last segment may be when a file is opened by its path.
enum class LastSegment { may_be_link, not_link };

// The whole content of a file; std::errc::no_such_file_or_directory when it does not exist. With
// LastSegment::not_link a link in the last segment fails (std::errc::too_many_symbolic_link_levels).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            LastSegment last = LastSegment::may_be_link);

// Reads an open file to its end, or `limit` + 1 bytes at most (so a caller sees that it is longer).
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd, std::uint64_t limit);

// Whether `path` is a regular file that this user owns and that has no other name (is_own_regular_file),
// looked at without following a link in its last segment; ENOENT when nothing is there.
std::expected<bool, std::error_code> is_own_regular_file_at(const std::filesystem::path& path);

// Removes a file (a link itself, never its target); a missing file is no error.
std::error_code remove_file(const std::filesystem::path& path);

// Creates the file new for writing with `mode` (less the umask); fails when anything, a link
// included, has the name already.
std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, mode_t mode = 0600);

// Writes every byte, repeating interrupted and short writes.
std::error_code write_all(int fd, std::string_view bytes);
inline std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Flushes the file's content to disk.
std::error_code sync_file(int fd);

// Flushes everything written to the file system that holds `fd`, by anyone, to disk; fails when writing
// back anything written there since `fd` was opened failed. One such flush costs about what one file's
// does, so it stands in for the flushes of many files written together.
std::error_code sync_file_system(int fd);

// Flushes a folder's entries (a rename, a new or removed name) to disk.
std::error_code sync_folder(const std::filesystem::path& folder);

// Called with the folder after each successful sync_folder, so that a test can see when a rename was made
// durable. An empty function (the default) removes it.
void set_folder_sync_observer(std::function<void(const std::filesystem::path&)> observer);

// Creates the folder and its missing parents, each new one owner-only (0700). Existing parents are
// used as they are; a link in the folder's own place is refused (std::errc::too_many_symbolic_link_levels).
std::error_code create_private_folders(const std::filesystem::path& folder);

// create_private_folders, then checks the folder: owned by this user, with no access for others (an own
// folder with more rights is tightened). A folder of another user or something else in its place fails
// with EPERM.
std::error_code ensure_private_folder(const std::filesystem::path& folder);

// Exactly `length` bytes from `offset`; a file that ends earlier is an error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_range(const std::filesystem::path& path,
                                                                     std::uint64_t offset, std::uint64_t length);

// Whether an error means another program holds the file (Windows' sharing and lock
// violations). Linux has no such error, so this is always false.
bool is_in_use_error(const std::error_code& error);

// How a file operation is repeated while the file is in use.
struct InUseRetry {
  int attempts = 10;
  std::chrono::milliseconds first_wait{20};
  std::chrono::milliseconds longest_wait{200};
  std::function<bool(const std::error_code&)> in_use = is_in_use_error;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { sleep_for(d); };

  static void sleep_for(std::chrono::milliseconds d);
};

// Runs `operation` (giving std::expected<T, std::error_code>) and repeats it while it fails
// with an in-use error, up to the attempts, doubling the wait each time up to the longest.
// Gives the last result unchanged.
template <typename Operation>
auto retry_while_in_use(Operation&& operation, const InUseRetry& retry = {}) -> std::invoke_result_t<Operation&> {
  auto wait = retry.first_wait;
  for (int attempt = 1;; ++attempt) {
    auto result = operation();
    if (result.has_value() || attempt >= retry.attempts || !retry.in_use(result.error())) return result;
    retry.sleep(wait);
    wait = std::min(wait * 2, retry.longest_wait);
  }
}

}  // namespace norvane::platform
