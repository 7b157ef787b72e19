// Accounts, avatars, devices, and the administration of accounts.
#include "env.h"

namespace testserver_tests {
namespace {

// Two accepted patches come first, then a run of refused ones. The account read between them is
// the baseline: it shows what the accepted patches left behind, and the read after the refusals
// must equal it.
TEST(Account, PatchChangesOnlyTheGivenKeysAndRefusesBadValues) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string member = env.member("@lumo");
  // The display name goes out with spaces on both sides and must come back as "Lumo Lane", so the
  // stored value is the trimmed one.
  Answer patched =
      env.api("PATCH", "/api/account",
              {{"displayName", "  Lumo Lane "}, {"statusLine", "at lunch"}, {"timezone", "Europe/Paris"}}, member);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["displayName"], "Lumo Lane");
  // An empty status line is a legal value that clears the field, while an empty display name is
  // refused in the cases below.
  EXPECT_EQ(env.api("PATCH", "/api/account", {{"statusLine", ""}}, member).status, 200);
  // The whole object is compared, so a key that was reset by the second patch, or an extra field
  // in the answer, fails here too. The display name and timezone come from the first patch and the
  // empty status line from the second.
  json view = env.api("GET", "/api/account", nullptr, member).json();
  EXPECT_EQ(view, (json{{"handle", "@lumo"},
                        {"displayName", "Lumo Lane"},
                        {"statusLine", ""},
                        {"timezone", "Europe/Paris"},
                        {"role", "member"},
                        {"hasAvatar", false}}));

  // Each body must be refused with 400 and the code beside it. The last row pairs a good name with
  // a bad timezone: if keys were applied one by one, "Fine" would stay behind and the comparison
  // with the baseline would fail.
  struct Case {
    json body;
    const char* code;
  } cases[] = {
      {{{"displayName", ""}}, "bad-display-name"},
      {{{"displayName", std::string(65, 'x')}}, "bad-display-name"},
      {{{"displayName", "two\nlines"}}, "bad-display-name"},
      {{{"timezone", "Mars/Olympus"}}, "bad-timezone"},
      {{{"timezone", "../../etc/passwd"}}, "bad-timezone"},
      {{{"statusLine", 5}}, "bad-request"},
      {{{"displayName", "Fine"}, {"timezone", "Nowhere/Else"}}, "bad-timezone"},
  };
  // The body is printed with a failure because the rows share these two checks and their line
  // numbers would not tell them apart.
  for (const auto& c : cases) {
    Answer a = env.api("PATCH", "/api/account", c.body, member);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.json()["code"], c.code) << c.body.dump();
  }
  // Nothing of a refused change was kept.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, member).json(), view);
  // The new values show in the sign-in answer.
  EXPECT_EQ((*env.s().login("@lumo", kMemberPassword, "dev-lumo"))["user"]["displayName"], "Lumo Lane");
}

// Covers the avatar's life from missing, through refused uploads, to one that is stored. The
// administrator reads it back, which shows that other accounts can fetch it.
TEST(Account, AvatarIsStoredAndServedWithItsType) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string member = env.member("@lumo");
  // The explicit length is needed because the text holds zero bytes: built from a plain C string,
  // it would stop after the first 8 bytes. The 17 bytes are the 16 written ones and the literal's
  // own closing zero.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 17);
  // Before the first upload the account exists but has no picture, and that answers 404. "%40" is
  // the encoded "@".
  EXPECT_EQ(env.s().api("GET", "/api/avatars/%40lumo", nullptr, env.admin).status, 404);
  // The body here is raw bytes with a content type of its own, not JSON, so the request is made
  // with the harness's HTTP call and has to carry the client header and the bearer token itself.
  auto put = [&](const std::string& type, const std::string& bytes) {
    return testserver::harness::http_request(
        env.s().http_origin(), "PUT", "/api/account/avatar", bytes,
        {{"X-Norvane-Client", "0.5.1"}, {"Authorization", "Bearer " + member}, {"Content-Type", type}});
  };
  // Good bytes under a wrong type and a good type without bytes are both refused with the same
  // code, so type and content are each checked.
  EXPECT_EQ(put("text/plain", png).json()["code"], "bad-avatar");
  EXPECT_EQ(put("image/png", "").json()["code"], "bad-avatar");
  ASSERT_EQ(put("image/png", png).status, 200);
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, member).json()["hasAvatar"], true);
  // One path has the "@" encoded and the handle in lower case, the other has it plain and in upper
  // case. Both must find the same account, and comparing the full body shows that the zero bytes
  // survived storage.
  for (const char* path : {"/api/avatars/%40lumo", "/api/avatars/@LUMO"}) {
    Answer a = env.api("GET", path, nullptr, env.admin);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, png) << path;
    EXPECT_EQ(a.header("Content-Type"), "image/png") << path;
  }
}

