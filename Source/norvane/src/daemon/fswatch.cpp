/*
 * Shares one system folder watcher among many registrations. Registering a folder first takes a
 * counted system watch and then adds an entry with its callback to the registry; unregistering
 * goes the other way round. Events from the watcher enter through dispatch, which translates them
 * and passes them to the registry's entries. The watch counts and the registry have separate
 * mutexes, and no function here holds both at once.
 */
#include "daemon/fswatch.h"

#include <atomic>
#include <map>
#include <mutex>

namespace norvane::daemon::fswatch {
namespace {

namespace fs = std::filesystem;

// The mutex guards the watcher and the counts. The atomic pointer lets settled look at the watcher
// without taking it; the watcher is created on first use and not replaced afterwards, so a pointer
// once read stays good.
struct WatcherState {
  std::mutex m;
  std::unique_ptr<platform::FolderWatcher> watcher;
  std::map<fs::path, std::uint64_t> watched;                  // folder -> registrations using it
  std::atomic<const platform::FolderWatcher*> made{nullptr};  // `watcher`, once there is one
};

WatcherState& watcher_state() {
  static auto* s = new WatcherState;  // lives as long as the process, like the watcher's thread
  return *s;
}

// Ids come from a counter and are not reused, so two registrations of the same folder remain
// distinct and can be removed separately.
struct Registrations {
  WatchRegistry registry;
  std::uint64_t next_id = 0;  // under registry.mutex
};

Registrations& registrations() {
  static auto* r = new Registrations;
  return *r;
}

// Folder paths compare component by component.
fs::path folder_key(const fs::path& folder) {
  return folder.lexically_normal();
}

// Call with s.m held. The normalized path is the key, so /a/./b and /a/b share one system watch
// with a count of 2. A folder already watched keeps its first recursive setting; the one caller
// passes true.
std::expected<void, std::string> watch_path(WatcherState& s, const fs::path& folder, bool recursive) {
  const fs::path key = folder_key(folder);
  if (auto it = s.watched.find(key); it != s.watched.end()) {
    ++it->second;
    return {};
  }
  if (!s.watcher) {
    auto made = platform::FolderWatcher::create(&dispatch);
    if (!made) return std::unexpected(made.error().text());
    s.watcher = std::move(*made);
    s.made = s.watcher.get();
  }
  auto watched = s.watcher->watch(key, recursive);
  if (!watched) {
    // A failed watch may have covered part of the tree, so it is undone. No count has been stored
    // yet, and a later registration starts afresh.
    s.watcher->unwatch(key);
    return std::unexpected(watched.error().text());
  }
  s.watched.emplace(key, 1);
  return {};
}

// Call with s.m held. With two registrations the first release lowers the count to 1 and keeps the
// system watch; the second reaches 0 and drops it. An unknown folder is ignored.
void release_path(WatcherState& s, const fs::path& folder) {
  auto it = s.watched.find(folder_key(folder));
  if (it == s.watched.end()) return;
  if (--it->second > 0) return;
  s.watched.erase(it);
  if (s.watcher) s.watcher->unwatch(folder_key(folder));
}

// There is no default label, so compilers can warn when a new kind is not handled; Other leaves
// the switch and shares the final return.
Kind kind_of(platform::FolderChange::Kind k) {
  using K = platform::FolderChange::Kind;
  switch (k) {
    case K::Any:
      return Kind::Any;
    case K::Access:
      return Kind::Access;
    case K::Create:
      return Kind::Create;
    case K::Modify:
      return Kind::Modify;
    case K::Remove:
      return Kind::Remove;
    case K::Other:
      break;
  }
  return Kind::Other;
}

ModifyKind modify_of(platform::FolderChange::Modify m) {
  using M = platform::FolderChange::Modify;
  switch (m) {
    case M::Any:
      return ModifyKind::Any;
    case M::Data:
      return ModifyKind::Data;
    case M::Metadata:
      return ModifyKind::Metadata;
    case M::Name:
      return ModifyKind::Name;
    case M::Other:
      break;
  }
  return ModifyKind::Other;
}

}  // namespace

// On failure nothing is added to the registry. The returned handle carries the folder as given,
// which unregister needs to find the watch count, and the id that identifies the entry.
std::expected<RegistrationHandle, std::string> register_folder(const fs::path& folder,
                                                               std::shared_ptr<const Callback> callback) {
  {
    auto& s = watcher_state();
    std::lock_guard lock(s.m);
    auto watched = watch_path(s, folder, true);
    if (!watched) return std::unexpected(std::move(watched.error()));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  // A folder that cannot be resolved, for instance because it has just vanished, is still
  // registered under the path it was given.
  if (ec) canonical = folder;
  auto& r = registrations();
  std::lock_guard lock(r.registry.mutex);
  const std::uint64_t id = r.next_id++;
  r.registry.entries.push_back({folder.string(), folder, std::move(callback), canonical, id});
  return RegistrationHandle{folder, id};
}

// The entry goes before the system watch, so events arriving in between no longer find this
// registration. Entries are matched by id, which leaves other registrations of the same folder in
// place.
void unregister(const RegistrationHandle& handle) {
  {
    auto& r = registrations();
    std::lock_guard lock(r.registry.mutex);
    std::erase_if(r.registry.entries, [&](const WatchEntry& e) { return e.id == handle.id; });
  }
  auto& s = watcher_state();
  std::lock_guard lock(s.m);
  release_path(s, handle.root);
}

// With no watcher created yet there is nothing to wait for, so the answer is true.
bool settled() {
  const platform::FolderWatcher* watcher = watcher_state().made;
  return watcher == nullptr || watcher->settled();
}

// The watcher calls this for each event. It does not take the watcher state's mutex, which
// register_folder holds while it sets up a watch. An event that is not a change is delivered as a
// WatchError without details.
void dispatch(const platform::FolderEvent& event) {
  if (const auto* change = std::get_if<platform::FolderChange>(&event)) {
    deliver_changes(registrations().registry,
                    Event{kind_of(change->kind), modify_of(change->modify), change->paths, change->rescan});
  } else {
    deliver_changes(registrations().registry, WatchError{});
  }
}

std::size_t registration_count() {
  auto& r = registrations();
  std::lock_guard lock(r.registry.mutex);
  return r.registry.entries.size();
}

// Can be lower than registration_count, since registrations of one folder share a watch.
std::size_t system_watch_count() {
  auto& s = watcher_state();
  std::lock_guard lock(s.m);
  return s.watcher ? s.watcher->watch_count() : 0;
}

}  // namespace norvane::daemon::fswatch
