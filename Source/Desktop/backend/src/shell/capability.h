// Which of the shell's own operations the page may call: one capability, granted to the main window only.
#pragma once

#include <string>
#include <string_view>

namespace norvane::desktop::shell {

// Names of the shell's own operations begin with this; every other call is a backend command.
inline constexpr std::string_view kShellPrefix = "shell:";

// Whether the window may call the operation (a name with the prefix).
bool capability_allows(std::string_view window, std::string_view operation);

// The refusal of an operation outside the capability; it names the operation.
std::string refusal_text(std::string_view window, std::string_view operation);

}  // namespace norvane::desktop::shell
