// Sign-in and sign-in sessions: set-up, log-in, throttling, device limit, resume, log-out, expiry.
#include "env.h"

#include <chrono>

namespace testserver_tests {
namespace {

// The defaults make a body that set-up accepts once the code is right, so a test changes one
// argument and can tie the refusal to it. The body carries no display name.
json setup_body(const std::string& code, const std::string& handle = "@Ada",
                const std::string& password = "long enough") {
  return {{"code", code},          {"handle", handle},       {"password", password},
          {"deviceId", "d-setup"}, {"deviceName", "Laptop"}, {"remember", true}};
}

// The steps depend on their order: the server starts without an account, a wrong code must leave
// set-up open for the right one, and the first success closes it for good.
TEST(Setup, FirstAdminOnceThenAlreadySetUp) {
  auto started = TestServer::start();
  ASSERT_TRUE(started) << started.error();
  TestServer& s = **started;
  EXPECT_EQ(s.raw("GET", "/api/server").json()["needsSetup"], true);
  // Before set-up nobody can sign in.
  EXPECT_EQ(s.api("POST", "/api/login", login_body("@Ada", "long enough", "d1")).json()["code"], "bad-credentials");

  // Adding a character to the real code gives one that is certain to differ, whatever code the
  // server made up.
  Answer wrong = s.api("POST", "/api/setup", setup_body(s.setup_code() + "x"));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json()["code"], "bad-setup-code");

  Answer ok = s.api("POST", "/api/setup", setup_body(s.setup_code()));
  ASSERT_EQ(ok.status, 200) << ok.body;
  json session = ok.json();
  EXPECT_TRUE(session["token"].is_string());
  EXPECT_TRUE(session["rememberToken"].is_string());
  // The whole object is compared, so an extra or missing key fails too. The display name "Ada" was
  // never sent: it comes from the handle "@Ada" without its "@".
  EXPECT_EQ(session["user"], (json{{"handle", "@Ada"},
                                   {"displayName", "Ada"},
                                   {"statusLine", ""},
                                   {"timezone", "UTC"},
                                   {"role", "admin"},
                                   {"hasAvatar", false}}));
  EXPECT_EQ(s.raw("GET", "/api/server").json()["needsSetup"], false);

