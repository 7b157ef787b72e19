// The filter between the file watcher and the open workspaces: each notification becomes, per
// watched root, the touched workspace paths, or a sign that the change could not be narrowed to
// paths. Access events, folder metadata changes and the system's own temporary files are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvane::daemon::fswatch {

using Handler = std::function<void(const std::optional<std::vector<std::string>>&)>;

struct WatchEntry {
  std::string root_text;
  std::filesystem::path root;
  std::shared_ptr<const Handler> handler;
  // The root as the file system resolves it (links followed); the root itself when it can't be.
  std::filesystem::path canonical = root;
  std::uint64_t id = 0;
};

struct WatchRegistry {
  std::mutex mutex;
  std::vector<WatchEntry> entries;
};

enum class Kind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct Event {
  Kind kind = Kind::Any;
  ModifyKind modify = ModifyKind::Any;
  std::vector<std::filesystem::path> paths;
  bool rescan = false;  // the watcher lost events
};
struct WatchError {};
using Notification = std::variant<WatchError, Event>;

// The system's own names, which the scan never reports: a partial download ("….norvane-part") or a name
// beginning with ".norvane-".
bool is_internal_name(std::string_view name);

// Calls each affected entry's handler at most once, never with the registry's lock held. A path counts
// for an entry when it lies under its canonical form or its root; it is reported relative to the
// canonical form when every such path lies under it, else relative to the root.
void deliver_changes(WatchRegistry& registry, const Notification& notification);

}  // namespace norvane::daemon::fswatch
