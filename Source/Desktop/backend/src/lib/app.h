// The desktop program's start-up: the single instance, the setup step, the main window, the command-line
// program's location, and what a second start does.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace norvane::desktop::app {

// The program's entry: builds the application and runs its event loop; gives the process's exit code
// (0 when the last window has closed or another instance took over; 101 when the start-up failed, after
// writing "the window starts: ERROR" to standard error).
int run();
// The application as `run` builds it: identity, page, setup step and backend commands.
shell::AppConfig app_config();

// The setup step, once, in the first instance: the settings folder, the command-line program, the main window.
std::expected<void, std::string> setup(shell::AppHandle& app);

// The command-line program: its file beside this program when it exists (platform::kCliFileName), else
// NORVANE_BIN (as given, even empty), else the bare name "norvane", which starting it looks up on PATH.
std::filesystem::path find_cli();
// As find_cli, with this program's own path given.
std::filesystem::path find_cli(const std::filesystem::path& own_executable);

// Another start handed over: the main window is un-minimised, shown and focused; its arguments are ignored.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The web view's data folder: the local application-data folder joined with the identifier.
std::filesystem::path web_data_folder();

}  // namespace norvane::desktop::app
