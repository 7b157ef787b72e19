// submitPreview: what a submit of some paths would send and which changes the server would refuse,
// checked in a throw-away submit that is deleted again. No content is uploaded.
#include <algorithm>
#include <chrono>
#include <set>

#include "daemon/requests/requests.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "exec/error.h"
#include "local_db/change_plan.h"
#include "ops/ops.h"
#include "ops/submit.h"

namespace norvane::daemon::requests {
namespace {

inline constexpr std::chrono::seconds kCheckTimeout{30};
// The preview sends no content, so the server's complaint that it is missing says nothing.
inline constexpr std::string_view kMissingContent = "missing-content";

struct PreviewEntry {
  std::string path;
  std::string_view change;
  std::optional<std::string> from;
  std::optional<std::pair<std::string, std::string>> refused;  // code, reason
};

std::string_view change_word(const protocol::ChangeOp& change) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, protocol::AddChange>) return "add";
        if constexpr (std::is_same_v<C, protocol::EditChange>) return "edit";
        if constexpr (std::is_same_v<C, protocol::DeleteChange>) return "delete";
        return "rename";
      },
      change);
}

json::Value entry_value(const PreviewEntry& e) {
  json::Value::Object o{{"path", json::Value(e.path)}, {"change", json::Value(std::string(e.change))}};
  if (e.from) o.emplace("from", json::Value(*e.from));
  o.emplace("refused", e.refused ? json::Value(json::Value::Object{{"code", json::Value(e.refused->first)},
                                                                   {"reason", json::Value(e.refused->second)}})
                                 : json::Value());
  return json::Value(std::move(o));
}

// One entry a change; a naming problem, then renames held back (a ring, or waiting for a move left
// out), come before the server's own refusal. A rename onto the old place of a move the server
// refuses waits for it, as in the submit.
std::vector<PreviewEntry> preview_entries(const local_db::ChangePlan& plan, const local_db::Changelist& changelist,
                                          const std::map<std::string, std::string, std::less<>>& naming,
                                          const std::map<std::string, std::string, std::less<>>& rings,
                                          const std::vector<protocol::Refused>& refused) {
  // Each refusal goes to the change it is about, matched as the submit matches it: where two moves
  // name one path, the refusal goes to only one of them.
  std::vector<const protocol::Refused*> server_refusal(plan.changes.size(), nullptr);
  {
    std::set<std::size_t> taken;
    for (const auto& r : refused) {
      if (r.code == kMissingContent) continue;
      auto i = ops::submit::match_refusal(plan.changes, r, taken);
      if (!i) continue;
      taken.insert(*i);
      if (!server_refusal[*i]) server_refusal[*i] = &r;
    }
  }
  std::vector<PreviewEntry> entries;
  std::vector<protocol::ChangeOp> accepted;
  std::vector<std::size_t> accepted_entries;
  for (std::size_t index = 0; index < plan.changes.size(); ++index) {
    const auto& change = plan.changes[index];
    const auto paths = ops::submit::change_paths(change);
    PreviewEntry e{std::string(paths.path), change_word(change), std::nullopt, std::nullopt};
    if (paths.from) e.from = std::string(*paths.from);
    if (auto problem = naming.find(paths.path); problem != naming.end()) {
      e.refused = {{"unsafe-name", problem->second}};
    } else if (auto ring = rings.find(paths.path); ring != rings.end()) {
      e.refused = {{"path-conflict", ring->second}};
    } else if (const auto* r = server_refusal[index]) {
      e.refused = {{r->code, r->reason}};
    }
    if (!e.refused) {
      accepted.push_back(change);
      accepted_entries.push_back(entries.size());
    }
    entries.push_back(std::move(e));
  }
  const auto waiting = local_db::renames_waiting(changelist, accepted);
  for (auto i : accepted_entries) {
    if (auto wait = waiting.find(entries[i].path); wait != waiting.end())
      entries[i].refused = {{"path-conflict", wait->second}};
  }
  for (const auto& path : plan.unbased_edits)
    entries.push_back({path, "edit", std::nullopt, {{"outdated", std::string(ops::submit::kNoBaseReason)}}});
  for (const auto& path : plan.diverted_adds) entries.push_back({path, "add", std::nullopt, std::nullopt});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PreviewEntry& a, const PreviewEntry& b) { return a.path < b.path; });
  return entries;
}

RequestFailure op_failure(const ops::OpError& error) {
  return RequestFailure{exec::error_from_operation(error).message};
}

// The server's refusals of the planned changes, from a submit opened, checked and deleted again.
async::Task<std::expected<std::vector<protocol::Refused>, RequestFailure>> check_changes(
    const transfer::ProjectSession& session, std::vector<protocol::ChangeOp> changes) {
  auto sending = ops::submit::send_submit(session, "preview", std::move(changes));
  auto submit = co_await std::move(sending);
  if (!submit) co_return std::unexpected(RequestFailure{exec::error_from_client(submit.error()).message});
  auto checking = ops::submit::check(session, *submit, kCheckTimeout);
  auto checked = co_await std::move(checking);
  auto abandoning = ops::submit::abandon(session, *submit);
  co_await std::move(abandoning);
  if (!checked) co_return std::unexpected(RequestFailure{exec::error_from_client(checked.error()).message});
  co_return std::move(checked->refused);
}

}  // namespace

async::Task<Outcome> submit_preview(StatePtr state, messages::op::SubmitPreview request) {
  const RequestFailure not_linked{"'" + request.workspace + "' is not a linked workspace"};
  auto entry = lookup(*state, request.workspace);
  if (!entry) co_return std::unexpected(not_linked);
  auto opening = engine::open_workspace(state->engine, std::move(*entry));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(RequestFailure{opened.error().text()});
  local_db::WorkspaceState& ws = **opened;

  auto locking = workspace::lock_state(ws);
  std::optional<workspace::StateGuard> guard(co_await std::move(locking));
  auto refreshing = ops::current_states(ws, *guard);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(op_failure(refreshed.error()));
  const std::shared_ptr<const workspace::StatesSnapshot> view = std::move(*refreshed);

  const local_db::ChangePlan plan = local_db::plan_changes(*view, request.paths);
  const auto naming = local_db::name_problems(*view, plan.changes);
  // Renames the submit would hold back as well: rings, and renames onto the old place of a move that
  // isn't sent with them.
  auto rings = local_db::rename_rings(plan.changes);
  {
    std::vector<protocol::ChangeOp> sent;
    for (const auto& change : plan.changes) {
      const auto path = ops::submit::change_paths(change).path;
      if (!naming.contains(path) && !rings.contains(path)) sent.push_back(change);
    }
    rings.merge(local_db::renames_waiting(view->local.changelist, sent));
  }
  auto signing_in = ops::server_session(ws);
  auto session = co_await std::move(signing_in);
  if (!session) co_return std::unexpected(op_failure(session.error()));

  std::vector<protocol::Refused> refused;
  if (!plan.changes.empty()) {
    auto checking = check_changes(*session, plan.changes);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    refused = std::move(*checked);
  }

  const auto entries = preview_entries(plan, view->local.changelist, naming, rings, refused);
  guard.reset();
  json::Value::Array files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back(entry_value(e));
  co_return json::Value(json::Value::Object{{"files", json::Value(std::move(files))}});
}

}  // namespace norvane::daemon::requests
