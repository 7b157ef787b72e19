// The settings folder, its settings files and the error every settings operation reports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// The platform's replace.h brings its files.h (descriptors, folders), which this folder's own
// files.h would hide if named directly.
#include "platform/replace.h"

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
// The text upper-cased by the full Unicode mapping ("ß" becomes "SS").
std::string upper_case(std::string_view text);

// The settings folder: NORVANE_CONFIG_DIR when set (empty means none), else the per-user
// configuration folder + Norvane/client-1. Created owner-only (0700) when missing; an existing one of
// this user is tightened to that, one of another user refused.
std::expected<fs::path, StoreError> config_dir();

// Opens the file for writing, creating it with `mode`; fails when the file (or a link) already exists.
std::expected<platform::UniqueFd, std::error_code> open_for_write_preset(const fs::path& path, mode_t mode = 0600);

// The file mode (owner-only unless asked) and the in-use retry of an atomic write.
using WriteOptions = platform::ReplaceOptions;

// Writes the bytes to a temporary file beside the target, flushes it and renames it over the target;
// the target holds its old or its new content, never a mixture. Errors name the target (or the parent
// folder when that cannot be created). Temporary files of the target that finished processes left a
// while ago are removed after a successful write.
std::expected<void, StoreError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                      const WriteOptions& options = {});

}  // namespace norvane::store
