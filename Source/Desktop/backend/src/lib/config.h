// The desktop program's fixed configuration: its identity, the page's security policy, the main window.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace norvane::desktop::config {

inline constexpr std::string_view kProductName = "Norvane";
inline constexpr std::string_view kVersion = "0.5.1";
inline constexpr std::string_view kIdentifier = "com.velstrom.norvane";

// The page's security policy. Scripts, fonts, frames and the rest come only from the app's origin; images
// also from data: and blob: addresses; styles from the origin and inline. The page's calls travel through
// the web view's own message channel, not the network, so no network connection is allowed at all.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'none'";

// The main window "main": 1280 by 800, at least 940 by 600, no system frame, background 20, 20, 20.
shell::WindowSettings main_window();

}  // namespace norvane::desktop::config
