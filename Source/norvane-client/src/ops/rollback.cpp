// Rollback and unlock.

#include "ops/rollback.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "workspace/workspace.h"

namespace norvane::ops::rollback {
namespace {

// The pending move that reaches or leaves `path`, said of the path.
std::optional<std::string> pending_move(const local_db::Changelist& changelist, std::string_view path) {
  if (auto here = changelist.moves.find(path); here != changelist.moves.end())
    return fmt::format("it was moved here from {}", here->second.from);
  for (const auto& [to, move] : changelist.moves)
    if (move.from == path) return fmt::format("it was moved to {}", to);
  return std::nullopt;
}

}  // namespace

async::Task<OpResult<RollbackResult>> rollback(WorkspaceState& ws, std::string path, std::uint64_t revision,
                                               bool force) {
  std::optional<workspace::StateGuard> guard(co_await workspace::lock_state(ws));
  auto refreshed = co_await current_states(ws, *guard);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  const std::shared_ptr<const StatesSnapshot> snapshot = *refreshed;
  // A path that a pending move reaches or leaves: the server's version would land on the moved file or
  // beside the move, and the move's submit would then take it off the head again.
  if (auto move = pending_move(snapshot->local.changelist, path)) {
    co_return std::unexpected(OpError::message(fmt::format(
        "Can't roll back {}: {}, and that move isn't submitted yet; submit or revert the move first.", path, *move)));
  }
  if (!force && has_local_edits(*snapshot, path)) {
    co_return std::unexpected(OpError::needs_force(
        fmt::format("Rolling back would overwrite your changes to {}; pass -f to overwrite them.", path)));
  }

  auto session = co_await server_session(ws);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto made = co_await transfer::post_authed<protocol::SubmitResponse>(
      *session, [&](const http::ServerClient& sc, std::string token) {
        return api::rollback(sc, std::move(token), ws.project_id, protocol::PathRevisionRequest{path, revision});
      });
  if (!made) {
    const auto* refused = made.error().server();
    if (refused && (refused->status == 400 || refused->status == 404 || refused->status == 409)) {
      co_return std::unexpected(OpError::message(fmt::format("Can't roll back {}. {}", path, refused->message)));
    }
    co_return std::unexpected(OpError{std::move(made.error())});
  }

  // From here on the server has the new revision: a failure says so, and how to bring it in, so that
  // it doesn't read as a rollback still to be made.
  auto not_updated = [&](std::string_view reason) {
    return OpError::message(fmt::format(
        "Rolled back {} on the server, but your copy couldn't be updated ({}); run 'norvane pull -f {}' to update it.",
        path, reason, shell_quote_path(path)));
  };
  // Its file list is refreshed without the state lock.
  guard.reset();
  if (auto tree = co_await server_tree(ws); !tree) co_return std::unexpected(not_updated(tree.error().text()));
  guard.emplace(co_await workspace::lock_state(ws));
  const auto view = co_await ws.server_view->read_view();
  // A move recorded while the lock was let go meets the path as the first check would have: the older
  // version would land at the move's old place or on the moved file, and the move's submit take it off
  // the head again.
  if (auto move = pending_move((*guard)->changelist, path)) co_return std::unexpected(not_updated(*move));
  // A list without the path would leave the old copy here while answering success.
  const auto listed = view.server_files->find(path);
  if (listed == view.server_files->end())
    co_return std::unexpected(not_updated("the server's file list doesn't have it"));
  // A list from before the new revision would bring the older head back in and answer success.
  if (listed->second.revision < static_cast<std::int64_t>(made->revision))
    co_return std::unexpected(
        not_updated(fmt::format("the server's file list doesn't have revision {} yet", made->revision)));

  // A pull that ran while the lock was let go may have brought the new version in already: a file up
  // to date with a base at that revision or later is what the rollback would have written.
  if (auto b = (*guard)->base->find(path);
      b != (*guard)->base->end() && b->second.revision >= static_cast<std::int64_t>(made->revision)) {
    scan::PathSet one;
    one.insert(path);
    auto now = co_await workspace::refresh_states(ws, **guard, std::move(one));
    if (now && has_local_file(**now, path) && !state_of(**now, path)) co_return RollbackResult{made->revision};
  }

  const FileState* state = state_of(*snapshot, path);
  const bool writable =
      (state && std::holds_alternative<workspace::CheckedOutByMe>(*state)) || allow_unchecked_edits(ws);
  // A file the server deleted that stands where the new version goes (a file where it needs a folder,
  // or the files of a folder where it needs a file) goes first, as a pull would delete it. The states
  // are looked at again for it: the lock was let go while the server list was refreshed.
  std::vector<std::string> cleared;
  const std::vector<std::string> target{path};
  if (!deletes_in_the_way(*snapshot, target, unchanged_server_deletes(*snapshot, *view.server_files)).empty()) {
    auto now = co_await workspace::refresh_states(ws, **guard, std::nullopt);
    if (!now) co_return std::unexpected(not_updated(OpError::from(std::move(now.error())).text()));
    const std::vector<std::string> in_the_way =
        deletes_in_the_way(**now, target, unchanged_server_deletes(**now, *view.server_files));
    if (!in_the_way.empty()) {
      Removal removal = co_await remove_deleted_files(ws, in_the_way);
      cleared = std::move(removal.gone);
    }
  }

  // With what the first scan saw there: a file the user saves over while the rollback runs is kept.
  std::vector<FetchItem> items{FetchItem{path, path, seen_on_disk(*snapshot, path)}};
  FetchOutcome outcome =
      co_await fetch_into_workspace(ws.root, std::move(items), *session, *view.server_files, writable);
  std::vector<scan::KnownHash> written;
  for (const auto& [p, fetched] : outcome.fetched) written.push_back({p, fetched.hash, fetched.placed});
  co_await record_file_hashes(ws, written);
  if (auto failed = outcome.failed.find(path); failed != outcome.failed.end()) {
    co_return std::unexpected(not_updated(failed->second));
  }

  auto base = std::make_shared<local_db::BaseMap>(*(*guard)->base);
  for (const auto& p : cleared) base->erase(p);
  // The file here is the server's version now: an add of it, made before the rollback overwrote it with
  // -f, would be sent as an add of a file the server already holds, and refused at every submit.
  local_db::Changelist changelist = (*guard)->changelist;
  for (const auto& [p, fetched] : outcome.fetched) {
    (*base)[p] = local_db::BaseEntry{fetched.revision, fetched.hash};
    changelist.add.erase(p);
  }
  workspace::LocalState next{std::move(base), std::move(changelist)};
  if (auto saved = co_await save_state(ws, *guard, std::move(next)); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  std::vector<std::string> rolled_back(1, path);
  rolled_back.insert(rolled_back.end(), cleared.begin(), cleared.end());
  co_await publish_states(ws, *guard, std::move(rolled_back));
  co_return RollbackResult{made->revision};
}

async::Task<OpResult<json::Value>> unlock(WorkspaceState& ws, std::vector<std::string> paths, bool force) {
  if (!force) {
    co_return std::unexpected(
        OpError::needs_force("Unlocking takes the files from whoever has them checked out, and they can no longer "
                             "submit their changes; pass -f to unlock them."));
  }
  auto unlocking = api::unlock(api::Account{*ws.store, ws.origin, ws.handle}, ws.project_id, std::move(paths));
  auto answer = co_await std::move(unlocking);
  if (!answer) co_return std::unexpected(OpError{std::move(answer.error())});
  // The server has released the files: its reply is the answer. The record of the server's locks is
  // brought up to date when it can be; when it can't, the next refresh does it.
  auto tree = co_await server_tree(ws);
  (void)tree;
  co_return std::move(*answer);
}

}  // namespace norvane::ops::rollback
