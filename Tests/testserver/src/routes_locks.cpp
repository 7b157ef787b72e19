// Locks: the list, check-out, release and unlock.
#include "files_area.h"
#include "routes.h"

namespace testserver {

namespace {

// Lists, takes and gives up locks on a project's paths, on behalf of the calling account and
// device. Each handler hands the request to files.locks, then announces what really changed and
// answers with the outcome per path. The lock records hold ids, and lock_view turns them into the
// names that clients show.
json lock_view(State& state, const Lock& l) {
  return {{"path", l.path},
          {"holder", handle_of(state, l.owner.account)},
          {"holderDisplayName", display_name_of(state, l.owner.account)},
          {"device", l.owner.device},
          {"deviceName", device_name_of(state, l.owner.account, l.owner.device)},
          {"lockedAt", l.locked_at}};
}

Reply list_locks(Call& call) {
  NV_PROJECT(files);
  json locks = json::array();
  for (const auto& l : files.locks.list()) locks.push_back(lock_view(call.state, l));
  return json_reply({{"cursor", files.feed.head()}, {"locks", locks}, {"epoch", files.feed.epoch()}});
}

Reply checkout(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(paths, string_list(body, "paths"));
  // The lock table is given a lookup into the current tree, through which it can tell missing
  // paths apart.
  const Tree& head = files.history.tree();
  auto r = files.locks.checkout(
      paths, {call.owner, call.device_id}, [&](const std::string& p) { return head.contains(p); }, rfc3339(call.now()));
  json conflicts = json::array();
  // A conflict carries less than a listed lock: the device id and the lock time are dropped.
  for (const auto& l : r.conflicts) {
    json v = lock_view(call.state, l);
    conflicts.push_back({{"path", v["path"]},
                         {"holder", v["holder"]},
                         {"holderDisplayName", v["holderDisplayName"]},
                         {"deviceName", v["deviceName"]}});
  }
  // Paths in r.already or in conflict cause no event, so repeating a check-out stays silent.
  if (!r.locked.empty())
    append_event(call, call.param("project"), "lock", {{"paths", r.locked}, {"holder", call.account->handle}});
  return json_reply({{"locked", r.locked}, {"already", r.already}, {"conflicts", conflicts}, {"missing", r.missing}});
}

Reply release(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(paths, string_list(body, "paths"));
  auto r = files.locks.release(paths, {call.owner, call.device_id});
  // Everything released here belongs to the caller, so the list by holder has a single entry. In
  // unlock() it can have several.
  if (!r.released.empty())
    announce_unlocks(call, call.param("project"), {{call.owner, r.released}}, false, call.account->handle);
  call.changed();
  return json_reply({{"released", r.released}, {"notHeld", r.not_held}});
}

Reply unlock(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(paths, string_list(body, "paths"));
  ReleasedByHolder released;
  if (!files.locks.unlock(paths, call.owner, call.is_admin(), released))
    return error_reply(403, "not-allowed", "Only administrators can unlock files someone else has checked out.");
  announce_unlocks(call, call.param("project"), released, true, call.account->handle);
  std::vector<std::string> all;
  for (const auto& [owner, ps] : released) all.insert(all.end(), ps.begin(), ps.end());
  // The paths were gathered holder by holder, so they are sorted into one order: z from one holder
  // and a from another come out as a, z.
  std::sort(all.begin(), all.end());
  call.changed();
  return json_reply({{"released", all}});
}

}  // namespace

void register_lock_routes(Server& server) {
  Router& api = server.api();
  RouteOptions session{Auth::session};
  RouteOptions big{Auth::session, 64u << 20};
  api.add("GET", "/api/projects/{project}/locks", session, list_locks);
  api.add("POST", "/api/projects/{project}/checkout", big, checkout);
  api.add("POST", "/api/projects/{project}/release", big, release);
  api.add("POST", "/api/projects/{project}/unlock", big, unlock);
}

}  // namespace testserver
