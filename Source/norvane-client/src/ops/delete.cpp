#include "ops/delete.h"

#include <algorithm>

#include <fmt/format.h>

namespace norvane::ops::delete_ {

namespace {

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The keys of `map` that lie below the folder `path`.
template <class Map, class F>
void each_below(const Map& map, const std::string& path, F&& f) {
  std::string prefix = path + "/";
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) f(it->first);
}

}  // namespace

std::expected<Targets, std::string> classify(const std::vector<std::string>& named, const local_db::ServerFiles& server,
                                             const scan::LocalFiles& local, const local_db::Changelist& changelist) {
  Targets t;
  auto sources = changelist.moved_paths();
  for (const auto& path : named) {
    if (auto m = sources.find(path); m != sources.end()) {
      t.files.push_back(path);
      t.move_targets.emplace_back(m->second);
      continue;
    }
    if (server.contains(path)) {
      t.files.push_back(path);
      continue;
    }
    std::vector<std::string> below;
    each_below(server, path, [&](const std::string& p) {
      if (!sources.contains(p)) below.push_back(p);
    });
    if (!below.empty()) {
      t.server_folders.push_back(path);
      t.files.insert(t.files.end(), below.begin(), below.end());
      continue;
    }
    if (auto m = changelist.moves.find(path); m != changelist.moves.end()) {
      t.files.push_back(m->second.from);
      t.move_targets.push_back(path);
      continue;
    }
    if (local.contains(path)) {
      return std::unexpected(fmt::format(
          "{} was never submitted, so there's nothing to delete on the server; delete it as you would any other file.",
          path));
    }
    bool local_folder = false;
    each_below(local, path, [&](const std::string&) { local_folder = true; });
    if (local_folder) {
      t.local_folders.push_back(path);
      continue;
    }
    return std::unexpected(fmt::format("There's no {} in this project, on the server or on disk.", path));
  }
  for (auto* v : {&t.files, &t.server_folders, &t.local_folders, &t.move_targets}) sort_unique(*v);
  return t;
}

}  // namespace norvane::ops::delete_
