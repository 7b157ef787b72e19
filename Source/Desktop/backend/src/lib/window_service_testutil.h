// Tests that run the real window and page in this process, with the background service the bridge
// starts: the environment and service starter they share, and the program's configuration around the
// test's own steps.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_testutil.h"
#include "lib/app.h"
#include "shell/testing.h"

namespace norvane::desktop::testing {

// Puts the sandbox's environment (with `extra`) into this process and points NORVANE_BIN at a script
// that starts `cli` until `stop_file` exists, so no service starts once the test is over. Gives the
// environment.
inline std::vector<std::string> use_service_starter(const Sandbox& sandbox, const std::filesystem::path& cli,
                                                    const std::filesystem::path& stop_file,
                                                    const std::vector<std::string>& extra = {}) {
  const std::filesystem::path starter = sandbox.root() / "norvane-starter";
  std::ofstream(starter) << "#!/bin/sh\n[ -e '" << stop_file.string() << "' ] && exit 3\nexec '" << cli.string()
                         << "' \"$@\"\n";
  ::chmod(starter.c_str(), 0755);
  std::vector<std::string> env = sandbox.environment(extra);
  for (const std::string& entry : env) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::setenv("NORVANE_BIN", starter.c_str(), 1);
  return env;
}

// The program's configuration with an identifier and web data folder of this test's own; once the
// main view has loaded, `steps` run on it and the window closes.
inline shell::AppConfig window_test_config(const Sandbox& sandbox, std::string_view suffix,
                                           std::function<void(WebKitWebView*)> steps) {
  shell::AppConfig config = app::app_config();
  config.identifier += suffix;
  config.data_dir = sandbox.root() / "webview";
  auto inner = config.setup;
  config.setup = [inner, steps = std::move(steps)](shell::AppHandle& app) -> std::expected<void, std::string> {
    auto done = inner(app);
    if (!done) return done;
    WebKitWebView* view = shell::testing::main_view(app);
    shell::testing::wait_loaded(view);
    steps(view);
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    return {};
  };
  return config;
}

}  // namespace norvane::desktop::testing
