#pragma once
// Where Norvane keeps its settings: one rule shared by every program of the system.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace norvane::platform {

// Why there is no settings folder: none can be named (`code` empty), or the named one could not be made.
struct SettingsFolderError {
  std::filesystem::path path;
  std::error_code code;
};

// The sentence for a system that names no settings folder.
inline constexpr std::string_view kNoSettingsFolderText =
    "This system has no folder for Norvane's settings; set NORVANE_CONFIG_DIR to one.";

// The settings folder: NORVANE_CONFIG_DIR when set (set but empty names none, with no fall-back), else
// the per-user configuration folder (XDG_CONFIG_HOME when absolute, else ~/.config) + Norvane/client-1.
// The folder and its missing parents are created owner-only.
std::expected<std::filesystem::path, SettingsFolderError> settings_folder();

// The per-user folder for local application data: XDG_DATA_HOME when absolute, else ~/.local/share;
// none when there is no home folder. Not created.
std::optional<std::filesystem::path> local_data_folder();

}  // namespace norvane::platform
