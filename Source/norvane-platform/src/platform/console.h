#pragma once
// The terminal a front end talks to: whether standard input is one, reading a secret without echo,
// and writing answers without dying on a closed pipe.

#include <optional>
#include <string>
#include <string_view>

namespace norvane::platform {

// Whether standard input is an interactive terminal.
bool stdin_is_terminal();

// Writes the prompt to standard error, then reads one line from the terminal with echo off (restored
// afterwards, also when the read fails). The line break is not part of the answer; nothing when no
// terminal can be read. A signal that ends the process meanwhile (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// restores the terminal first and then ends it as that signal would; SIGTSTP restores it while the
// process is stopped, and on resuming echo goes off again and the prompt shows once more.
std::optional<std::string> read_secret(std::string_view prompt);

// A write to a closed pipe fails with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace norvane::platform