// The two refused attempts run before the good one on purpose: the good one still gives the first
// password as current, so it also proves that neither refusal changed anything.
TEST(Account, OwnPasswordChange) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string member = env.member("@lumo");
  Answer wrong = env.api("PUT", "/api/account/password", {{"current", "not it"}, {"new", "a new password"}}, member);
  EXPECT_EQ(wrong.status, 403);  // never 401 or 429: those mean other things to the client
  EXPECT_EQ(wrong.json()["code"], "bad-credentials");
  // The current password is right this time, so the 400 can only be about the new one.
  Answer weak = env.api("PUT", "/api/account/password", {{"current", kMemberPassword}, {"new", "short"}}, member);
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.json()["code"], "weak-password");
  ASSERT_EQ(
      env.api("PUT", "/api/account/password", {{"current", kMemberPassword}, {"new", "a new password"}}, member).status,
      200);
  // Both sign-ins are needed: a server that accepted the old password next to the new one would
  // pass the first check alone.
  EXPECT_TRUE(env.s().login("@lumo", "a new password", "dev-lumo"));
  EXPECT_FALSE(env.s().login("@lumo", kMemberPassword, "dev-lumo"));
  // The session that changed it goes on.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, member).status, 200);
}

// One account signs in on two devices, which gives two tokens. The list is read with the token of
// "desk", so that is the entry that must be marked as current.
TEST(Devices, ListsOwnOrAllAndMarksTheCurrentOne) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string phone = env.member("@lumo", "phone");
  std::string desk = (*env.s().login("@lumo", kMemberPassword, "desk"))["token"];
  json own = env.api("GET", "/api/devices", nullptr, desk).json();
  ASSERT_EQ(own["devices"].size(), 2u);
  // The right side is itself a boolean: true for "desk" and false for "phone". Written this way,
  // the check does not depend on the order of the list.
  for (const auto& d : own["devices"]) EXPECT_EQ(d["current"], d["id"] == "desk") << d.dump();

  // Asking for all devices as a member is an error. It is not quietly narrowed to the member's own
  // list.
  Answer refused = env.api("GET", "/api/devices?all=true", nullptr, desk);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["code"], "not-admin");
  json all = env.api("GET", "/api/devices?all=true", nullptr, env.admin).json();
  // A set is used because @lumo owns two devices and would appear twice. What matters is which
  // owners are seen, not how often.
  std::set<std::string> owners;
  for (const auto& d : all["devices"]) owners.insert(d["owner"]);
  EXPECT_EQ(owners, (std::set<std::string>{"@Root", "@lumo"}));
}

