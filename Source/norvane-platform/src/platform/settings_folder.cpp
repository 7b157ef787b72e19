/*
 * Chooses per-user folders from the environment, falling back to the home folder. The settings
 * folder is also created or tightened before it is returned, while the data folder is only named.
 */
#include "platform/settings_folder.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/system.h"

namespace norvane::platform {

std::expected<std::filesystem::path, SettingsFolderError> settings_folder() {
  std::filesystem::path folder;
  if (const char* explicit_dir = std::getenv("NORVANE_CONFIG_DIR")) {
    if (*explicit_dir == '\0') return std::unexpected(SettingsFolderError{});
    // Used as given, without the Norvane/client-1 ending added to the per-user base.
    folder = explicit_dir;
  } else {
    std::filesystem::path base;
    // A relative value counts as unset: with `conf` here and the home /home/u, the base is
    // /home/u/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
      base = xdg;
    } else {
      auto home = user_home();
      if (!home) return std::unexpected(SettingsFolderError{});
      base = *home / ".config";
    }
    folder = base / "Norvane" / "client-1";
  }
  // Made owner-only, or tightened to that when it was there already: its files hold tokens and keys.
  if (auto ec = ensure_private_folder(folder)) return std::unexpected(SettingsFolderError{folder, ec});
  return folder;
}

std::optional<std::filesystem::path> local_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace norvane::platform
