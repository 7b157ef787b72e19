#pragma once
// The recursive folder watcher (inotify): one watch per folder, added for folders created later too,
// reporting each change with its kind and absolute paths on a thread of its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace norvane::platform {

struct FolderChange {
  enum class Kind { Any, Access, Create, Modify, Remove, Other };
  enum class Modify { Any, Data, Metadata, Name, Other };
  Kind kind = Kind::Any;
  Modify modify = Modify::Any;
  std::vector<std::filesystem::path> paths;
  bool rescan = false;  // events were lost: look at everything
};

struct WatchFailure {
  std::string message;
  std::vector<std::filesystem::path> paths;
  // The message, then " about " and the paths when it names some.
  std::string text() const;
};

using FolderEvent = std::variant<WatchFailure, FolderChange>;

inline constexpr std::string_view kWatchLimitReached = "OS file watch limit reached.";

class FolderWatcher {
 public:
  using Handler = std::function<void(const FolderEvent&)>;
  // Starts the watcher's thread; the handler runs on it.
  static std::expected<std::unique_ptr<FolderWatcher>, WatchFailure> create(Handler handler);
  virtual ~FolderWatcher() = default;
  // Watches the folder (and, recursively, every folder beneath it, now and later). A folder already
  // watched succeeds at once.
  virtual std::expected<void, WatchFailure> watch(const std::filesystem::path& folder, bool recursive) = 0;
  // Stops watching the folder and the folders beneath it that no other watched folder holds.
  virtual void unwatch(const std::filesystem::path& folder) = 0;
  // How many system watches are in use.
  virtual std::size_t watch_count() const = 0;
  // Whether every change the system has queued so far has reached the handler, and every watched
  // folder is still there to be watched (one removed or moved away reports nothing made after it).
  virtual bool settled() const = 0;
};

}  // namespace norvane::platform
