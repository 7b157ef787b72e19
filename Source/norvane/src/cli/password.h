#pragma once
// A new password typed as a word of `adduser` or `password` is taken out of the command line, so it
// travels in NORVANE_NEW_PASSWORD instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::cli {

inline constexpr std::string_view kPasswordWordWarning =
    "Warning: a password typed on the command line can be seen by other users of this computer and stays in your "
    "shell history; leave it out to be asked for it without echo, or set NORVANE_NEW_PASSWORD.";

struct PasswordArgument {
  std::vector<std::string> args;        // the arguments without the password word
  std::optional<std::string> password;  // the word taken out
  std::optional<std::string> warning;   // to print on standard error when a password was taken out
};

// `args` are the command's arguments without the program name.
PasswordArgument take_password_argument(const std::vector<std::string>& args);

}  // namespace norvane::cli
