// Server preferences, limits and statistics.
#include "accounts.h"
#include "routes.h"
#include "server.h"
#include "storage_limits.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace testserver {

StorageFigures storage_figures(const Server& server, const State& state) {
  const Hooks& hooks = server.hooks();
  StorageFigures f;
  // Without a storage_use hook the server counts as holding nothing.
  f.used = hooks.storage_use ? hooks.storage_use(state).total : 0;
  const Limits& l = state.limits;
  // A disk_free set in the limits takes the place of the real figure, and the file system is not
  // asked.
  if (l.disk_free) {
    f.disk_free = *l.disk_free;
  } else {
    struct statvfs fs {};
    // f_bavail is counted in blocks of f_frsize bytes: 1000 blocks of 4096 are 4,096,000 bytes
    // free. Widening first keeps the product from overflowing where these types are narrower. If
    // statvfs fails, disk_free keeps its initial value.
    if (statvfs(server.config().data_dir.c_str(), &fs) == 0) f.disk_free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
  }
  if (l.storage_quota > 0) {
    f.quota = true;
    f.limit = l.storage_quota;
    // Use may exceed the quota, for instance after it was lowered: 120 used of 100 gives 0 free,
    // not a difference below zero.
    f.free = f.used >= f.limit ? 0 : f.limit - f.used;
  } else {
    f.free = f.disk_free;
    // Without a quota the limit is what is used plus what the disk can still take: 30 used and 70
    // free make 100.
    f.limit = f.used + f.free;
  }
  // Multiplying instead of dividing avoids rounding: 80 used of 100 at 80 percent compares 8000
  // with 8000 and warns. A negative percentage is raised to 0 before the cast, which would turn it
  // into a huge number, and a limit of 0 gives no warning.
  f.warn =
      f.limit > 0 && f.used * 100 >= f.limit * static_cast<std::uint64_t>(std::max<std::int64_t>(0, l.warn_percent));
  return f;
}

// Nothing returned means the bytes fit. Filling the space exactly is allowed: with 10 free, 10
// more pass and 11 are refused.
std::optional<Reply> storage_refusal(const Server& server, const State& state, std::uint64_t adding) {
  StorageFigures f = storage_figures(server, state);
  if (adding <= f.free) return std::nullopt;
  if (f.quota) return error_reply(507, "storage-limit", "This server's storage is full.");
  return error_reply(507, "disk-full", "The server's disk is full.");
}

