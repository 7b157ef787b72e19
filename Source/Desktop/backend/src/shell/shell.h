// The window and web-view shell under the desktop program: one GTK application (single instance on the
// session bus), its frameless main window with the web view, the page's files served from the
// `norvane://app/` origin, and the two roads between page and backend: calls, each answered exactly once,
// and events pushed to the page in the order they are emitted.
//
// Threads: the shell and every GTK call run on the main thread. `Reply` and `AppHandle::emit` may be used
// from any thread; they hand their work to the main thread, which sends it to the page in the order given.
#pragma once

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "json.h"
#include "shell/page.h"

namespace norvane::desktop::shell {

// The rejection a call gets when its reply is dropped without an answer (a failure in the command itself),
// so that no promise of the page stays pending.
inline constexpr std::string_view kNoAnswerText = "the command ended without an answer";
// The rejection a call gets in place of an answer holding a text that is not UTF-8, which the page
// cannot receive.
inline constexpr std::string_view kNotUtf8Text = "the answer holds a text that is not UTF-8";

// The one answer of one page call: a JSON value, or a plain failure text. Move-only; the first answer
// counts and later ones are ignored; a reply destroyed unanswered rejects with kNoAnswerText.
class Reply {
 public:
  struct Target;
  explicit Reply(std::shared_ptr<Target> target);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Resolves the page's promise with the value.
  void resolve(json::Value value);
  // Rejects the page's promise with the text as it is (a plain string).
  void reject(std::string text);
  // Whether this reply still owes its answer.
  bool pending() const;

 private:
  std::shared_ptr<Target> target_;
};

// One call of a backend command by the page.
struct Call {
  std::string command;  // compared exactly, case-sensitive
  json::Value args;     // the page's argument object (an empty object when it sent none)
  std::string window;   // the calling window's label, "main"
};

// The backend's entry for calls: the shell hands it every call that is not one of its own operations,
// on the main thread. It answers through `reply` (at once, or later from any thread after moving the
// reply away) and returns true; false means not handled, and the shell rejects with "Command NAME not found".
using CommandDispatcher = std::function<bool(Call call, Reply& reply)>;

// Shared objects registered once by type, from which commands take what they declare (the bridge).
class StateStore {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  // The object registered under T, or none.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> values_;
};

// The main window's settings.
struct WindowSettings {
  std::string label = "main";
  std::string title = "Norvane";
  int width = 1280;  // inner size, logical pixels
  int height = 800;
  int min_width = 940;
  int min_height = 600;
  // Red, green, blue, alpha of the window's and the web view's background.
  unsigned char background[4] = {20, 20, 20, 255};
  std::string entry = "index.html";
};

// What commands receive as the application: the event emitter, the system opener and the state store.
// Copyable; all of it may be used from any thread.
class AppHandle {
 public:
  // Sends the event to every listener of the page, after every event emitted before it. Ignored when the
  // application has ended or no page is loaded.
  void emit(std::string_view event, json::Value payload) const;
  // Opens an https address with the user's default program (never through a shell). Refused for any other
  // kind of address. The error is one sentence.
  std::expected<void, std::string> open_url(std::string_view address) const;
  // Shows the items in the file manager, selected where it can.
  std::expected<void, std::string> reveal(const std::vector<std::filesystem::path>& items) const;
  StateStore& state() const;
  // The folder of the program's own files (its executable's folder).
  std::filesystem::path resource_dir() const;

  // Main thread only. Creates the window with these settings, loading the entry page; the error is the
  // shell's text.
  std::expected<void, std::string> create_window(const WindowSettings& settings) const;
  // Main thread only: the window of that label is un-minimised, shown, given the keyboard focus. Each
  // answers false when there is no such window or the step failed.
  bool unminimize(std::string_view label) const;
  bool show(std::string_view label) const;
  bool focus(std::string_view label) const;

  struct Core;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

// The application's configuration and hooks, fixed before it runs.
struct AppConfig {
  std::string identifier;  // the single-instance key on the session bus
  std::string name;
  std::string version;
  // The web view's data folder (local storage and the like); kept from one start to the next.
  std::filesystem::path data_dir;
  // The page's files and the security policy its HTML answers carry.
  std::span<const PageFile> page_files;
  std::string content_security_policy;
  // Called once in the first instance, before the event loop runs; an error stops the start-up. It
  // registers what commands need in the state store and creates the window.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  CommandDispatcher dispatch;
  // Called in the running instance when another start hands over (its arguments and working folder).
  std::function<void(AppHandle&, const std::vector<std::string>&, const std::string&)> on_second_instance;
};

// What `run` ended with: the process's exit code and, for a failed start-up, the error text.
struct RunResult {
  int exit_code = 0;
  std::string error;  // set when the setup or the window failed
};

// Builds the application and runs its event loop until the last window has closed. A second start hands
// over to the running instance and returns 0 at once, without calling `setup`.
RunResult run(AppConfig config);

}  // namespace norvane::desktop::shell
