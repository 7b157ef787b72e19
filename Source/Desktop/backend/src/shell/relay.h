// The script the shell places in its own script world of the app's top frame: it carries the page's calls
// to the shell and the answers and events back, through the page window's messages.
#pragma once

#include <string_view>

namespace norvane::desktop::shell {

// The script world that holds the relay and the message handler; the page's own scripts never run in it.
inline constexpr const char* kRelayWorld = "norvane-shell";
// The message handler's name in that world.
inline constexpr const char* kHandlerName = "norvane";

std::string_view relay_script();

}  // namespace norvane::desktop::shell
