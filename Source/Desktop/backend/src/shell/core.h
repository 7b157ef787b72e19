// The shell's own state behind AppHandle: the GTK application, the window with its web view, the page
// table, and the queue through which other threads hand work to the main thread. Internal to the shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/page.h"
#include "shell/shell.h"

namespace norvane::desktop::shell {

// The main window and what the shell keeps of it.
struct WindowState {
  WindowState() = default;
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;
  ~WindowState() {
    if (drag) g_object_unref(drag);
  }

  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* edges[8] = {};  // the resize edges over the view's border
  int last_width = 0;        // the size last announced as resized
  int last_height = 0;
  // A file drag over the view: the drag it is (held), its paths once known, and whether a drop waits
  // for them. Files that come for another drag, such as one that left before its files came, are not
  // taken.
  GdkDragContext* drag = nullptr;
  std::optional<std::vector<std::string>> drag_paths;
  bool drag_entered = false;
  bool drop_waiting = false;
  int drag_x = 0;
  int drag_y = 0;
  guint leave_source = 0;
};

struct AppHandle::Core {
  explicit Core(AppConfig c);

  AppConfig config;
  PageTable pages;
  StateStore state;
  GtkApplication* application = nullptr;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<WindowState> main;  // while the window exists
  bool setup_done = false;
  RunResult result;

  // The address of the app's entry page, and the origin every page address must be under.
  std::string entry_uri() const;
  static bool is_app_address(std::string_view uri);

  // Runs the work on the main thread after every work posted before it. Dropped once the loop has ended.
  void post(std::function<void()> work);
  void end();  // the event loop is over: nothing more is run

  // Main thread: sends the event to the page through the relay.
  void deliver_event(std::string_view event, const json::Value& payload);

 private:
  static gboolean drain(gpointer self);
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool ended_ = false;
  guint source_ = 0;
};

// The page's call as the relay hands it over, answered through the held message reply.
struct Reply::Target {
  std::weak_ptr<AppHandle::Core> core;
  WebKitScriptMessageReply* reply = nullptr;  // owned; released on the main thread
  JSCContext* context = nullptr;              // owned, the same
  std::atomic<bool> answered{false};
  ~Target();
  void answer(bool ok, json::Value value, std::string error);
};

// Main thread: the web view of the window, wired to the page origin, the relay and the security rules.
WebKitWebView* create_view(const std::shared_ptr<AppHandle::Core>& core, WindowState& window,
                           const WindowSettings& settings);
// Main thread: the shell's own operation, answered through the reply (a name with the shell prefix).
void run_shell_operation(const std::shared_ptr<AppHandle::Core>& core, WindowState& window,
                         const std::string& operation, const json::Value& args, Reply reply);
// Main thread: the resize edges over the view, shown while the window is neither maximised nor full screen.
void add_resize_edges(WindowState& window, GtkOverlay* overlay);
void update_resize_edges(WindowState& window);
// Main thread: file drags over the view become drop events for the page; the view never sees them.
void watch_file_drops(const std::shared_ptr<AppHandle::Core>& core, WindowState& window);

// The opener: the system's default program for an https address; the file manager for items.
std::expected<void, std::string> open_https(std::string_view address);
std::expected<void, std::string> reveal_items(const std::vector<std::filesystem::path>& items);

}  // namespace norvane::desktop::shell
