// Add.
#include "ops/add.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "names.h"
#include "workspace/workspace.h"

namespace norvane::ops::add {

namespace {

// The first segment of a named path, itself included, that is a symbolic link on disk: the scan
// follows none, so nothing at or beneath it can be added.
std::optional<std::string> link_on_the_way(const std::filesystem::path& root, std::string_view path) {
  for (std::size_t end = 0; end != std::string_view::npos;) {
    end = path.find('/', end + 1);
    const std::string prefix(path.substr(0, end));
    std::error_code ec;
    if (std::filesystem::symlink_status(root / prefix, ec).type() == std::filesystem::file_type::symlink) return prefix;
  }
  return std::nullopt;
}

// The wire rule a path breaks (a name the server refuses however the workspace is set up, such as one
// holding a control character Windows allows), worded like the other naming problems.
std::optional<std::string> wire_rule_broken(std::string_view path) {
  const auto rule = protocol::names::validate_path(path);
  if (!rule) return std::nullopt;
  std::string text(*rule);
  if (text.ends_with('.')) text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

async::Task<OpResult<std::optional<AddResult>>> add(WorkspaceState& ws, std::vector<std::string> paths) {
  auto guard = co_await workspace::lock_state(ws);
  auto refreshed = co_await workspace::refresh_states(ws, *guard, std::nullopt);
  if (!refreshed) co_return std::unexpected(OpError::from(std::move(refreshed.error())));
  const std::shared_ptr<const StatesSnapshot> snapshot = std::move(*refreshed);
  const StatesSnapshot& s = *snapshot;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    if (auto link = link_on_the_way(ws.root, path)) {
      const std::string which = *link == path ? "it's" : *link + " is";
      co_return std::unexpected(OpError::message(
          fmt::format("Can't add {}: {} a symbolic link, which Norvane doesn't follow; name what it points to instead.",
                      path, which)));
    }
  }
  const auto& cl = s.local.changelist;
  std::set<std::string, std::less<>> sources;
  for (const auto& [from, to] : cl.moved_paths()) sources.emplace(from);
  // The old place of a recorded move has a file again: that file is new.
  auto returned = [&](const std::string& path) {
    return sources.contains(path) && has_local_file(s, path) && !cl.add.contains(path);
  };

  std::vector<std::string> kept;
  for (const auto& [path, state] : s.comparison.states) {
    if (!path_selected(path, paths)) continue;
    // A name that can't be added is refused only when it was asked for by name.
    const bool unusable =
        std::holds_alternative<workspace::NamingIssue>(state) || protocol::names::validate_path(path).has_value();
    const bool naming = !paths.empty() && unusable;
    if (naming || (!unusable && (std::holds_alternative<workspace::NotAdded>(state) || returned(path))))
      kept.push_back(path);
  }
  for (const auto& path : sources) {
    if (!s.comparison.states.contains(path) && path_selected(path, paths) && returned(path)) kept.push_back(path);
  }
  std::sort(kept.begin(), kept.end());
  if (kept.empty()) co_return std::nullopt;

  protocol::names::FoldIndex folds;
  for (const auto& [path, file] : *s.server_files) folds.insert(path);
  for (const auto& [path, file] : s.scan->files) folds.insert(path);
  for (const auto& path : kept) {
    auto problem = wire_rule_broken(path);
    if (!problem) problem = protocol::names::check_windows_name(path);
    if (!problem) problem = folds.find_clash(path);
    if (problem) co_return std::unexpected(OpError::message(fmt::format("Can't add {}: {}.", path, *problem)));
  }
  workspace::LocalState next = *guard;
  next.changelist.add.insert(kept.begin(), kept.end());
  auto saving = save_state(ws, guard, std::move(next));
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  co_await publish_states(ws, guard, kept);
  co_return AddResult{std::move(kept)};
}

}  // namespace norvane::ops::add
