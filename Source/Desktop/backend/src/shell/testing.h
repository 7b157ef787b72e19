// What tests of the shell and of the program look at: the main window's web view, and the page driven
// from the test the way its own script would.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace norvane::desktop::shell::testing {

// Main thread: the web view of the main window, or none.
WebKitWebView* main_view(const AppHandle& app);

// Main thread: runs the main loop until `done` holds.
template <class F>
void spin_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Main thread: runs an async function body in the page's own script world and gives its result as text.
std::string page_eval(WebKitWebView* view, const std::string& body);
// Main thread: a call made the way the page's adapter makes it, as {"ok", "value", "error"} text.
std::string page_call(WebKitWebView* view, std::string_view command, std::string_view args_json);
// Main thread: waits until the view's current load has finished.
void wait_loaded(WebKitWebView* view);

}  // namespace norvane::desktop::shell::testing
