// What tests of the shell and of the program look at: the main window's web view, and the page driven
// from the test the way its own script would.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace norvane::desktop::shell::testing {

// The longest the waits below wait by default: a web process that died or hangs ends the test's wait
// instead of holding it until the test's time is up.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Main thread: the web view of the main window, or none.
WebKitWebView* main_view(const AppHandle& app);

// Main thread: runs the main loop until `done` holds, looking at least every 20 ms (a condition may
// change without an event of the loop); false when it still did not hold after `limit`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Main thread: runs an async function body in the page's own script world and gives its result as text;
// "error: ..." when it failed, or when the page gave no answer within `limit`.
std::string page_eval(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit = kWaitLimit);
// Main thread: a call made the way the page's adapter makes it, as {"ok", "value", "error"} text.
std::string page_call(WebKitWebView* view, std::string_view command, std::string_view args_json);
// Main thread: waits until the view's current load has finished; false when it did not within `limit`.
bool wait_loaded(WebKitWebView* view, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace norvane::desktop::shell::testing
