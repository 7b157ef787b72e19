/*
 * Fills in the main window's settings afresh on each call; the product name is a string_view, so
 * the title gets its own copy, and fields not named keep their defaults.
 */
#include "lib/config.h"

namespace norvane::desktop::config {

shell::WindowSettings main_window() {
  return shell::WindowSettings{.label = "main",
                               .title = std::string(kProductName),
                               .width = 1280,
                               .height = 800,
                               .min_width = 940,
                               .min_height = 600,
                               .background = {20, 20, 20, 255},
                               .entry = "index.html"};
}

}  // namespace norvane::desktop::config