  // The right code and a made-up one get the same 409, so once an admin exists the answer no
  // longer depends on the code.
  for (const std::string& code : {s.setup_code(), std::string("nonsense")}) {
    Answer again = s.api("POST", "/api/setup", setup_body(code, "@Other"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["code"], "already-set-up");
  }
}

// The first four rows break the rule for a handle or a password. The last two break the shape of
// the body: one leaves out required keys, the other sends the code as a number.
TEST(Setup, RefusesBadHandlesAndWeakPasswords) {
  auto started = TestServer::start();
  ASSERT_TRUE(started);
  TestServer& s = **started;
  struct Case {
    json body;
    const char* code;
  } cases[] = {
      {setup_body(s.setup_code(), "Ada"), "bad-handle"},
      {setup_body(s.setup_code(), "@"), "bad-handle"},
      {setup_body(s.setup_code(), "@a b"), "bad-handle"},
      {setup_body(s.setup_code(), "@Ada", "short"), "weak-password"},
      {json{{"code", s.setup_code()}, {"handle", "@Ada"}}, "bad-request"},
      {json{{"code", 12},
            {"handle", "@Ada"},
            {"password", "long enough"},
            {"deviceId", "d"},
            {"deviceName", "n"},
            {"remember", false}},
       "bad-request"},
  };
  // The rows share one server, so each refusal must leave set-up open. If a row were accepted by
  // mistake, the rows after it would get 409 instead of 400.
  for (const auto& c : cases) {
    Answer a = s.api("POST", "/api/setup", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.json()["code"], c.code) << c.body.dump();
  }
  EXPECT_EQ(s.raw("GET", "/api/server").json()["needsSetup"], true);
  // A code that only differs by blanks is not the code: it is compared as typed.
  EXPECT_EQ(s.api("POST", "/api/setup", setup_body(" " + s.setup_code())).json()["code"], "bad-setup-code");
}

// The account is stored as "@MixedCase" and signs in as "@mixedcase" and "@MIXEDCASE". The answer
// must give the stored spelling, not the one typed.
TEST(Login, HandlesMatchIgnoringCaseAndAnswerTheStoredSpelling) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  ASSERT_TRUE(env.s().seed_account("@MixedCase", kMemberPassword));
  Answer a = env.api("POST", "/api/login", login_body("@mixedcase", kMemberPassword, "d1"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["user"]["handle"], "@MixedCase");
  EXPECT_EQ(a.json()["user"]["role"], "member");
  // A remember token only when asked for.
  EXPECT_FALSE(a.json().contains("rememberToken"));
  Answer remembered = env.api("POST", "/api/login", login_body("@MIXEDCASE", kMemberPassword, "d1", true));
  EXPECT_TRUE(remembered.json()["rememberToken"].is_string());
  // The token tested is from the first log-in, so a second log-in on the same device must not end
  // the session already open there.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, a.json()["token"]).status, 200);
}

TEST(Login, KeyOrderAndUnknownKeysDoNotMatter) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // Written as text so that the test itself decides the key order. It also holds a nested unknown
  // key and a null replaceDevice, which must count as no device to replace.
  std::string body = R"({"extra":{"nested":[1,{"deep":null}]},"replaceDevice":null,"remember":false,)"
                     R"("deviceName":"PC","deviceId":"d1","password":"admin password","handle":"@root"})";
  // The body is already text, so it goes through raw(), with the content type and client version
  // headers given by hand.
  Answer a =
      env.s().raw("POST", "/api/login", body, {{"Content-Type", "application/json"}, {"X-Norvane-Client", "0.5.1"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["user"]["handle"], "@Root");
}

TEST(Login, BadCredentials) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // Creates an account and deletes it again, so that "@gone" is a handle that once existed, unlike
  // "@nobody", which never did.
  std::string gone = env.member("@gone");
  ASSERT_EQ(env.api("DELETE", "/api/admin/users/@gone", nullptr, env.admin).status, 200);
  struct Case {
    const char* handle;
    const char* password;
  } cases[] = {{"@Root", "wrong password"}, {"@Root", ""}, {"@nobody", kAdminPassword}, {"@gone", kMemberPassword}};
  // A wrong password, an empty one, an unknown handle and a deleted account all get the same
  // status and code, so the answer does not tell which handles exist. Only two rows fail on
  // "@Root", fewer than the five failures that bring a pause, so no row meets a 429.
  for (const auto& c : cases) {
    Answer a = env.api("POST", "/api/login", login_body(c.handle, c.password, "d9"));
    EXPECT_EQ(a.status, 403) << c.handle;
    EXPECT_EQ(a.json()["code"], "bad-credentials") << c.handle;
    EXPECT_FALSE(a.json().value("error", "").empty());
  }
}

TEST(Login, RepeatedBadPasswordsPauseSigningIn) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // The waits below are whole seconds left of the pause: the clock moves only when the test says.
  ASSERT_TRUE(env.s().freeze_clock());
  // The five failures are still answered as bad credentials, the fifth included. The pause shows
  // from the sixth attempt on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(env.api("POST", "/api/login", login_body("@root", "wrong", "d1")).json()["code"], "bad-credentials");
  }
  // Paused now, even for the right password, and whatever the spelling of the handle.
  Answer paused = env.api("POST", "/api/login", login_body("@ROOT", kAdminPassword, "d1"));
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(paused.json()["code"], "too-many-attempts");
  // The body gives the wait as a number and the header gives it as text; both must say the same.
  // With the clock frozen, the full 30 seconds are left.
  EXPECT_EQ(paused.json()["retryAfter"], 30);
  EXPECT_EQ(paused.header("Retry-After"), "30");
  // Another handle is not paused.
  ASSERT_TRUE(env.s().seed_account("@other", kMemberPassword));
  // This log-in uses the same device id "d1" as the failures, so the pause belongs to the handle
  // and not to the device.
  EXPECT_EQ(env.api("POST", "/api/login", login_body("@other", kMemberPassword, "d1")).status, 200);

  // 20 of the 30 seconds have passed, so 10 must be left.
  ASSERT_TRUE(env.s().advance_clock(std::chrono::seconds(20)));
  Answer later = env.api("POST", "/api/login", login_body("@root", kAdminPassword, "d1"));
  EXPECT_EQ(later.status, 429);
  EXPECT_EQ(later.json()["retryAfter"], 10);
  // Now 31 seconds have passed since the pause began. The refused attempt at 20 seconds must not
  // have started it again, or it would last until 50.
  ASSERT_TRUE(env.s().advance_clock(std::chrono::seconds(11)));
  EXPECT_EQ(env.api("POST", "/api/login", login_body("@root", kAdminPassword, "d1")).status, 200);
}

