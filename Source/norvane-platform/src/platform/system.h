#pragma once
// What the system says about this process, its user and its machine.

#include <filesystem>
#include <optional>
#include <string>

namespace norvane::platform {

// This process's id, and whether a process of that id runs (one of another user counts).
int process_id();
bool process_runs(int pid);

// The user's home folder: HOME when set, else the user database's; none when neither gives one.
std::optional<std::filesystem::path> user_home();

// The machine's host name; empty when the system gives none.
std::string host_name();

}  // namespace norvane::platform