// Four devices are signed in at the start: phone, desk, dev-mira and the administrator's. Refused
// removals are tried before the two that succeed, and the list at the end shows what is left.
TEST(Devices, RemovingADeviceSignsItOut) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string phone = env.member("@lumo", "phone");
  std::string desk = (*env.s().login("@lumo", kMemberPassword, "desk"))["token"];
  std::string other = env.member("@mira");

  EXPECT_EQ(env.api("DELETE", "/api/devices/nothing", nullptr, desk).status, 404);
  // A member can't remove another account's device; an administrator can.
  EXPECT_EQ(env.api("DELETE", "/api/devices/dev-mira?owner=%40mira", nullptr, desk).status, 403);
  // The device id exists, but under another owner. An unknown owner answers 404 even to an
  // administrator.
  EXPECT_EQ(env.api("DELETE", "/api/devices/phone?owner=%40nobody", nullptr, env.admin).status, 404);
  // Without an owner in the query the device is looked up under the caller's own account, so desk
  // can remove phone.
  EXPECT_EQ(env.api("DELETE", "/api/devices/phone", nullptr, desk).status, 200);
  // The token of the removed device stops working at once, while the device that removed it stays
  // signed in.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, phone).json()["code"], "not-signed-in");
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, desk).status, 200);
  EXPECT_EQ(env.api("DELETE", "/api/devices/dev-mira?owner=%40mira", nullptr, env.admin).status, 200);
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, other).status, 401);
  json left = env.api("GET", "/api/devices?all=true", nullptr, env.admin).json();
  // Four devices less the two removed leave these two. The ids are gathered in a set so that the
  // order of the answer does not matter.
  std::set<std::string> ids;
  for (const auto& d : left["devices"]) ids.insert(d["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"desk", "device-admin"}));
}

// Every administration call the desktop page and the command line make, refused to a member.
TEST(Admin, MembersAreRefusedEveryAdministrationCall) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string member = env.member("@lumo");
  // The member belongs to this project, so the refusals on its paths come from the missing
  // administrator role and not from a missing membership.
  auto project = env.s().seed_project("Game", {"@lumo"});
  ASSERT_TRUE(project);
  std::string p = (*project)["id"];
  // The path is a std::string and not a plain pointer because several rows join it with the
  // project's id at run time.
  struct Case {
    const char* method;
    std::string path;
    json body;
  } cases[] = {
      {"GET", "/api/admin/users", nullptr},
      {"POST", "/api/admin/users", {{"handle", "@new"}, {"password", "long enough"}, {"role", "member"}}},
      {"DELETE", "/api/admin/users/@Root", nullptr},
      {"PUT", "/api/admin/users/@lumo/role", {{"role", "admin"}}},
      {"PUT", "/api/admin/users/@Root/password", {{"password", "hijacked password"}}},
      {"GET", "/api/admin/projects", nullptr},
      {"POST", "/api/admin/projects", {{"name", "Mine"}}},
      {"DELETE", "/api/admin/projects/" + p, {{"confirm", "Game"}}},
      {"GET", "/api/admin/projects/" + p + "/members", nullptr},
      {"PUT", "/api/admin/projects/" + p + "/members/@lumo", nullptr},
      {"DELETE", "/api/admin/projects/" + p + "/members/@lumo", nullptr},
      {"GET", "/api/admin/projects/" + p + "/invites", nullptr},
      {"POST", "/api/admin/projects/" + p + "/invites/permanent", nullptr},
      {"POST", "/api/admin/projects/" + p + "/invites/temporary", nullptr},
      {"PUT", "/api/preferences", {{"maxDevicesPerUser", 9}}},
      {"GET", "/api/admin/limits", nullptr},
      {"GET", "/api/admin/stats", nullptr},
      {"GET", "/api/devices?all=true", nullptr},
  };
  // Status and code are both checked, since a 403 with another code would mean that a different
  // rule refused the call.
  for (const auto& c : cases) {
    Answer a = env.api(c.method, c.path, c.body, member);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(a.json()["code"], "not-admin") << c.method << " " << c.path;
  }
  // And nothing happened.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, member).json()["role"], "member");
  // This sign-in fails if either the password row or the delete row aimed at @Root took effect.
  EXPECT_TRUE(env.s().login("@Root", kAdminPassword, "device-admin"));
  EXPECT_EQ(env.api("GET", "/api/preferences", nullptr, member).json()["maxDevicesPerUser"], 3);
  // Still one project: two would mean that "Mine" was created, none that "Game" was deleted.
  EXPECT_EQ(env.api("GET", "/api/admin/projects", nullptr, env.admin).json()["projects"].size(), 1u);
}