TEST(Login, ThrottleThroughTheControlEndpoint) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // Starts a pause of a chosen length without any failed log-in. The handle is matched ignoring
  // case here too: "@ROOT" pauses "@root".
  ASSERT_EQ(env.s().control("POST", "/_control/throttle", {{"handle", "@ROOT"}, {"seconds", 7}}).status, 200);
  Answer paused = env.api("POST", "/api/login", login_body("@root", kAdminPassword, "d1"));
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(paused.json()["retryAfter"], 7);
  // Clearing takes no handle and works at once: the clock is not moved before the log-in that
  // follows.
  ASSERT_EQ(env.s().control("POST", "/_control/throttle/clear").status, 200);
  EXPECT_EQ(env.api("POST", "/api/login", login_body("@root", kAdminPassword, "d1")).status, 200);
}

TEST(Login, FailuresOutsideTheWindowDoNotAddUp) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // Eight failures are more than the five that bring a pause when they come together. Spread out
  // at about 0, 100, 200 seconds and so on, they must each get 403 and never 429.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(env.api("POST", "/api/login", login_body("@root", "wrong", "d1")).status, 403) << i;
    ASSERT_TRUE(env.s().advance_clock(std::chrono::seconds(100)));  // 4 failures never fall in one 300 s window
  }
}

TEST(Login, DeviceLimitListsDevicesAndReplaceSignsOneOut) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  // Lowers the limit to two, so that "d1" and "d2" fill it and "d3" is the first device to be
  // refused.
  ASSERT_EQ(env.api("PUT", "/api/preferences", {{"maxDevicesPerUser", 2}}, env.admin).status, 200);
  ASSERT_TRUE(env.s().seed_account("@lumo", kMemberPassword));
  // Signs in with a remember token, because the test later checks that replacing "d1" ends both
  // this session and this token.
  Answer first = env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d1", true));
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d2")).status, 200);
  // The same device again never counts as a new one.
  ASSERT_EQ(env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d1")).status, 200);

  Answer refused = env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d3"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["code"], "device-limit");
  // Kept in a named object, so that the loop below does not walk through part of a temporary. Two
  // entries are expected after three log-ins, since "d1" signed in twice.
  const json devices = refused.json()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  for (const auto& d : devices) {
    EXPECT_EQ(d["owner"], "@lumo");
    EXPECT_EQ(d["current"], false);
    EXPECT_EQ(d["locksHeld"], 0);
    EXPECT_EQ(d["name"], "PC");
    EXPECT_TRUE(d["lastSeenAt"].get<std::string>().ends_with("Z"));
  }
  // A wrong password never reveals the devices.
  EXPECT_EQ(env.api("POST", "/api/login", login_body("@lumo", "wrong", "d3")).json()["code"], "bad-credentials");
  // Naming a device that is not the account's gives the refusal again.
  EXPECT_EQ(env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d3", false, "d-none")).json()["code"],
            "device-limit");

  // Naming "d1" frees its place, and the same request signs "d3" in, so the account stays at two
  // devices.
  Answer replaced = env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d3", false, "d1"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // d1 is signed out everywhere: its session token and its remember token are gone.
  Answer old = env.api("GET", "/api/account", nullptr, first.json()["token"]);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.json()["code"], "not-signed-in");
  EXPECT_EQ(
      env.api("POST", "/api/session/resume", {{"rememberToken", first.json()["rememberToken"]}, {"deviceId", "d1"}})
          .status,
      401);
  // Asked with the new session's token. The ids are compared as a list, so their order counts as
  // well as which devices are left.
  Answer list = env.api("GET", "/api/devices", nullptr, replaced.json()["token"]);
  std::vector<std::string> ids;
  const json listed = list.json();
  for (const auto& d : listed["devices"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"d2", "d3"}));
}

TEST(Resume, RememberedTokenGivesNewSessionsOnItsDeviceOnly) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  ASSERT_TRUE(env.s().seed_account("@lumo", kMemberPassword));
  Answer signed_in = env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d1", true));
  std::string remember = signed_in.json()["rememberToken"];
  // The same remember token is used twice, so resuming must not use it up. Each time it gives a
  // working session with a token of its own.
  for (int i = 0; i < 2; ++i) {
    Answer resumed = env.api("POST", "/api/session/resume", {{"rememberToken", remember}, {"deviceId", "d1"}});
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    EXPECT_NE(resumed.json()["token"], signed_in.json()["token"]);
    EXPECT_EQ(env.api("GET", "/api/account", nullptr, resumed.json()["token"]).status, 200);
  }
  // The 401 rows are the right token on another device, an unknown token, and a session token in
  // place of a remember token. Leaving out the device id is a malformed request instead, hence
  // 400.
  struct Case {
    json body;
    int status;
  } cases[] = {
      {{{"rememberToken", remember}, {"deviceId", "d2"}}, 401},
      {{{"rememberToken", "r-unknown"}, {"deviceId", "d1"}}, 401},
      {{{"rememberToken", signed_in.json()["token"]}, {"deviceId", "d1"}}, 401},
      {{{"rememberToken", remember}}, 400},
  };
  for (const auto& c : cases) {
    Answer a = env.api("POST", "/api/session/resume", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    if (c.status == 401) {
      EXPECT_EQ(a.json()["code"], "not-signed-in");
    }
  }
  // The count is 2 for the two successful resumes; the four refused ones must not be added.
  json resumes = env.s().control("GET", "/_control/resumes").json()["resumes"];
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0], (json{{"handle", "@lumo"}, {"device", "d1"}, {"count", 2}}));
}

