#pragma once
// Starting a process detached from the caller: a session of its own, standard streams on the null
// device, and the environment it is given.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvane::platform {

// The command-line program's file name on this system (the program name with the system's executable
// suffix, none here), as the desktop program looks for it beside itself and the installer places it.
inline constexpr std::string_view kCliFileName = "norvane";

// The path of the running executable.
std::expected<std::filesystem::path, std::error_code> own_executable();

// The calling process's environment as NAME=VALUE entries.
std::vector<std::string> current_environment();

// Puts /dev/null on whichever of standard input, output and error the process was started without, so
// that no file or socket it opens later takes their number and receives what is printed.
void hold_standard_streams();

// Starts `executable` with `arguments` (after its name) and exactly `environment`, in a new session,
// with standard input, output and error on /dev/null; a bare name (no '/') is looked up in the absolute
// folders of this process's PATH (ENOENT when none holds it). Nothing waits for it: its exit status is
// collected in the background so that it leaves no zombie.
std::expected<pid_t, std::error_code> spawn_detached(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::vector<std::string>& environment);

}  // namespace norvane::platform
