/*
 * Answers questions about workspaces and accounts from the workspace list, which each look-up
 * loads through one helper instead of keeping a copy. A list that fails to load gives an empty
 * answer, and makes pruning leave the open workspaces alone. Pruning is the one function here that
 * changes shared state, and it holds the open-workspace mutex while it does.
 */
#include "daemon/server/lookups.h"

#include "daemon/frontend/frontend.h"
#include "daemon/server/open.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/origin.h"
#include "store/registry.h"

namespace norvane::daemon::server {
namespace {

std::optional<store::RegistryFile> load_list(const ServiceState& state) {
  auto registry = store::load_registry(state.engine->store()->config_dir());
  if (!registry) return std::nullopt;
  return std::move(registry->file);
}

}  // namespace

std::optional<store::WorkspaceEntry> find_workspace(const ServiceState& state, std::string_view root_text) {
  auto list = load_list(state);
  if (!list) return std::nullopt;
  for (auto& w : list->workspaces)
    if (store::path_text(w.root) == root_text) return std::move(w);
  return std::nullopt;
}

std::optional<store::WorkspaceEntry> find_plugin_workspace(const ServiceState& state, std::string_view token) {
  auto list = load_list(state);
  if (!list) return std::nullopt;
  for (auto& w : list->workspaces) {
    if (!store::names_one_entry(w.id)) continue;  // its token would lie outside the tokens folder
    auto stored = frontend::read_token_file(state.paths.plugin_token_file(w.id));
    if (!stored) continue;
    // Both lengths are checked before the comparison, so an empty or cut-off token file can't
    // match a token that is just as short.
    if (stored->size() == 64 && token.size() == 64 && frontend::token_matches(*stored, token)) return std::move(w);
  }
  return std::nullopt;
}

std::optional<std::string> account_for_server(const ServiceState& state, std::string_view origin) {
  auto list = load_list(state);
  if (!list) return std::nullopt;
  if (list->current && list->current->origin == origin) return list->current->handle;
  for (const auto& w : list->workspaces)
    if (w.origin == origin) return w.handle;
  return std::nullopt;
}

ResolvedServer resolve_server(const ServiceState& state, const std::optional<std::string>& server) {
  std::string origin;
  if (!server) {
    auto list = load_list(state);
    if (!list || !list->current) return {};
    origin = list->current->origin;
  } else {
    auto normalised = store::server_origin(*server);
    if (!normalised) return {};
    origin = std::move(*normalised);
  }
  // Must run before the return moves the origin away, since the look-up only views it. The handle
  // may be empty while the origin is known.
  auto handle = account_for_server(state, origin);
  return {std::move(origin), std::move(handle)};
}

void prune_open_workspaces(ServiceState& state) {
  auto list = load_list(state);
  // A failed load must not pass for an empty list, which would close every open workspace.
  if (!list) return;
  std::lock_guard lock(state.open_workspaces_m);
  for (auto it = state.open_workspaces.begin(); it != state.open_workspaces.end();) {
    const auto& open = it->second;
    bool listed = false;
    for (const auto& w : list->workspaces)
      if (engine::same_entry(w, open->entry)) listed = true;
    if (listed) {
      ++it;
      continue;
    }
    // The reference points into the map's node, so stopping and forgetting both come before the
    // erase, which also hands back the next iterator.
    open->stop.cancel();
    // A state the engine holds for the root under the entry the list does hold (opened for it while
    // this one waited to be pruned) belongs to the workspace as linked now and stays.
    engine::forget_workspace_of(*state.engine, open->entry);
    it = state.open_workspaces.erase(it);
  }
}

}  // namespace norvane::daemon::server
