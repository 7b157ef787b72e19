// The service's one file watcher: each open workspace registers its folder with a callback; every
// registered folder is watched recursively (once, however many registrations use it), and each change
// reaches the registrations it concerns, filtered, as project paths or as "rescan everything".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/folder_watch.h"
// The client library's change filter (its own fswatch.h, not this file).
#include <fswatch.h>

namespace norvane::daemon::fswatch {

// None: anything under the root may have changed (Rescan); else the changed project paths.
using ChangeReport = std::optional<std::vector<std::string>>;
using Callback = Handler;

struct RegistrationHandle {
  std::filesystem::path root;
  std::uint64_t id = 0;
};

// Watches the folder (recursively) and adds the registration; the watcher's error text on failure.
std::expected<RegistrationHandle, std::string> register_folder(const std::filesystem::path& folder,
                                                               std::shared_ptr<const Callback> callback);
void unregister(const RegistrationHandle& handle);

// Whether every change the system has reported has reached the registrations (no watcher yet: true).
bool settled();

// The watcher's event handler; runs on the watcher's thread.
void dispatch(const platform::FolderEvent& event);

// For tests: how many registrations there are and how many system watches are in use.
std::size_t registration_count();
std::size_t system_watch_count();

}  // namespace norvane::daemon::fswatch