namespace {

// The keys are the same ones apply accepts, so a client can send back what it was given. A new
// preference has to be added in both places.
json preferences_json(const Preferences& p) {
  return json{{"name", p.name},
              {"defaultTimezone", p.default_timezone},
              {"requireDescriptions", p.require_descriptions},
              {"enforceSafeNaming", p.enforce_safe_naming},
              {"inviteCodesEnabled", p.invite_codes_enabled},
              {"maxDevicesPerUser", p.max_devices_per_user},
              {"onlineWindowSeconds", p.online_window_seconds},
              {"organizationEnabled", p.organization_enabled},
              {"membersScope", p.members_scope},
              {"availabilityScope", p.availability_scope},
              {"webPortalEnabled", p.web_portal_enabled}};
}

// The rule follows the key in the message, so it has to read on from it, as in "name must have
// ...".
std::unexpected<Reply> bad_preference(const std::string& key, const std::string& rule) {
  return fail(400, "bad-preference", key + " " + rule, json{{"key", key}});
}

Expected set_bool(const std::string& key, const json& value, bool& out) {
  if (!value.is_boolean()) return bad_preference(key, "must be true or false");
  out = value.get<bool>();
  return {};
}

// out is written only when the value passes, so a refusal leaves the old number in place.
Expected set_range(const std::string& key, const json& value, std::int64_t low, std::int64_t high, std::int64_t& out) {
  std::optional<std::int64_t> v;
  if (value.is_number_unsigned()) {
    // Compared while still unsigned, because a number above the signed range, such as
    // 18446744073709551615, would become -1 in the conversion. This relies on high not being
    // negative.
    if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)) v = value.get<std::int64_t>();
  } else if (value.is_number_integer()) {
    // Reached by negative whole numbers, which are then held against low. A number with a fraction
    // part, even 5.0, matches neither branch and is refused.
    v = value.get<std::int64_t>();
  }
  if (!v || *v < low || *v > high) {
    return bad_preference(key, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  out = *v;
  return {};
}

Expected set_scope(const std::string& key, const json& value, std::string& out) {
  if (!value.is_string() || (value != "project" && value != "server")) {
    return bad_preference(key, "must be \"project\" or \"server\"");
  }
  out = value.get<std::string>();
  return {};
}

// Changes one field of p or returns why not. A key it does not know is an error, not something to
// skip.
Expected apply(Preferences& p, const std::string& key, const json& value) {
  if (key == "name") {
    // The name is measured and stored without its outer blanks, so " Lab " becomes "Lab". A value
    // that is not a string turns into "" here and is refused below.
    std::string name = value.is_string() ? trim(value.get<std::string>()) : "";
    bool control = std::any_of(name.begin(), name.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
    if (!value.is_string() || name.empty() || utf8_length(name) > 64 || control) {
      return bad_preference(key, "must have 1 to 64 characters and no control characters");
    }
    p.name = name;
    return {};
  }
  if (key == "defaultTimezone") {
    if (!value.is_string() || !valid_timezone(value.get<std::string>())) {
      return bad_preference(key, "must be a time zone name such as Europe/Paris");
    }
    p.default_timezone = value.get<std::string>();
    return {};
  }
  if (key == "requireDescriptions") return set_bool(key, value, p.require_descriptions);
  if (key == "enforceSafeNaming") return set_bool(key, value, p.enforce_safe_naming);
  if (key == "inviteCodesEnabled") return set_bool(key, value, p.invite_codes_enabled);
  if (key == "organizationEnabled") return set_bool(key, value, p.organization_enabled);
  if (key == "webPortalEnabled") return set_bool(key, value, p.web_portal_enabled);
  if (key == "maxDevicesPerUser") return set_range(key, value, 1, 10000, p.max_devices_per_user);
  if (key == "onlineWindowSeconds") return set_range(key, value, 10, 3600, p.online_window_seconds);
  if (key == "membersScope") return set_scope(key, value, p.members_scope);
  if (key == "availabilityScope") return set_scope(key, value, p.availability_scope);
  return bad_preference(key, "is not a preference of this server");
}

Reply get_preferences(Call& call) {
  return json_reply(preferences_json(call.state.prefs));
}

Reply put_preferences(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  // Changes are applied to a copy, so one bad key leaves all preferences as they were. Keys that
  // are not sent keep their values.
  Preferences next = call.state.prefs;
  for (auto it = body->begin(); it != body->end(); ++it) {
    if (auto ok = apply(next, it.key(), it.value()); !ok) return ok.error();
  }
  call.state.prefs = next;
  call.changed();
  return json_reply(preferences_json(next));
}

Reply limits(Call& call) {
  const State& st = call.state;
  json projects{{"count", st.projects.size()}, {"limit", st.limits.projects}};
  // The same test and wording as in add_project, so "refusal" is there exactly when the limit
  // would turn down the next project.
  if (static_cast<std::int64_t>(st.projects.size()) >= st.limits.projects) {
    projects["refusal"] = "This server allows at most " + std::to_string(st.limits.projects) + " projects.";
  }
  json admins = json::object();
  // Here 0 means no limit, unlike the project limit, where 0 refuses every new project.
  if (st.limits.admins > 0 && static_cast<std::int64_t>(active_admins(st)) >= st.limits.admins) {
    admins["refusal"] = "This server allows at most " + std::to_string(st.limits.admins) + " administrators.";
  }
  StorageFigures f = storage_figures(call.server, st);
  json answer{{"projects", projects},
              {"admins", admins},
              {"storage",
               {{"warn", f.warn},
                {"basis", f.quota ? "quota" : "disk"},
                {"usedBytes", f.used},
                {"limitBytes", f.limit},
                {"freeBytes", f.free}}},
              {"managed", st.limits.managed}};
  if (!st.limits.plan_name.empty()) answer["planName"] = st.limits.plan_name;
  if (!st.limits.manage_url.empty()) answer["manageUrl"] = st.limits.manage_url;
  return json_reply(answer);
}

Reply stats(Call& call) {
  const State& st = call.state;
  const Hooks& hooks = call.server.hooks();
  // Asked for directly, as storage_figures passes on only the total and not the shares of builds
  // and backups.
  StorageUse use = hooks.storage_use ? hooks.storage_use(st) : StorageUse{};
  StorageFigures f = storage_figures(call.server, st);
  json projects = json::array();
  for (const auto& [id, p] : st.projects) {
    ProjectStats s = hooks.project_stats ? hooks.project_stats(st, id) : ProjectStats{};
    projects.push_back({{"name", p.name}, {"bytes", s.bytes}, {"files", s.files}, {"revisions", s.revisions}});
  }
  // limitBytes is the quota as set, so it is 0 without one, and freeBytes is the room on the disk
  // even under a quota. The limits route reports the worked-out figures instead.
  return json_reply(json{{"storage", "disk"},
                         {"limitBytes", st.limits.storage_quota},
                         {"totalBytes", use.total},
                         {"freeBytes", f.disk_free},
                         {"buildsBytes", use.builds},
                         {"backupsBytes", use.backups},
                         {"projects", projects}});
}

}  // namespace

// Preferences can be read with any session, but changing them and seeing limits or statistics
// takes an admin.
void register_settings_routes(Server& server) {
  Router& r = server.api();
  r.add("GET", "/api/preferences", RouteOptions{.auth = Auth::session}, get_preferences);
  r.add("PUT", "/api/preferences", RouteOptions{.auth = Auth::admin}, put_preferences);
  r.add("GET", "/api/admin/limits", RouteOptions{.auth = Auth::admin}, limits);
  r.add("GET", "/api/admin/stats", RouteOptions{.auth = Auth::admin}, stats);
}

}  // namespace testserver
