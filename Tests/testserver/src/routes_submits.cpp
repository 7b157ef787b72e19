// Submits (open, changes, check, commit, abandon) and rollback.
#include "files_area.h"
#include "routes.h"

#include <algorithm>

namespace testserver {

namespace {

// Checks only the form of a change; whether it fits the head is for check. An "add" needs hash and
// size, a "delete" only its base, an "edit" all of these, and a "rename" also the path it comes
// from.
ExpectedOr<Change> read_change(const json& c) {
  auto bad = [](const std::string& what) { return fail(400, "bad-change", "A change " + what + "."); };
  if (!c.is_object()) return bad("must be an object");
  auto op = need_string(c, "op");
  if (!op) return std::unexpected(op.error());
  Change ch;
  ch.op = *op;
  if (ch.op != "add" && ch.op != "edit" && ch.op != "delete" && ch.op != "rename")
    return bad("has an unknown \"op\" \"" + ch.op + "\"");
  auto path = need_string(c, "path");
  if (!path) return std::unexpected(path.error());
  ch.path = *path;
  if (ch.op == "rename") {
    auto from = need_string(c, "from");
    if (!from) return std::unexpected(from.error());
    ch.from = *from;
  }
  if (ch.op != "delete") {
    auto hash = need_string(c, "hash");
    if (!hash) return std::unexpected(hash.error());
    auto size = need_u64(c, "size");
    if (!size) return std::unexpected(size.error());
    ch.hash = *hash;
    ch.size = *size;
  }
  if (ch.op != "add") {
    auto base = c.find("base");
    // A missing base must be caught first, as end() may not be dereferenced.
    if (base == c.end() || !base->is_object()) return bad("of kind \"" + ch.op + "\" needs its \"base\"");
    auto revision = need_u64(*base, "revision");
    if (!revision) return std::unexpected(revision.error());
    auto hash = need_string(*base, "hash");
    if (!hash) return std::unexpected(hash.error());
    ch.base = BaseVersion{*revision, *hash};
  }
  return ch;
}

// An open or committed submit of the bearer.
ExpectedOr<Submit*> bearer_submit(Call& call, ProjectFiles& files) {
  Submit* s = files.submits.find(call.param("submit"));
  // Another account's submit gets the same answer as a missing one. Only the account is compared,
  // so its owner can carry on from another device, while the author kept in the submit stays the
  // device that opened it.
  if (!s || s->author.account != call.owner) return fail(404, "unknown-submit", "There is no such submit.");
  return s;
}

json refusals_json(const std::vector<Refusal>& refused) {
  json out = json::array();
  for (const auto& r : refused) out.push_back({{"path", r.path}, {"code", r.code}, {"reason", r.reason}});
  return out;
}

std::vector<Refusal> check(Call& call, ProjectFiles& files, const Submit& s) {
  auto refused = check_changes(s.changes, s.author,
                               {files.history, files.locks, files.contents, call.state.prefs.enforce_safe_naming});
  FilesRuntime& rt = files_runtime(call);
  // Held for the whole loop, because both the lookup and the use of its result read the scripted
  // refusals.
  std::lock_guard lock(rt.faults_mu);
  for (const auto& c : s.changes) {
    auto scripted = rt.faults.refuse.find(c.path);
    // A path that is refused already keeps its first reason. As refused grows in the loop, two
    // changes to one path also get only one scripted refusal.
    bool already = std::any_of(refused.begin(), refused.end(), [&](const Refusal& r) { return r.path == c.path; });
    if (scripted != rt.faults.refuse.end() && !already)
      refused.push_back({c.path, scripted->second, "The server refuses this change (" + scripted->second + ")."});
  }
  return refused;
}

// Makes the revision and tells the feed. A commit also releases the author's locks on what it touched;
// a rollback leaves them, as the file it brings in stays checked out to whoever holds it.
enum class LocksAfter { ReleaseAuthors, Keep };
std::uint64_t land(Call& call, ProjectFiles& files, const LockOwner& author, const std::string& description,
                   std::vector<Change> changes, LocksAfter locks = LocksAfter::ReleaseAuthors) {
  const std::string project = call.param("project");
  // Must be read before the commit below, which moves the changes away.
  std::vector<std::string> touched = touched_paths(changes);
  std::string handle = handle_of(call.state, author.account);
  std::uint64_t revision = files.history.commit(handle, rfc3339(call.now()), description, std::move(changes));
  // Sent after the commit, which yields the revision number the event carries.
  append_event(call, project, "revision", {{"revision", revision}});
  if (locks == LocksAfter::ReleaseAuthors && !files_state(call.state).settings.keep_locks_on_commit) {
    auto released = files.locks.release_owned(touched, author);
    // Commits that freed no lock send no unlock event.
    if (!released.empty()) announce_unlocks(call, project, {{author.account, released}}, false, handle);
  }
  call.changed();
  return revision;
}

Reply open_submit(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(description, need_string(body, "description"));
  // Blanks alone do not count as a description when one is required. The trimmed text is used only
  // here; the submit keeps what was typed.
  if (call.state.prefs.require_descriptions && trim(description).empty())
    return error_reply(400, "description-required", "This server needs a description for every submit.");
  std::string id = new_id(call.state);
  // The author is account and device together, and it is under this pair that land later looks for
  // locks to release.
  files.submits.open(id, {call.owner, call.device_id}, description);
  call.changed();
  return json_reply({{"submit", id}});
}

Reply add_changes(Call& call) {
  NV_PROJECT(files);
  NV_TRY(submit, bearer_submit(call, files));
  if (submit->state != SubmitState::Open)
    return error_reply(404, "unknown-submit", "This submit is already committed.");
  NV_BODY(body);
  auto list = body.find("changes");
  if (list == body.end() || !list->is_array())
    return error_reply(400, "bad-request", "The request's \"changes\" must be a list.");
  // The whole list is read before the submit is touched, so one bad change means none of this
  // request is added.
  std::vector<Change> changes;
  for (const auto& c : *list) {
    NV_TRY(change, read_change(c));
    changes.push_back(std::move(change));
  }
  // Requests add up in the order they arrive, so a large submit can be sent in parts: 3 changes
  // and then 2 answer with counts 3 and 5.
  submit->changes.insert(submit->changes.end(), changes.begin(), changes.end());
  call.changed();
  return json_reply({{"count", submit->changes.size()}});
}

Reply check_submit(Call& call) {
  NV_PROJECT(files);
  NV_TRY(submit, bearer_submit(call, files));
  if (submit->state != SubmitState::Open)
    return error_reply(404, "unknown-submit", "This submit is already committed.");
  // Changes nothing in the submit. A good answer holds only for this moment, so commit_submit runs
  // the same check again.
  auto refused = check(call, files, *submit);
  return json_reply({{"ok", refused.empty()}, {"refused", refusals_json(refused)}});
}

Reply commit_submit(Call& call) {
  NV_PROJECT(files);
  NV_TRY(submit, bearer_submit(call, files));
  // Committing again returns the revision already made, so a client that lost the first answer can
  // repeat the request without making a second one.
  if (submit->state == SubmitState::Committed) return json_reply({{"revision", submit->revision}});
  auto refused = check(call, files, *submit);
  // The first refusal supplies the code and message of the error; the full list goes along in
  // "refused".
  if (!refused.empty())
    return error_reply(409, refused.front().code, refused.front().path + ": " + refused.front().reason,
                       {{"refused", refusals_json(refused)}});
  // land takes the changes by value, so the submit keeps its own list when land moves its copy on.
  submit->revision = land(call, files, submit->author, submit->description, submit->changes);
  submit->state = SubmitState::Committed;
  return json_reply({{"revision", submit->revision}});
}

Reply abandon_submit(Call& call) {
  NV_PROJECT(files);
  NV_TRY(submit, bearer_submit(call, files));
  // Only an open submit can be abandoned; a committed one already stands as a revision in the
  // history.
  if (submit->state != SubmitState::Open)
    return error_reply(404, "unknown-submit", "This submit is already committed.");
  files.submits.abandon(submit->id);
  call.changed();
  return json_reply(json::object());
}

// A file put at `path` where the head holds files beneath it, or beneath a name the head holds as a
// file: the head would have both, and no workspace could hold it.
bool clashes_with_a_head_shape(const Tree& head, const std::string& path) {
  // The slash at the end keeps neighbours apart: for "src", the file "src/a.txt" is a clash, but
  // "src2/a.txt" and "src.txt" are not.
  const std::string folder = path + "/";
  // In a sorted tree the first path not below "src/" is the only one to test: if it does not start
  // with that, none does.
  if (auto under = head.lower_bound(folder); under != head.end() && under->first.starts_with(folder)) return true;
  // Tries each folder above the path: for "a/b/c" first "a", then "a/b".
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (head.contains(path.substr(0, slash))) return true;
  }
  return false;
}

Reply rollback(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(path, need_string(body, "path"));
  NV_TRY(revision, need_u64(body, "revision"));
  // The owner is account and device, so a lock the caller holds on another device blocks the
  // rollback too. A file nobody has locked may be rolled back.
  if (const Lock* l = files.locks.find(path); l && !(l->owner == LockOwner{call.owner, call.device_id}))
    return error_reply(409, "locked-by-other", "Someone else has this file checked out.");
  auto change = files.history.rollback_change(path, revision);
  if (auto* err = std::get_if<RollbackError>(&change)) {
    if (*err == RollbackError::UnknownRevision)
      return error_reply(404, "unknown-revision", "There is no revision " + std::to_string(revision) + ".");
    return error_reply(400, "no-content", "The file had no content at revision " + std::to_string(revision) + ".");
  }
  // The old content may come from a time when the tree had another shape: "art" may have been a
  // file then, while the head now holds "art/x.png".
  if (clashes_with_a_head_shape(files.history.tree(), path))
    return error_reply(409, "path-conflict",
                       "The latest revision has a folder of that name, or a file where one of its folders would go.");
  // Lands directly, with no submit and no run of check. The old content becomes a new revision on
  // top, and the later ones remain in the history.
  std::uint64_t made =
      land(call, files, {call.owner, call.device_id}, "Roll back " + path + " to revision " + std::to_string(revision),
           {std::get<Change>(change)}, LocksAfter::Keep);
  return json_reply({{"revision", made}});
}

}  // namespace

void register_submit_routes(Server& server) {
  Router& api = server.api();
  RouteOptions session{Auth::session};
  // 64u << 20 is 67,108,864. Only add_changes gets it, the route whose body is a list that the
  // handler does not bound.
  RouteOptions big{Auth::session, 64u << 20};
  api.add("POST", "/api/projects/{project}/submits", session, open_submit);
  api.add("POST", "/api/projects/{project}/submits/{submit}/changes", big, add_changes);
  api.add("POST", "/api/projects/{project}/submits/{submit}/check", session, check_submit);
  api.add("POST", "/api/projects/{project}/submits/{submit}/commit", session, commit_submit);
  api.add("DELETE", "/api/projects/{project}/submits/{submit}", session, abandon_submit);
  api.add("POST", "/api/projects/{project}/rollback", session, rollback);
}

}  // namespace testserver
