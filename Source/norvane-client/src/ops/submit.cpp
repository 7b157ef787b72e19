// The submit operation: refresh, plan, explain, upload, then open, send, check
// and commit a submit, and bring bases, changelist and read-only bits up to
// date.
#include <map>
#include <set>

#include <fmt/format.h>

#include "api.h"
#include "cache/cache.h"
#include "names.h"
#include "ops/revert.h"
#include "ops/submit.h"
#include "transfer/push.h"
#include "workspace/workspace.h"

namespace norvane::ops::submit {

namespace {

bool same_handle(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view h) {
    while (h.starts_with('@')) h.remove_prefix(1);
    return h;
  };
  a = strip(a);
  b = strip(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The newest revision the workspace knew of before the submit: a revision the submit made is newer.
std::uint64_t known_head(const StatesSnapshot& snapshot) {
  std::int64_t head = 0;
  for (const auto& [path, file] : *snapshot.server_files) head = std::max(head, file.revision);
  for (const auto& [path, base] : *snapshot.local.base) head = std::max(head, base.revision);
  return static_cast<std::uint64_t>(head);
}

// Whether a revision's changes are the ones sent, in the order sent.
bool same_changes(const std::vector<protocol::RevisionChange>& made, const std::vector<protocol::ChangeOp>& sent) {
  if (made.size() != sent.size()) return false;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& m = made[i];
    const bool same = std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if (m.path != c.path) return false;
          if constexpr (std::is_same_v<C, protocol::AddChange>) {
            return m.op == "add" && m.hash == c.hash;
          } else if constexpr (std::is_same_v<C, protocol::EditChange>) {
            return m.op == "edit" && m.hash == c.hash;
          } else if constexpr (std::is_same_v<C, protocol::DeleteChange>) {
            return m.op == "delete";
          } else {
            return m.op == "rename" && m.from == c.from && m.hash == c.hash;
          }
        },
        sent[i]);
    if (!same) return false;
  }
  return true;
}

// Whether a revision changed any of the paths the sent changes touch (a rename's both places).
bool touches_sent(const std::vector<protocol::RevisionChange>& made, const std::set<std::string_view>& paths) {
  return std::any_of(made.begin(), made.end(), [&](const protocol::RevisionChange& m) {
    return paths.contains(m.path) || (m.from && paths.contains(*m.from));
  });
}

// After a commit whose answer was lost, whether the server made the revision after all: a revision
// newer than the head known before the submit, by this account, with this description, among the
// project's latest, whose changes are the ones sent. The head known here can be older than the
// project's (a revision that only deleted leaves no file at its number), so an earlier revision of the
// same kind may pass the first tests; only its changes tell it apart, and even the very same changes
// may have been made before (a file added, deleted, then added again as it was): a revision that a
// later one changed again at any of its paths is not the one just committed.
async::Task<std::optional<std::uint64_t>> find_committed(WorkspaceState& ws, const transfer::ProjectSession& session,
                                                         const std::string& description,
                                                         const std::vector<protocol::ChangeOp>& sent,
                                                         std::uint64_t after) {
  const std::size_t changes = sent.size();
  transfer::ProjectSession current = session;
  current.token = transfer::current_token(session);
  auto reading = api::project_log(api::Account{*ws.store, ws.origin, ws.handle}, ws.project_id, 20);
  auto log = co_await std::move(reading);
  if (!log) co_return std::nullopt;
  const auto* revisions = log->if_object() ? log->find("revisions") : nullptr;
  if (!revisions || !revisions->if_array()) co_return std::nullopt;
  std::set<std::string_view> paths;
  for (const auto& change : sent) {
    const auto touched = change_paths(change);
    paths.insert(touched.path);
    if (touched.from) paths.insert(*touched.from);
  }
  std::vector<std::uint64_t> newer;  // the numbers of the revisions listed before, newest first
  std::map<std::uint64_t, bool> newer_touches;
  for (const auto& r : *revisions->if_array()) {
    if (!r.if_object()) continue;
    const auto* number = r.find("number");
    if (number && number->if_u64()) newer.push_back(*number->if_u64());
    const auto* author = r.find("author");
    const auto* text = r.find("description");
    const auto* count = r.find("changes");
    if (!number || !number->if_u64() || !author || !author->if_string() || !text || !text->if_string() || !count ||
        !count->if_u64())
      continue;
    if (*number->if_u64() > after && same_handle(*author->if_string(), ws.handle) &&
        *text->if_string() == description && *count->if_u64() == changes) {
      auto made = co_await cache::fetch_revision(current, *number->if_u64());
      if (!made || !same_changes(*made, sent)) continue;
      bool undone = false;
      for (const auto n : newer) {
        if (undone || n <= *number->if_u64()) continue;
        auto known = newer_touches.find(n);
        if (known == newer_touches.end()) {
          auto later = co_await cache::fetch_revision(current, n);
          // A later revision that can't be read may have changed them: the revision isn't taken.
          known = newer_touches.emplace(n, !later || touches_sent(*later, paths)).first;
        }
        undone = known->second;
      }
      if (!undone) co_return *number->if_u64();
    }
  }
  co_return std::nullopt;
}