// Follows one handle through creation, removal and a second creation, which revives the old
// account instead of making a new one.
TEST(Admin, AddRemoveAndReinstateAccounts) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  auto add = [&](const std::string& handle, const std::string& password, const std::string& role) {
    return env.api("POST", "/api/admin/users", {{"handle", handle}, {"password", password}, {"role", role}}, env.admin);
  };
  Answer added = add("@Lumo", "first password", "member");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json()["reinstated"], false);
  // Each row breaks one rule. The first shows that handles are compared without regard to case:
  // "@lumo" is taken because "@Lumo" exists.
  struct Case {
    std::string handle, password, role;
    int status;
    const char* code;
  } cases[] = {
      {"@lumo", "other password", "member", 409, "handle-taken"},
      {"lumo2", "other password", "member", 400, "bad-handle"},
      {"@lumo2", "", "member", 400, "weak-password"},
      {"@lumo2", "other password", "owner", 400, "bad-role"},
  };
  for (const auto& c : cases) {
    Answer a = add(c.handle, c.password, c.role);
    EXPECT_EQ(a.status, c.status) << c.handle;
    EXPECT_EQ(a.json()["code"], c.code) << c.handle;
  }
  std::string lumo = (*env.s().login("@lumo", "first password", "d1", true))["token"];

  EXPECT_EQ(env.api("DELETE", "/api/admin/users/@nobody", nullptr, env.admin).status, 404);
  // The path decodes to "@LUMO", a third spelling of the same handle, and must still find the
  // account.
  ASSERT_EQ(env.api("DELETE", "/api/admin/users/%40LUMO", nullptr, env.admin).status, 200);
  // Removal ends the open session at once, not just later sign-ins.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, lumo).json()["code"], "not-signed-in");
  EXPECT_FALSE(env.s().login("@lumo", "first password", "d1"));
  // A removed account stays in the list, marked as removed and with no devices, so the count is
  // two: this one and @Root.
  json users = env.api("GET", "/api/admin/users", nullptr, env.admin).json()["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(
      users[0],
      (json{{"handle", "@Lumo"}, {"displayName", "Lumo"}, {"role", "member"}, {"removed", true}, {"devices", 0}}));
  // For a second removal the account counts as missing, although the list still shows it.
  EXPECT_EQ(env.api("DELETE", "/api/admin/users/@lumo", nullptr, env.admin).status, 404);

  // Adding the handle again answers with "reinstated" and keeps the spelling of the first
  // creation, "@Lumo", although "@lumo" was sent. The new password replaces the old one.
  Answer back = add("@lumo", "second password", "member");
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.json()["reinstated"], true);
  EXPECT_EQ(back.json()["handle"], "@Lumo");
  EXPECT_FALSE(env.s().login("@lumo", "first password", "d1"));
  EXPECT_TRUE(env.s().login("@lumo", "second password", "d1"));
}

// At first @Root is the sole administrator and can be neither demoted nor deleted. Once @lumo is
// promoted, the same demotion succeeds, so the order of the two halves matters.
TEST(Admin, TheLastAdministratorStays) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string member = env.member("@lumo");
  Answer demote = env.api("PUT", "/api/admin/users/@root/role", {{"role", "member"}}, env.admin);
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(demote.json()["code"], "last-admin");
  EXPECT_EQ(env.api("DELETE", "/api/admin/users/@root", nullptr, env.admin).status, 409);
  // An unknown role is reported as such even for the last administrator, so the role's name is
  // judged before the last-administrator rule.
  EXPECT_EQ(env.api("PUT", "/api/admin/users/@root/role", {{"role", "boss"}}, env.admin).json()["code"], "bad-role");
  EXPECT_EQ(env.api("PUT", "/api/admin/users/@nobody/role", {{"role", "admin"}}, env.admin).status, 404);

  // The token in use below was issued while @lumo was still a member. It gains the new rights
  // without another sign-in.
  ASSERT_EQ(env.api("PUT", "/api/admin/users/@lumo/role", {{"role", "admin"}}, env.admin).status, 200);
  EXPECT_EQ(env.api("GET", "/api/admin/users", nullptr, member).status, 200);           // checked on every call
  EXPECT_EQ(env.api("DELETE", "/api/admin/users/@lumo", nullptr, member).status, 409);  // not oneself
  ASSERT_EQ(env.api("PUT", "/api/admin/users/@root/role", {{"role", "member"}}, member).status, 200);
  // The demoted account is still signed in: it gets "not-admin" and not a sign-in error.
  EXPECT_EQ(env.api("GET", "/api/admin/users", nullptr, env.admin).json()["code"], "not-admin");
}

