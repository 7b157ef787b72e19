// The settings folder, its settings files and the error every settings operation reports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace norvane::store {

namespace fs = std::filesystem;

// File names inside the settings folder and the descriptions used in messages.
inline constexpr std::string_view kRegistryFileName = "workspaces.json";
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kTrustFileName = "trust.json";
inline constexpr std::string_view kDeviceFileName = "device.json";
inline constexpr std::string_view kCredentialsFileName = "credentials.json";
inline constexpr std::string_view kKeyFileName = "credkey";
inline constexpr std::string_view kWorkspacesFolderName = "workspaces";
inline constexpr std::string_view kStateDbFileName = "state.db";
inline constexpr std::string_view kDaemonFolderName = "daemon";

inline constexpr std::string_view kRegistryWhat = "the workspace list";
inline constexpr std::string_view kSettingsWhat = "the client settings";
inline constexpr std::string_view kTrustWhat = "the trust settings";
inline constexpr std::string_view kDeviceWhat = "the device file";
inline constexpr std::string_view kCredentialsWhat = "the remembered sign-ins";
inline constexpr std::string_view kStateDbWhat = "the workspace state";

// Highest format version every settings file of this build reads, and the one it writes.
inline constexpr std::uint64_t kFormatVersion = 1;

struct StoreError {
  enum class Kind { Io, Newer, Corrupt, NoConfigDir };

  Kind kind = Kind::Io;
  fs::path path{};            // Io, Newer, Corrupt: the file or folder
  std::string what{};         // Newer, Corrupt: the file's description
  std::string detail{};       // Io: the system's (or the database's) error text; Corrupt: the reader's fault
  std::uint64_t version = 0;  // Newer: the format version found

  static StoreError io(fs::path path, std::error_code ec);
  static StoreError io(fs::path path, std::string source);
  static StoreError newer(std::string_view what, fs::path path, std::uint64_t version);
  static StoreError corrupt(std::string_view what, fs::path path, std::string message);
  static StoreError no_config_dir();

  // The user's sentence, e.g. "The trust settings at /x/trust.json is damaged: expected `,` at line 2 column 3."
  std::string text() const;
};

// A path as UTF-8 text; bytes that are not UTF-8 show as U+FFFD.
std::string path_text(const fs::path& path);

// The text with its first character upper-cased by the Unicode mapping; the rest unchanged.
std::string upper_first(std::string_view text);

// The text without Unicode white space at either end.
std::string trim_space(std::string_view text);

// The text lower-cased by the Unicode mapping (context-sensitive, so a final sigma becomes "ς").
std::string lower_case(std::string_view text);

// Bytes from the system random source.
std::expected<std::string, std::error_code> random_bytes(std::size_t count);

// The settings folder: NORVANE_CONFIG_DIR when set (empty means none), else the per-user
// configuration folder + Norvane/client-1. Created (owner-only) when missing.
std::expected<fs::path, StoreError> config_dir();

// Creates the folder and its missing parents, each owner-only (0700).
std::error_code create_folders(const fs::path& folder);

// An open file descriptor that closes itself.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Writes every byte, repeating interrupted and short writes.
  std::error_code write_all(std::string_view bytes);
  // Flushes the file to disk.
  std::error_code sync();
  std::error_code close();

 private:
  int fd_ = -1;
};

// Opens the file for writing, creating it with `mode`; fails when the file already exists.
std::expected<File, std::error_code> open_for_write_preset(const fs::path& path, mode_t mode = 0600);

// How the atomic writer replaces its target. Tests swap these to reproduce a target that another
// program holds open; on this platform no rename error is temporary by default.
struct RenameHooks {
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
  std::function<bool(const std::error_code&)> is_temporary;
  std::function<void(std::chrono::milliseconds)> sleep;
};
RenameHooks default_rename_hooks();

// Renames `from` over `to`, retrying temporary failures 10 attempts in all with sleeps of
// 5, 10, 20, ... ms capped at 200 ms.
std::error_code rename_with_retry(const fs::path& from, const fs::path& to, const RenameHooks& hooks);

struct WriteOptions {
  mode_t mode = 0644;                  // given to open() for the temporary file, which becomes the target
  const RenameHooks* hooks = nullptr;  // null: the default hooks
};

// Writes the bytes to a temporary file beside the target, flushes it and renames it over the target;
// the target holds its old or its new content, never a mixture. Errors name the target (or the parent
// folder when that cannot be created).
std::expected<void, StoreError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                      const WriteOptions& options = {});

// The temporary name the next atomic write of `path` would use in this process (takes a number).
fs::path next_temp_path(const fs::path& path);

// Flushes a folder's entries (a rename, a new name) to disk; best effort.
void sync_folder(const fs::path& folder);

// The whole content of a file; `std::errc::no_such_file_or_directory` when it does not exist.
std::expected<std::string, std::error_code> read_whole_file(const fs::path& path);

}  // namespace norvane::store