// What a run that made no revision had planned and what stood in the way.
struct Unsent {
  std::vector<std::string> planned;
  std::vector<Conflict> conflicts;
};

// One submit run; `unsent`, when given, receives the planned paths and the conflicts of a run whose
// attempts ended without a revision.
async::Task<OpResult<std::optional<SubmitResult>>> run(WorkspaceState& ws, std::vector<std::string> paths,
                                                       std::vector<std::string> release_paths, std::string description,
                                                       Unsent* unsent) {
  if (description.size() > kMaxDescription) {
    co_return std::unexpected(OpError::message(fmt::format(
        "The description is {} bytes long, and can be at most {}; shorten it.", description.size(), kMaxDescription)));
  }
  std::optional<workspace::StateGuard> guard(co_await workspace::lock_state(ws));
  auto refreshed = co_await current_states(ws, *guard);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  const std::shared_ptr<const StatesSnapshot> held = std::move(*refreshed);
  const StatesSnapshot& snapshot = *held;

  Prepared p = prepare(snapshot, paths, release_paths);
  if (p.nothing_planned()) {
    if (auto message = nothing_to_submit(p, snapshot, paths)) co_return std::unexpected(OpError::message(*message));
    co_return std::nullopt;
  }

  auto session = co_await server_session(ws);
  if (!session) co_return std::unexpected(std::move(session.error()));

  // Upload every content the server is to hold.
  std::vector<transfer::PushEntry> items;
  std::vector<std::string> item_paths;
  std::vector<std::uint64_t> item_sizes;
  std::vector<std::string> item_hashes;
  for (const auto& change : p.to_send) {
    std::visit(
        [&](const auto& c) {
          if constexpr (requires { c.hash; }) {
            item_paths.push_back(c.path);
            item_sizes.push_back(c.size);
            item_hashes.push_back(c.hash);
          }
        },
        change);
  }
  // Each file's upload is its own transfer when the session reports them: cancelling it stops that file.
  transfer::CancelToken never;
  std::unique_ptr<transfer::FileTransfers> progress;
  if (session->progress && !item_paths.empty())
    progress = session->progress->begin_files(
        "upload", item_paths.size(),
        [&](std::size_t i) {
          return transfer::FileRef{item_paths[i], item_sizes[i]};
        },
        never);
  for (std::size_t i = 0; i < item_paths.size(); ++i) {
    auto* files = progress.get();
    std::function<void(std::uint64_t)> report;
    if (files) report = [files, i](std::uint64_t done) { files->report(i, done); };
    items.push_back(transfer::PushEntry{std::filesystem::path(ws.root) / item_paths[i], std::move(item_hashes[i]),
                                        std::move(report), files ? files->token(i) : never, item_sizes[i]});
  }
  item_hashes = {};
  if (!items.empty()) {
    auto outcomes = co_await transfer::push(std::move(items), std::chrono::seconds(60), *session);
    if (progress)
      for (std::size_t i = 0; i < outcomes.size(); ++i)
        progress->finish(i, outcomes[i] ? std::nullopt : std::optional<std::string>(outcomes[i].error().text()));
    progress.reset();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i]) continue;
      if (auto limit = transfer::limit_message(outcomes[i].error()))
        co_return std::unexpected(OpError::message(fmt::format("{} Nothing was submitted.", *limit)));
      lines.push_back(fmt::format("  {}: {}", item_paths[i], outcomes[i].error().text()));
    }
    if (!lines.empty()) {
      co_return std::unexpected(OpError::message(
          fmt::format("Nothing was submitted, as these couldn't be uploaded:\n{}", fmt::join(lines, "\n"))));
    }
  }

  const std::uint64_t head_before = known_head(snapshot);
  std::optional<std::uint64_t> revision;
  std::optional<std::string> last_commit_message;
  for (int attempt = 0; attempt < kAttempts && !p.to_send.empty(); ++attempt) {
    auto id = co_await send_submit(*session, description, p.to_send);
    if (!id) co_return std::unexpected(OpError{std::move(id.error())});
    auto checked = co_await check(*session, *id, api::kSubmitTimeout);
    if (!checked) {
      co_await abandon(*session, *id);
      co_return std::unexpected(OpError{std::move(checked.error())});
    }
    if (!checked->refused.empty()) {
      co_await abandon(*session, *id);
      take_refusals(p.conflicts, p.to_send, checked->refused, snapshot, ws.handle, ws.device_id);
      continue;
    }
    auto committed = co_await commit(*session, *id);
    if (committed.revision) {
      revision = *committed.revision;
      break;
    }
    const auto* server = committed.revision.error().server();
    // The revision may exist although the answer says otherwise: a retried commit that meets a conflict,
    // a check that no longer passes or no submit at all may follow a commit that was made and whose
    // answer was lost, and a gateway's 5xx may stand in for the server's answer to a commit it made. The
    // local state must then follow it.
    const bool maybe_made =
        server && (server->status >= 500 || (committed.answer_lost && (server->status == 409 || server->status == 400 ||
                                                                       server->status == 404)));
    if (maybe_made) {
      auto looking = find_committed(ws, *session, description, p.to_send, head_before);
      if (auto found = co_await std::move(looking)) {
        revision = *found;
        break;
      }
    }
    co_await abandon(*session, *id);
    if (server && (server->status == 409 || server->status == 400)) {
      last_commit_message = server->message;
      continue;
    }
    co_return std::unexpected(OpError{std::move(committed.revision.error())});
  }
  if (!revision) {
    if (unsent) *unsent = Unsent{p.planned, p.conflicts.entries()};
    co_return std::unexpected(OpError::message(no_commit_message(p.conflicts, last_commit_message)));
  }

  // The revision exists: bases and changelist follow it.
  workspace::LocalState next = **guard;
  auto base = std::make_shared<local_db::BaseMap>(*next.base);
  auto& cl = next.changelist;
  std::vector<std::string> submitted_files;
  auto rev = static_cast<std::int64_t>(*revision);
  for (const auto& change : p.to_send) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, protocol::DeleteChange>) {
            cl.del.erase(c.path);
            base->erase(c.path);
          } else {
            if constexpr (std::is_same_v<C, protocol::RenameChange>) {
              cl.moves.erase(c.path);
              base->erase(c.from);
            } else {
              cl.add.erase(c.path);
            }
            (*base)[c.path] = local_db::BaseEntry{rev, c.hash};
            submitted_files.push_back(c.path);
          }
        },
        change);
  }
  next.base = std::move(base);
  std::vector<std::string> submitted_folders;
  for (const auto& folder : p.plan.folders) {
    bool left = std::any_of(cl.del.begin(), cl.del.end(),
                            [&](const std::string& d) { return protocol::names::is_within(d, folder); });
    if (left) continue;
    cl.del_folders.erase(folder);
    submitted_folders.push_back(folder);
  }
  auto saving = save_state(ws, *guard, std::move(next));
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));

  // Still under the state lock: the submitted files made read-only and the server view brought past the
  // commit (its released locks gone, its revision in), so the next refresh to take the lock compares the
  // new bases with the server's new state, not with the check-outs the commit ended.
  SubmitResult result{*revision, p.planned, std::move(submitted_folders), p.conflicts.entries(), {}};
  bool writable = allow_unchecked_edits(ws);
  workspace::note_touched_paths(ws, submitted_files);
  if (!writable) {
    result.read_only_failed =
        co_await async::run_blocking([&] { return set_read_only_each(ws.root, submitted_files, true); });
  }
  auto tree = co_await server_tree(ws);
  if (tree) co_await publish_states(ws, *guard, submitted_files);
  guard.reset();
  if (!p.release.empty()) {
    auto reverted = co_await revert::revert(ws, p.release, false);
    (void)reverted;
  }
  // The revision exists and the workspace follows it; the next command that reads the server's list
  // brings the view up to date. The answer must not read as if nothing had been submitted.
  if (!tree) {
    co_return std::unexpected(
        OpError::message(fmt::format("Submitted revision {}, but the server's file list couldn't be read again "
                                     "afterwards: {}",
                                     *revision, tree.error().text())));
  }

  // An added file at a moved file's old place follows once the move is in this revision; while the move
  // is held back or refused, the add waits with it (sent alone, it would carry the move along again).
  std::set<std::string_view> left;
  for (const auto& change : p.to_send)
    if (auto from = change_paths(change).from) left.insert(*from);
  std::vector<std::string> follow_up;
  for (const auto& path : p.plan.diverted_adds)
    if (left.contains(path)) follow_up.push_back(path);
  if (!follow_up.empty()) {
    auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    Unsent refused;
    auto more = co_await run(ws, follow_up, follow_up, description, &refused);
    if (!more) {
      // The first revision exists: adds the server refused to take after it are listed as not
      // submitted, as any refused change is, and stay pending.
      if (refused.conflicts.empty()) co_return std::unexpected(std::move(more.error()));
      append(result.submitted, refused.planned);
      append(result.conflicts, refused.conflicts);
    } else if (*more) {
      result.revision = (*more)->revision;
      append(result.submitted, (*more)->submitted);
      append(result.conflicts, (*more)->conflicts);
      append(result.read_only_failed, (*more)->read_only_failed);
    }
  }
  co_return result;
}

}  // namespace

async::Task<OpResult<std::optional<SubmitResult>>> submit(WorkspaceState& ws, std::vector<std::string> paths,
                                                          std::vector<std::string> release_paths,
                                                          std::string description) {
  co_return co_await run(ws, std::move(paths), std::move(release_paths), std::move(description), nullptr);
}

}  // namespace norvane::ops::submit
