#include "shell/capability.h"

#include <algorithm>
#include <iterator>

namespace norvane::desktop::shell {

namespace {

// The capability "norvane-desktop" of the window "main". Everything not listed is refused, among them
// opening an address, confirmation and question dialogs, creating windows, and moving, resizing, showing,
// hiding or focusing the window or changing its settings.
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kAllowed[] = {
    // window: its state
    "shell:window.innerSize", "shell:window.outerSize", "shell:window.innerPosition", "shell:window.outerPosition",
    "shell:window.scaleFactor", "shell:window.title", "shell:window.theme", "shell:window.isMaximized",
    "shell:window.isMinimized", "shell:window.isFullscreen", "shell:window.isFocused", "shell:window.isVisible",
    "shell:window.isDecorated", "shell:window.isResizable", "shell:window.isMaximizable", "shell:window.isMinimizable",
    "shell:window.isClosable",
    // window: what the page's controls and drag region do
    "shell:window.minimize", "shell:window.toggleMaximize", "shell:window.close", "shell:window.startDragging",
    "shell:window.dragRegionDoubleClick",
    // web view
    "shell:webview.toggleDevtools",
    // application
    "shell:app.name", "shell:app.version", "shell:app.identifier", "shell:app.shellVersion",
    // paths
    "shell:path.resolveDirectory",
    // dialogs
    "shell:dialog.message", "shell:dialog.open", "shell:dialog.save",
    // opener: revealing only
    "shell:opener.revealItemInDir",
    // clipboard: text
    "shell:clipboard.writeText"};

}  // namespace

bool capability_allows(std::string_view window, std::string_view operation) {
  if (window != kMainWindow) return false;
  return std::find(std::begin(kAllowed), std::end(kAllowed), operation) != std::end(kAllowed);
}

std::string refusal_text(std::string_view window, std::string_view operation) {
  return "the shell operation " + std::string(operation) + " is not allowed for the window " + std::string(window);
}

}  // namespace norvane::desktop::shell
