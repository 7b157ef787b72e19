#include "shell/testing.h"

#include "shell/core.h"

namespace norvane::desktop::shell::testing {

WebKitWebView* main_view(const AppHandle& app) {
  const auto& core = app.core();
  return core->main ? core->main->view : nullptr;
}

}  // namespace norvane::desktop::shell::testing
