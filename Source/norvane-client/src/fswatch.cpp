/*
 * Turns file system notifications into per-workspace calls listing the changed paths relative to
 * the root, with '/' between components. deliver_changes() matches each event against the
 * registered entries, through both the canonical and the registered form of the root. A handler
 * gets std::nullopt instead of a list when the event can't be expressed as exact paths.
 */
#include "fswatch.h"

#include "names.h"
#include "scan/scan.h"

namespace norvane::daemon::fswatch {
namespace {

namespace fs = std::filesystem;

// The components of `path` after those of `root`, or none when it is not under the root.
std::optional<std::vector<std::string>> below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Comparing whole components keeps /w/ab from counting as below /w/a, which a plain string
  // prefix would allow.
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(p->string());
  }
  return rest;
}

bool root_change_is_lost(const Event& event) {
  return (event.kind == Kind::Modify && event.modify == ModifyKind::Name) || event.kind == Kind::Remove ||
         event.kind == Kind::Other || event.kind == Kind::Any;
}

}  // namespace

bool is_internal_name(std::string_view name) {
  // Exactly the names the scan leaves out: any other name is a workspace file whose change matters.
  return scan::is_own_temp_name(name);
}

void deliver_changes(WatchRegistry& registry, const Notification& notification) {
  std::vector<WatchEntry> entries;
  {
    // Handlers run on a copy, after the mutex is released, so a slow handler doesn't hold up the
    // registry.
    std::lock_guard lock(registry.mutex);
    entries = registry.entries;
  }
  const auto* event = std::get_if<Event>(&notification);
  for (const auto& entry : entries) {
    const Handler& handler = *entry.handler;
    if (!event) {
      handler(std::nullopt);
      continue;
    }
    std::vector<const fs::path*> kept;
    for (const auto& path : event->paths)
      if (below(path, entry.canonical) || below(path, entry.root)) kept.push_back(&path);
    // An event that names no paths at all passes this filter, so a rescan without paths reaches
    // every entry.
    if (!event->paths.empty() && kept.empty()) continue;
    if (event->rescan) {
      handler(std::nullopt);
      continue;
    }
    if (event->kind == Kind::Access) continue;
    bool all_canonical = true;
    for (const auto* path : kept)
      if (!below(*path, entry.canonical)) all_canonical = false;
    // One base serves the whole event: the canonical root only if every kept path lies below it.
    const fs::path& base = all_canonical ? entry.canonical : entry.root;
    std::vector<std::vector<std::string>> selected;
    for (const auto* path : kept)
      if (auto rest = below(*path, base)) selected.push_back(std::move(*rest));
    std::vector<std::string> touched;
    bool lost = false;
    for (const auto& rest : selected) {
      if (event->kind == Kind::Modify && (event->modify == ModifyKind::Any || event->modify == ModifyKind::Metadata)) {
        fs::path full = base;
        for (const auto& part : rest) full /= part;
        std::error_code ec;
        // Directories are skipped for these kinds of change. symlink_status doesn't follow links,
        // so a link to a directory is still reported, as is a path that no longer exists.
        if (fs::is_directory(fs::symlink_status(full, ec))) continue;
      }
      if (rest.empty()) {
        // An empty remainder means the event is about the root itself: removing or renaming it
        // loses track of the contents, while creating it, for instance, is ignored.
        if (root_change_is_lost(*event)) {
          lost = true;
          break;
        }
        continue;
      }
      std::string joined;
      for (const auto& part : rest) {
        if (!joined.empty()) joined += '/';
        joined += part;
      }
      // One name that isn't UTF-8 discards the paths gathered so far, and the handler gets
      // std::nullopt for the whole event.
      if (!protocol::names::is_valid_utf8(joined)) {
        lost = true;
        break;
      }
      for (auto& c : joined) {
        if (c == '\\') c = '/';
      }
      const std::size_t slash = joined.rfind('/');
      if (is_internal_name(slash == std::string::npos ? joined : std::string_view(joined).substr(slash + 1))) continue;
      touched.push_back(std::move(joined));
    }
    if (lost) {
      handler(std::nullopt);
    } else if (!touched.empty()) {
      handler(touched);
    }
  }
}

}  // namespace norvane::daemon::fswatch