TEST(Logout, EndsTheSessionAndForgetsTheDeviceWhenAsked) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  ASSERT_TRUE(env.s().seed_account("@lumo", kMemberPassword));
  // Each call opens a new session on "d1" with its own remember token, so the test can end one and
  // look at the others.
  auto sign_in = [&] { return env.api("POST", "/api/login", login_body("@lumo", kMemberPassword, "d1", true)).json(); };
  // Gives only the status: 200 while the session's remember token still works on "d1", 401 once it
  // is forgotten.
  auto resumes = [&](const json& session) {
    return env.api("POST", "/api/session/resume", {{"rememberToken", session["rememberToken"]}, {"deviceId", "d1"}})
        .status;
  };

  json kept = sign_in();
  json other = sign_in();  // a second session on the same device stays signed in
  Answer out = env.api("POST", "/api/logout", {{"forgetDevice", false}}, kept["token"]);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json(), json::object());
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, kept["token"]).json()["code"], "not-signed-in");
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, other["token"]).status, 200);
  // Logging out without forgetting the device ends the session token but leaves the remember token
  // usable.
  EXPECT_EQ(resumes(kept), 200);

  json forgotten = sign_in();
  EXPECT_EQ(env.api("POST", "/api/logout", {{"forgetDevice", true}}, forgotten["token"]).status, 200);
  EXPECT_EQ(resumes(forgotten), 401);
  EXPECT_EQ(resumes(kept), 401);  // every remember token of the account on that device

  // A session that has ended cannot log out again, and a request without a token is refused in the
  // same way. The session in "other" outlives the forgotten device: its own log-out below still
  // answers 200.
  EXPECT_EQ(env.api("POST", "/api/logout", {{"forgetDevice", false}}, forgotten["token"]).status, 401);
  EXPECT_EQ(env.api("POST", "/api/logout", {{"forgetDevice", false}}).status, 401);
  // The "no body" forms are accepted too.
  EXPECT_EQ(
      env.s()
          .raw("POST", "/api/logout", "null",
               {{"Authorization", "Bearer " + other["token"].get<std::string>()}, {"Content-Type", "application/json"}})
          .status,
      200);
}

TEST(Session, TokensExpireByAgeAndThroughTheControlEndpoint) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  ASSERT_TRUE(env.s().settings({{"session_lifetime_seconds", 60}}));
  std::string member = env.member("@lumo");
  // One second short of the 60-second lifetime, which leaves a little room for the real time the
  // requests take.
  ASSERT_TRUE(env.s().advance_clock(std::chrono::seconds(59)));
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, member).status, 200);
  // 59 + 2 = 61 seconds, just past the lifetime.
  ASSERT_TRUE(env.s().advance_clock(std::chrono::seconds(2)));
  Answer expired = env.api("GET", "/api/account", nullptr, member);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json()["code"], "not-signed-in");

  // Zero turns off expiry by age instead of ending sessions at once: the admin's session is over
  // 60 seconds old by now and must still work at the end.
  ASSERT_TRUE(env.s().settings({{"session_lifetime_seconds", 0}}));
  std::string again = env.member("@lumo2");
  // Ends sessions by handle, ignoring case, and answers how many. One is expected, as "@lumo2"
  // signed in once and the admin's session is left alone.
  Answer ended = env.s().control("POST", "/_control/expire", {{"handle", "@LUMO2"}});
  EXPECT_EQ(ended.json()["ended"], 1);
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, again).status, 401);
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, env.admin).status, 200);
}

TEST(Session, BusySwitchPausesEverySignInEndpoint) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  ASSERT_TRUE(env.s().settings({{"busy", true}}));
  // All three paths get the same log-in body, even those that need other fields. They must still
  // answer 503, so the busy check comes before the body is judged.
  for (const char* path : {"/api/login", "/api/setup", "/api/session/resume"}) {
    Answer a = env.api("POST", path, login_body("@root", kAdminPassword, "d1"));
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.json()["code"], "busy") << path;
  }
  // Signed-in requests go on.
  EXPECT_EQ(env.api("GET", "/api/account", nullptr, env.admin).status, 200);
}

}  // namespace
}  // namespace testserver_tests
