// What the shell's own tests look at: the main window's web view.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace norvane::desktop::shell::testing {

// Main thread: the web view of the main window, or none.
WebKitWebView* main_view(const AppHandle& app);

}  // namespace norvane::desktop::shell::testing