// @Root already fills the limit of one, so both ways to gain a second administrator, promoting an
// account and creating one, must be refused.
TEST(Admin, AdministratorLimit) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  env.member("@lumo");
  ASSERT_EQ(env.s().control("POST", "/_control/limits", {{"admins", 1}}).status, 200);
  Answer promote = env.api("PUT", "/api/admin/users/@lumo/role", {{"role", "admin"}}, env.admin);
  EXPECT_EQ(promote.status, 403);
  EXPECT_EQ(promote.json()["code"], "admin-limit");
  Answer add = env.api("POST", "/api/admin/users",
                       {{"handle", "@boss"}, {"password", "long enough"}, {"role", "admin"}}, env.admin);
  EXPECT_EQ(add.json()["code"], "admin-limit");
  // With the limit reached, the limits answer itself carries the refusal as text.
  EXPECT_TRUE(env.api("GET", "/api/admin/limits", nullptr, env.admin).json()["admins"]["refusal"].is_string());
}

TEST(Admin, PasswordResetSignsTheAccountOutEverywhere) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // The account is seeded without a sign-in because the full login answers are needed below, and
  // env.member hands back just a token.
  ASSERT_TRUE(env.s().seed_account("@lumo", kMemberPassword));
  json a = *env.s().login("@lumo", kMemberPassword, "d1", true);
  json b = *env.s().login("@lumo", kMemberPassword, "d2", true);
  EXPECT_EQ(env.api("PUT", "/api/admin/users/@lumo/password", {{"password", "x"}}, env.admin).json()["code"],
            "weak-password");
  ASSERT_EQ(env.api("PUT", "/api/admin/users/@lumo/password", {{"password", "reset password"}}, env.admin).status, 200);
  // Both the session token and the remember token must be dead. If the second survived, a client
  // could resume the session that the reset was meant to end.
  for (const json& s : {a, b}) {
    EXPECT_EQ(env.api("GET", "/api/account", nullptr, s["token"]).status, 401);
    EXPECT_EQ(
        env.api("POST", "/api/session/resume", {{"rememberToken", s["rememberToken"]}, {"deviceId", "d1"}}).status,
        401);
  }
  EXPECT_TRUE(env.s().login("@lumo", "reset password", "d1"));
  // The administrator who made the reset keeps their own session.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, env.admin).status, 200);
}

TEST(Members, VisiblePeopleFollowTheScopePreference) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  std::string lumo = env.member("@lumo");
  env.member("@mira");
  auto project = env.s().seed_project("Game", {"@lumo"});
  ASSERT_TRUE(project);
  // Returns the handles in the order of the answer, so comparing the vectors checks the sorting as
  // well as the content.
  auto handles = [&](const std::string& path, const std::string& token) {
    json members = env.api("GET", path, nullptr, token).json()["members"];
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m["handle"]);
    return out;
  };
  // The order ignores case: by plain bytes "@Root" would come first, as "R" sorts before "l".
  EXPECT_EQ(handles("/api/members", lumo), (std::vector<std::string>{"@lumo", "@mira", "@Root"}));
  json me = env.api("GET", "/api/members", nullptr, lumo).json()["members"][0];
  EXPECT_EQ(me["online"], true);
  EXPECT_EQ(me["role"], "member");
  EXPECT_EQ(me["hasAvatar"], false);

  ASSERT_EQ(env.api("PUT", "/api/preferences", {{"membersScope", "project"}}, env.admin).status, 200);
  // In project scope neither @mira nor @Root is listed, since @lumo is the one member the project
  // was seeded with.
  EXPECT_EQ(handles("/api/members?project=" + (*project)["id"].get<std::string>(), lumo),
            (std::vector<std::string>{"@lumo"}));
  EXPECT_EQ(env.api("GET", "/api/members?project=nothing", nullptr, lumo).status, 404);

  // Seen long ago means not online.
  ASSERT_TRUE(env.s().advance_clock(std::chrono::seconds(121)));
  json later = env.api("GET", "/api/members", nullptr, env.admin).json()["members"];
  // The administrator's own request comes after the clock moved and counts as being seen, so @Root
  // is the one entry that shows online.
  for (const auto& m : later) EXPECT_EQ(m["online"], m["handle"] == "@Root") << m.dump();

  ASSERT_EQ(env.api("PUT", "/api/preferences", {{"organizationEnabled", false}}, env.admin).status, 200);
  Answer off = env.api("GET", "/api/members", nullptr, lumo);
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.json()["code"], "not-enabled");
}

}  // namespace
}  // namespace testserver_tests
