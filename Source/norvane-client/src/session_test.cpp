// Sign-in sessions and trusted connections against the test server, over real sockets.
#include "session.h"

#include "store/client.h"
#include "store/credentials.h"
#include "store/testutil.h"
#include "testserver_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <thread>

namespace norvane::session {
namespace {

using ::testing::HasSubstr;
using testserver::harness::TestServer;
using njson = nlohmann::json;

// Tests pass this handle in other spellings too: FirstAdminSetUpThenSignInAndSignedInCalls looks
// the session up as "BOSS" and must find it, so the leading @ and the letter case don't tell
// accounts apart.
constexpr const char* kAdmin = "@boss";
// The password change in ARequestWhoseAnswerIsLostIsSentAgainOnlyWhenRepeatingIsHarmless spells
// this text out in its JSON body as the current password, so the two must be changed together.
constexpr const char* kPassword = "correct horse battery";

// ASSERT macros can't be used in a function that returns a value, so a failed start is recorded
// and null is returned. The caller must check the pointer before using it.
std::unique_ptr<TestServer> start_server(testserver::harness::Options o = {}) {
  auto s = TestServer::start(std::move(o));
  if (!s) ADD_FAILURE() << s.error();
  return s ? std::move(*s) : nullptr;
}

// Null after a recorded failure, as with start_server. Opening the same folder a second time gives
// a store that shares only the files with the first, which is how the tests stand in for a new
// process.
std::shared_ptr<store::Store> open_store(const std::filesystem::path& dir) {
  auto s = store::Store::open(dir);
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? *s : nullptr;
}

// Replaces whatever was pinned for the origin before. A failed ASSERT here leaves only this
// helper: the test is marked as failed but goes on running.
void pin(store::Store& st, const std::string& origin, const std::string& fp) {
  auto r = st.with_trust([&](store::TrustFile& t) { return t.pin_host(origin, fp); });
  ASSERT_TRUE(r) << r.error().text();
}

// Counts exact matches of the whole recorded target, so a query string would make a different one.
// The count runs from the server's start or from the last DELETE of /_control/requests, and a log
// that can't be read gives 0.
std::size_t count_requests(const TestServer& server, const std::string& path) {
  auto list = server.requests();
  if (!list) return 0;
  std::size_t n = 0;
  for (const auto& r : *list)
    if (r.value("target", "") == path) ++n;
  return n;
}

// The record's header NAME, with VALUE when given.
bool has_header(const njson& record, std::string_view name, std::optional<std::string> value = std::nullopt) {
  // Without a value the header's mere presence is enough; with one, the recorded text must equal
  // it exactly.
  const auto found = testserver::harness::recorded_header(record, name);
  return found && (!value || *found == *value);
}

// Blocks the calling thread until the task is done, so two calls that must overlap need a thread
// each or async::spawn.
template <class T>
T run(async::Task<T> t) {
  return async::block_on(std::move(t));
}

// ---- trust ----

TEST(TrustedConnection, PinnedServerIsAcceptedAndAnotherCertificateIsAChangedIdentity) {
  testserver::harness::Options o;
  o.tls = true;
  auto server = start_server(o);
  ASSERT_TRUE(server);
  store::testing::TempFolder dir;
  auto st = open_store(dir.path());
  ASSERT_TRUE(st);
  const std::string origin = server->https_origin();

  // Pinned in lower case: fingerprints match ignoring letter case.
  std::string lower = server->fingerprint();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  pin(*st, origin, lower);
  {
    auto sc = st->client_for(origin);
    ASSERT_TRUE(sc);
    auto info = run(http::call_json<json::Value>(*sc, "GET", "/api/server"));
    ASSERT_TRUE(info) << info.error().text();
    // The connection notes the fingerprint as the server presents it, not as it was pinned: the
    // pin is in lower case here, and the noted one still equals the server's own spelling.
    EXPECT_EQ(sc->tls->seen->get(), server->fingerprint());
  }

  // Another first pair than the certificate's, which is made afresh for each server (AA one time in 256).
  const std::string other = (server->fingerprint().starts_with("AA") ? "BB:" : "AA:") + server->fingerprint().substr(3);
  // substr(3) drops the first pair and its colon, so "3F:9C:..." becomes "AA:9C:...": the same
  // length and form, with only the first pair different. The client is asked for again afterwards
  // so that it works with the new pin.
  pin(*st, origin, other);
  auto changed_sc = st->client_for(origin);
  ASSERT_TRUE(changed_sc);
  auto refused = run(http::call_json<json::Value>(*changed_sc, "GET", "/api/server"));
  ASSERT_FALSE(refused);
  const auto* trust = refused.error().trust();
  ASSERT_NE(trust, nullptr);
  const auto* changed = std::get_if<http::TrustError::IdentityChanged>(&trust->v);
  ASSERT_NE(changed, nullptr);
  // The error gives the pin back as it was stored and the certificate as it was presented, so a
  // person can compare the two.
  EXPECT_EQ(changed->expected, other);
  EXPECT_EQ(changed->presented, server->fingerprint());
  // Compares the whole object, so a further key in the machine-readable error would fail here as
  // well.
  EXPECT_EQ(njson::parse(json::to_json(refused.error().keys())),
            (nlohmann::json{{"expected", other}, {"fingerprint", server->fingerprint()}}));
  EXPECT_THAT(refused.error().text(), HasSubstr("'norvane trust 127.0.0.1:"));

  // A pin that is only a part of the fingerprint, or nothing at all, is another certificate too.
  for (const std::string& part :
       {server->fingerprint().substr(0, 94), server->fingerprint().substr(0, 2), std::string()}) {
    // The parts are 94 of the 95 characters, the first pair alone, and nothing. They would pass if
    // the comparison looked only at a prefix, or took an empty pin to mean that no check is
    // wanted.
    SCOPED_TRACE("pinned '" + part + "'");
    pin(*st, origin, part);
    auto sc = st->client_for(origin);
    ASSERT_TRUE(sc);
    auto answer = run(http::call_json<json::Value>(*sc, "GET", "/api/server"));
    ASSERT_FALSE(answer);
    const auto* why = answer.error().trust();
    ASSERT_NE(why, nullptr) << answer.error().text();
    const auto* differs = std::get_if<http::TrustError::IdentityChanged>(&why->v);
    ASSERT_NE(differs, nullptr) << answer.error().text();
    EXPECT_EQ(differs->expected, part);
    EXPECT_EQ(differs->presented, server->fingerprint());
  }

  // Once the server is gone, the same bundle's failures are about reaching it, not about its identity.
  st->clear_clients();
  // changed_sc keeps its client bundle usable after clear_clients, so the next call really tries
  // to connect and fails because the server is gone.
  ASSERT_TRUE(server->stop());
  auto down = run(http::call_json<json::Value>(*changed_sc, "GET", "/api/server"));
  ASSERT_FALSE(down);
  // This bundle met a differing certificate earlier. That finding must not stick to a later
  // failure in which no certificate was presented at all.
  EXPECT_EQ(down.error().trust(), nullptr);
  EXPECT_THAT(down.error().text(), HasSubstr("nothing is answering there"));
}

TEST(TrustedConnection, UntrustedAndUnvouchedServersAreRefused) {
  testserver::harness::Options o;
  o.tls = true;
  auto server = start_server(o);
  ASSERT_TRUE(server);
  store::testing::TempFolder dir;
  auto st = open_store(dir.path());
  ASSERT_TRUE(st);
  const std::string origin = server->https_origin();

  // With no trust entry for an HTTPS origin, the refusal comes from client_for itself, before
  // there is a client to send anything with.
  auto none = st->client_for(origin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "This computer doesn't trust " + origin +
                                     " yet; run 'norvane trust' with the fingerprint the server printed when it "
                                     "started.");

  // Through certificate authorities, a self-signed certificate is vouched for by none.
  ASSERT_TRUE(st->with_trust([&](store::TrustFile& t) { return t.set_host(origin, true, std::nullopt); }));
  // Now that the origin has an entry, client_for succeeds. The certificate is judged only when the
  // connection is made, so the refusal moves from here to the call.
  auto sc = st->client_for(origin);
  ASSERT_TRUE(sc);
  auto refused = run(http::call_json<json::Value>(*sc, "GET", "/api/server"));
  ASSERT_FALSE(refused);
  const auto* trust = refused.error().trust();
  ASSERT_NE(trust, nullptr);
  ASSERT_NE(std::get_if<http::TrustError::NotVouched>(&trust->v), nullptr);
  EXPECT_THAT(refused.error().text(), HasSubstr("No certificate authority vouches for " + origin + "'s certificate ("));
}

TEST(TrustedConnection, ACertificateAuthorityTrustedByTheTestsVouchesInCaMode) {
  auto tmp = testserver::harness::make_temp_dir();
  auto authority = testserver::harness::Authority::make(tmp, "test-ca");
  ASSERT_TRUE(authority) << authority.error();
  auto leaf = authority->issue(tmp, "leaf");
  ASSERT_TRUE(leaf) << leaf.error();
  // Issued by the same authority as the good leaf, so the name is the only thing that can make it
  // fail for a server reached under another host.
  auto wrong_host = authority->issue(tmp, "elsewhere", {.hosts = {"elsewhere.example"}});
  ASSERT_TRUE(wrong_host);
  // The setting belongs to the process, not to a store, so it must be in place before the first
  // connection and is put back at the end of the test.
  tls::set_ca_file_for_testing(authority->certificate().cert.string());

  testserver::harness::Options o;
  o.certificate = *leaf;
  auto server = start_server(o);
  ASSERT_TRUE(server);
  store::testing::TempFolder dir;
  auto st = open_store(dir.path());
  const std::string origin = server->https_origin();
  ASSERT_TRUE(st->with_trust([&](store::TrustFile& t) { return t.set_host(origin, true, std::nullopt); }));
  auto sc = st->client_for(origin);
  ASSERT_TRUE(sc);
  auto ok = run(http::call_json<json::Value>(*sc, "GET", "/api/server"));
  EXPECT_TRUE(ok) << ok.error().text();

  // The flag decides whether trust is checked. With false the vouched certificate is reported as
  // trusted; with true, below, the same certificate on the same server is reported as not trusted.
  auto probe = run(tls::probe_server(origin, false));
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->trusted);
  EXPECT_EQ(probe->fingerprint, leaf->fingerprint);
  auto skipped = run(tls::probe_server(origin, true));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->trusted);

  testserver::harness::Options o2;
  o2.certificate = *wrong_host;
  auto other = start_server(o2);
  ASSERT_TRUE(other);
  // A certificate for the wrong host doesn't make the probe fail: it still returns a report, and
  // only the trusted field says no.
  auto other_probe = run(tls::probe_server(other->https_origin(), false));
  ASSERT_TRUE(other_probe);
  EXPECT_FALSE(other_probe->trusted);  // the second connection checks the host name
  tls::set_ca_file_for_testing("");
  std::filesystem::remove_all(tmp);
}

TEST(CertificateProbe, ReportsTheCertificateOfAServerNotYetTrusted) {
  testserver::harness::Options o;
  o.tls = true;
  auto server = start_server(o);
  ASSERT_TRUE(server);
  auto report = run(tls::probe_server(server->https_origin(), false));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->fingerprint, server->fingerprint());
  // Pairs of hex digits joined by colons: 32 pairs are 64 digits, and the 31 colons between them
  // make 95.
  EXPECT_EQ(report->fingerprint.size(), 95u);
  EXPECT_EQ(report->subject, "CN=Norvane Test Server, O=Norvane Tests");
  EXPECT_FALSE(report->trusted);
  // The probe's request carries no header of its own.
  auto list = server->requests();
  ASSERT_TRUE(list);
  bool seen = false;
  for (const auto& r : *list) {
    if (r.value("target", "") != "/api/server") continue;
    seen = true;
    EXPECT_FALSE(has_header(r, "X-Norvane-Client")) << r.dump();
  }
  // Without this the header check above would pass even if the probe's request had never been
  // logged, since the loop would then have checked nothing.
  EXPECT_TRUE(seen);

  // A plain HTTP origin gives an error rather than a report with an empty fingerprint.
  auto plain = run(tls::probe_server(server->http_origin(), false));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the server presented no certificate");
  ASSERT_TRUE(server->stop());
  // A port held bound but not listening: nothing answers there, and no other test's server can take it
  // meanwhile (the stopped server's own port could be).
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zero-initialised, so the port is 0 and the system picks a free one.
  // getsockname reads back which it was, in network byte order, hence ntohs below. listen is left
  // out on purpose: a connection to a port that is bound but not listening is refused.
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto down = run(tls::probe_server("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), false));
  ::close(held);
  ASSERT_FALSE(down);
  // The probe returns the bare connection error; describe_connect_error turns it into the sentence
  // people see.
  EXPECT_THAT(http::describe_connect_error("x", down.error()), HasSubstr("nothing is answering there"));
}

// ---- sessions ----

// Every session journey runs over plain HTTP and over HTTPS with a pinned certificate.
class Sessions : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before each test, with a new server and an empty settings folder, so no account or
  // session carries over. The pin needs both the origin and the open store and so comes last. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    const bool tls = GetParam();
    testserver::harness::Options o;
    o.tls = tls;
    server = start_server(o);
    ASSERT_TRUE(server);
    origin = tls ? server->https_origin() : server->http_origin();
    st = open_store(dir.path());
    ASSERT_TRUE(st);
    if (tls) pin(*st, origin, server->fingerprint());
  }
  // Works once per server: a second call gets AlreadySetUp, and tests that need another session
  // afterwards use login.
  std::expected<protocol::AccountView, SessionError> set_up_admin(bool remember) {
    return run(setup(*st, origin, server->setup_code(), kAdmin, kPassword, remember));
  }

  // Members are destroyed in reverse order: the store is let go first, then its folder, and the
  // server last.
  std::unique_ptr<TestServer> server;
  std::string origin;
  store::testing::TempFolder dir;
  std::shared_ptr<store::Store> st;
};

TEST_P(Sessions, FirstAdminSetUpThenSignInAndSignedInCalls) {
  // A wrong code must not use up the set-up: the right one is still accepted just below.
  auto wrong = run(setup(*st, origin, "not-the-code", kAdmin, kPassword, false));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<SessionError::BadSetupCode>()) << wrong.error().text();

  auto admin = set_up_admin(false);
  ASSERT_TRUE(admin) << admin.error().text();
  EXPECT_EQ(admin->handle, kAdmin);
  EXPECT_TRUE(st->has_session(origin, "BOSS"));

  auto again = set_up_admin(false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<SessionError::AlreadySetUp>());

  ASSERT_TRUE(server->seed_account("@artist", "paint brushes", "member"));
  auto bad = run(login(*st, origin, "artist", "wrong", false, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<SessionError::BadCredentials>()) << bad.error().text();
  // The spaces, the doubled @ and the capital all have to fall away: this signs in the account
  // seeded as "@artist", and the token is then found under "artist".
  auto artist = run(login(*st, origin, "  @@Artist ", "paint brushes", false, std::nullopt));
  ASSERT_TRUE(artist) << artist.error().text();
  auto tok = run(token(*st, origin, "artist"));
  ASSERT_TRUE(tok);
  auto projects = run(call_authed<json::Value>(*st, origin, "@artist", "GET", "/api/projects"));
  ASSERT_TRUE(projects) << projects.error().v.index() << ":" << projects.error().text();
  EXPECT_NE(projects->find("projects"), nullptr);

  // The sign-in requests never carry a token; the signed-in one does. All carry the client header.
  auto list = server->requests();
  ASSERT_TRUE(list);
  std::size_t signed_in = 0;
  for (const auto& r : *list) {
    std::string target = r.value("target", "");
    bool bearer = has_header(r, "Authorization") ||
                  (r.contains("token") && r["token"].is_string() && !r["token"].get<std::string>().empty());
    if (target == "/api/login" || target == "/api/setup" || target == "/api/session/resume") {
      EXPECT_FALSE(bearer) << target;
    }
    if (target == "/api/projects") {
      ++signed_in;
      // The token read before the call must be the one sent, which shows that a working session is
      // used as it is and not renewed.
      EXPECT_TRUE(has_header(r, "Authorization", "Bearer " + *tok)) << r.dump();
    }
    EXPECT_TRUE(has_header(r, "X-Norvane-Client", "0.5.1")) << r.dump();
  }
  // Exactly one signed-in request: the bearer check above did run, and an accepted call isn't
  // repeated.
  EXPECT_EQ(signed_in, 1u);
}

TEST_P(Sessions, RememberedSignInResumesInANewProcessAndLogOutEndsIt) {
  ASSERT_TRUE(set_up_admin(true));
  // A new store on the same settings folder holds no token, only the remembered sign-in.
  auto fresh = open_store(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->has_session(origin, kAdmin));
  auto resumed = run(call_authed<json::Value>(*fresh, origin, kAdmin, "GET", "/api/preferences"));
  ASSERT_TRUE(resumed) << resumed.error().text();
  // The new store had no token to send, so the call first had to turn the remembered sign-in into
  // a session, and it did that once.
  EXPECT_EQ(count_requests(*server, "/api/session/resume"), 1u);

  auto told = run(logout(*fresh, origin, kAdmin, false));
  ASSERT_TRUE(told) << told.error().text();
  EXPECT_TRUE(*told);
  EXPECT_FALSE(fresh->has_session(origin, kAdmin));
  EXPECT_FALSE(credentials::has_remembered(*fresh, origin, kAdmin));
  // Both ways in are gone, the token and the remembered sign-in, so the call ends as NotSignedIn.
  auto after = run(call_authed<json::Value>(*fresh, origin, kAdmin, "GET", "/api/preferences"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<SessionError::NotSignedIn>());
  EXPECT_EQ(after.error().text(), "You're not signed in.");

  // Nothing held: nothing is sent, and the server counts as told.
  std::size_t before = server->requests()->size();
  auto nothing = run(logout(*fresh, origin, kAdmin, true));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(*nothing);
  EXPECT_EQ(server->requests()->size(), before);
}

// A resume under way when the person signs out (it read the remembered sign-in just before that was
// removed) leaves no session behind: the sign-out waits for it and ends the session it brought, on the
// server too. Otherwise this computer would still count as signed in after signing out.
TEST_P(Sessions, ASignOutDuringAResumeLeavesNoSession) {
  ASSERT_TRUE(set_up_admin(true));
  auto fresh = open_store(dir.path());
  ASSERT_TRUE(fresh);
  auto held = server->add_fault({{"method", "POST"}, {"path", "/api/session/resume"}, {"hold", true}});
  ASSERT_TRUE(held) << held.error();
  // run blocks its thread, so the call and later the sign-out each get their own, leaving this one
  // free to steer the server.
  auto calling = std::async(std::launch::async, [&] {
    return run(call_authed<json::Value>(*fresh, origin, kAdmin, "GET", "/api/preferences"));
  });
  // The resume request is held once its fault is used up (the minute only bounds a hang).
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!server->control("GET", "/_control/faults").json()["faults"].empty() &&
         std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above also ends when the minute is over, so the list is read once more to tell the
  // two endings apart.
  EXPECT_TRUE(server->control("GET", "/_control/faults").json()["faults"].empty()) << "the resume was never sent";
  auto leaving = std::async(std::launch::async, [&] { return run(logout(*fresh, origin, kAdmin, false)); });
  // A sign-out that does not wait for the resume ends at once (it has nothing to send); one that waits
  // queues on the session's resume lock. Either way the resume is let go only then.
  auto resume_lock = fresh->resume_lock(origin, kAdmin);
  // The 5 ms wait on the future also paces the loop. It ends when the sign-out has finished or
  // when someone is queued on the lock; releasing the resume sooner could let it finish before the
  // sign-out began, and the overlap would go untested.
  while (leaving.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && resume_lock->waiting() == 0) {}
  ASSERT_EQ(server->control("POST", "/_control/faults/" + std::to_string((*held)["id"].get<int>()) + "/release").status,
            200);
  auto told = leaving.get();
  ASSERT_TRUE(told) << told.error().text();
  EXPECT_TRUE(*told);
  (void)calling.get();  // begun before the sign-out, it may have been answered

  EXPECT_FALSE(fresh->has_session(origin, kAdmin));
  EXPECT_FALSE(credentials::has_remembered(*fresh, origin, kAdmin));
  // One logout request shows that the session brought by the held resume was ended on the server,
  // not just dropped here.
  EXPECT_EQ(count_requests(*server, "/api/logout"), 1u);
  auto after = run(call_authed<json::Value>(*fresh, origin, kAdmin, "GET", "/api/preferences"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<SessionError::NotSignedIn>()) << after.error().text();
}

TEST_P(Sessions, AKeyFileOfTheWrongLengthMakesARememberedSignInNotSignedInWithNothingWritten) {
  store::testing::write_text(st->credentials_paths().key, std::string(31, 'k'));
  // The server accepts the set-up and the token is kept before saving the sign-in fails. The
  // caller therefore gets an error although has_session is true afterwards.
  auto admin = set_up_admin(true);
  ASSERT_FALSE(admin);
  EXPECT_TRUE(admin.error().is<SessionError::NotSignedIn>()) << admin.error().text();
  EXPECT_TRUE(st->has_session(origin, kAdmin));  // the token stays in memory
  EXPECT_FALSE(std::filesystem::exists(st->credentials_paths().file));
  // The unusable key file must stay byte for byte as it was; saving may not replace it with a new
  // key.
  EXPECT_EQ(store::testing::read_text(st->credentials_paths().key), std::string(31, 'k'));
}

TEST_P(Sessions, ConcurrentCallsWithAnExpiredTokenShareOneResume) {
  ASSERT_TRUE(set_up_admin(true));
  // Ends the sessions on the server only. The store still holds its old token, so both calls below
  // set out with one that will be refused.
  ASSERT_TRUE(server->control("POST", "/_control/expire", njson{{"all", true}}).status == 200);
  ASSERT_TRUE(server->control("DELETE", "/_control/requests").status < 300);

  // Two calls started side by side on the runtime.
  std::promise<bool> pa, pb;
  auto fa = pa.get_future(), fb = pb.get_future();
  // The coroutine reaches st and origin through this lambda object and refers to the promise it is
  // given, so all of them must outlive it. Waiting on both futures before the test ends sees to
  // that.
  auto call = [&](std::string path, std::promise<bool>& done) -> async::Task<void> {
    auto op = call_authed<json::Value>(*st, origin, kAdmin, "GET", std::move(path));
    auto r = co_await std::move(op);
    done.set_value(r.has_value());
  };
  auto ta = call("/api/preferences", pa);
  auto tb = call("/api/projects", pb);
  async::spawn(std::move(ta));
  async::spawn(std::move(tb));
  std::pair<bool, bool> both{fa.get(), fb.get()};
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  // Two refused calls but one resume: the call that didn't send it has to go on with the session
  // the other one obtained.
  EXPECT_EQ(count_requests(*server, "/api/session/resume"), 1u);
}

TEST_P(Sessions, ServerRefusalsBecomeTheirSessionErrors) {
  ASSERT_TRUE(set_up_admin(true));
  struct Case {
    std::string name;
    njson fault;
    std::function<bool(const SessionError&)> check;
  };
  // Takes the fault by value and adds the login path, so each case lists only what is special
  // about its answer.
  auto login_fault = [](njson f) {
    f["path"] = "/api/login";
    return f;
  };
  // The error code goes before the status: a 429 with "bad-credentials" is BadCredentials, not
  // Throttled. A 401 without a code stays a Client error carrying the server's own sentence.
  const std::vector<Case> cases = {
      {"429 with bad-credentials", login_fault({{"status", 429}, {"code", "bad-credentials"}, {"error", "No."}}),
       [](const SessionError& e) { return e.is<SessionError::BadCredentials>() && e.text() == "No."; }},
      {"429 without a wait", login_fault({{"status", 429}, {"code", "too-many-attempts"}, {"error", "Slow down."}}),
       [](const SessionError& e) {
         // The answer names no wait, so retry_after keeps the default of 30 from its declaration.
         auto* t = std::get_if<SessionError::Throttled>(&e.v);
         return t && t->retry_after == 30 && t->message == "Slow down.";
       }},
      {"device limit without devices", login_fault({{"status", 409}, {"code", "device-limit"}}),
       [](const SessionError& e) {
         auto* d = std::get_if<SessionError::DeviceLimit>(&e.v);
         return d && d->devices.empty() &&
                e.text() ==
                    "Your account is signed in on as many devices as the server allows; sign out on one of them to "
                    "use this one.";
       }},
      {"device limit with an unreadable list",
       login_fault({{"status", 409}, {"code", "device-limit"}, {"extra", {{"devices", {{{"id", 1}}}}}}}),
       [](const SessionError& e) {
         // The entry's id is a number and its other fields are absent. A list that can't be
         // decoded still gives DeviceLimit, with no devices, so the person learns the real reason
         // for the refusal.
         auto* d = std::get_if<SessionError::DeviceLimit>(&e.v);
         return d && d->devices.empty();
       }},
      {"401 not-signed-in", login_fault({{"status", 401}, {"code", "not-signed-in"}}),
       [](const SessionError& e) { return e.is<SessionError::NotSignedIn>(); }},
      {"401 without code", login_fault({{"status", 401}, {"error", "Who?"}}),
       [](const SessionError& e) { return e.is<SessionError::Client>() && e.text() == "Who?"; }},
      {"busy", login_fault({{"status", 503}, {"code", "busy"}}),
       [](const SessionError& e) {
         return e.is<SessionError::Busy>() &&
                e.text() == "The server is busy checking passwords; try again in a moment.";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->clear_faults());
    ASSERT_TRUE(server->add_fault(c.fault));
    // The password is right, so only the fault can cause the refusal.
    auto r = run(login(*st, origin, kAdmin, kPassword, true, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_TRUE(c.check(r.error())) << r.error().text();
  }
  ASSERT_TRUE(server->clear_faults());

  // A signed-in call refused twice resumes once and gives up.
  ASSERT_TRUE(server->add_fault({{"path", "/api/projects"}, {"status", 401}, {"code", "not-signed-in"}, {"count", 2}}));
  ASSERT_TRUE(server->control("DELETE", "/_control/requests").status < 300);
  // The fault answers two requests, the first try and its repeat. The resume in between succeeds,
  // and the second refusal is final: two project requests, one resume.
  auto twice = run(call_authed<json::Value>(*st, origin, kAdmin, "GET", "/api/projects"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<SessionError::NotSignedIn>());
  EXPECT_EQ(count_requests(*server, "/api/projects"), 2u);
  EXPECT_EQ(count_requests(*server, "/api/session/resume"), 1u);

  // Another 401 code is returned as it is, without a resume.
  ASSERT_TRUE(server->add_fault({{"path", "/api/projects"}, {"status", 401}, {"code", "other"}, {"error", "Nope."}}));
  auto other = run(call_authed<json::Value>(*st, origin, kAdmin, "GET", "/api/projects"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<SessionError::Client>());
  // The log wasn't cleared since the previous check, so a count still at 1 means that this call
  // added no resume.
  EXPECT_EQ(count_requests(*server, "/api/session/resume"), 1u);
}

TEST_P(Sessions, ARequestWhoseAnswerIsLostIsSentAgainOnlyWhenRepeatingIsHarmless) {
  ASSERT_TRUE(set_up_admin(false));
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    bool ok;
    std::size_t sent;
  };
  // A repeated delete answers "unknown project" and a repeated password change "wrong password", though
  // the first one did what was asked: only reads are sent again.
  auto made = run(call_authed_raw(*st, origin, kAdmin, "POST", "/api/admin/projects", R"({"name":"Deleted Once"})"));
  ASSERT_TRUE(made) << made.error().text();
  // The delete case needs a project that exists, so that its first request really succeeds on the
  // server and only the answer is lost.
  const std::string id = njson::parse(*made)["project"]["id"];
  const std::vector<Case> cases = {
      {"POST", "/api/admin/projects", R"({"name":"Lost Answer"})", false, 1},
      {"GET", "/api/preferences", std::nullopt, true, 2},
      {"DELETE", "/api/admin/projects/" + id, R"({"confirm":"Deleted Once"})", false, 1},
      {"PUT", "/api/account/password", R"({"current":"correct horse battery","new":"another horse battery"})", false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The call goes out on a connection already used; the server runs it, then closes without answering.
    ASSERT_TRUE(run(call_authed<json::Value>(*st, origin, kAdmin, "GET", "/api/projects")));
    // Clears the log after the warm-up call, so the count covers only the request under test and
    // any repeat of it.
    ASSERT_TRUE(server->control("DELETE", "/_control/requests").status < 300);
    ASSERT_TRUE(server->add_fault({{"method", c.method}, {"path", c.path}, {"drop", "after"}}));
    auto r = run(call_authed_raw(*st, origin, kAdmin, c.method, c.path, c.body));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
    if (!r) {
      EXPECT_THAT(r.error().text(), HasSubstr("the connection was cut off"));
    }
    // Only the GET arrives twice and succeeds. The others arrive once and report a cut connection
    // even though the server ran them, so an error here doesn't mean that nothing was changed.
    EXPECT_EQ(count_requests(*server, c.path), c.sent);
  }
}

TEST_P(Sessions, LogOutOutcomes) {
  ASSERT_TRUE(set_up_admin(true));
  ASSERT_TRUE(server->add_fault({{"path", "/api/logout"}, {"status", 500}}));
  auto failed = run(logout(*st, origin, kAdmin, false));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<SessionError::Client>());
  // The token and the remembered sign-in are removed even when the server answers with an error,
  // so a failed log-out never leaves this computer signed in.
  EXPECT_FALSE(st->has_session(origin, kAdmin));
  EXPECT_FALSE(credentials::has_remembered(*st, origin, kAdmin));

  ASSERT_TRUE(set_up_admin(true).error().is<SessionError::AlreadySetUp>());
  ASSERT_TRUE(run(login(*st, origin, kAdmin, kPassword, true, std::nullopt)));
  // A 401 means the session is already over on the server, which is what a log-out wants, so it
  // counts as told and not as a failure.
  ASSERT_TRUE(server->add_fault({{"path", "/api/logout"}, {"status", 401}}));
  auto gone = run(logout(*st, origin, kAdmin, false));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);

  ASSERT_TRUE(run(login(*st, origin, kAdmin, kPassword, false, std::nullopt)));
  ASSERT_TRUE(server->add_fault({{"path", "/api/logout"}, {"status", 200}, {"rawBody", ""}}));
  auto empty = run(logout(*st, origin, kAdmin, false));
  // Status 200 alone isn't enough: an answer without a readable body is an error.
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text(), HasSubstr("The server's answer couldn't be read"));

  ASSERT_TRUE(run(login(*st, origin, kAdmin, kPassword, false, std::nullopt)));
  st->clear_clients();  // no idle connection keeps the server waiting
  ASSERT_TRUE(server->stop());
  auto unreachable = run(logout(*st, origin, kAdmin, false));
  // An unreachable server is no error either: the result is a value, false, and the local session
  // is gone all the same.
  ASSERT_TRUE(unreachable) << unreachable.error().text();
  EXPECT_FALSE(*unreachable);
  EXPECT_FALSE(st->has_session(origin, kAdmin));
}

// A sign-out that forgets this computer still reaches the server when the session held has ended
// there: the remembered sign-in opens one to end, and the server stops accepting it. Without forget
// the server isn't asked again.
TEST_P(Sessions, AForgettingSignOutWithAnEndedSessionStillRevokesTheRememberedSignIn) {
  ASSERT_TRUE(set_up_admin(false));
  for (const bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "forget" : "keep");
    ASSERT_TRUE(run(login(*st, origin, kAdmin, kPassword, true, std::nullopt)));
    auto kept = credentials::load(st->credentials_paths(), origin, kAdmin);
    ASSERT_TRUE(kept && std::holds_alternative<credentials::Found>(*kept));
    // Copied before the log-out removes it from this computer, so that it can be put back later to
    // ask the server whether it still accepts it.
    const std::string remember = std::get<credentials::Found>(*kept).token;
    ASSERT_EQ(server->control("POST", "/_control/expire", njson{{"all", true}}).status, 200);
    ASSERT_TRUE(server->control("DELETE", "/_control/requests").status < 300);

    auto told = run(logout(*st, origin, kAdmin, forget));
    ASSERT_TRUE(told) << told.error().text();
    EXPECT_TRUE(*told);
    EXPECT_FALSE(st->has_session(origin, kAdmin));
    EXPECT_FALSE(credentials::has_remembered(*st, origin, kAdmin));
    // The expired token can end nothing on the server. With forget, one resume opens a session for
    // the log-out to end; without it, no resume is sent.
    EXPECT_EQ(count_requests(*server, "/api/session/resume"), forget ? 1u : 0u);

    // The remember token as it was: the server accepts it only when it wasn't asked to forget it.
    ASSERT_TRUE(credentials::save(st->credentials_paths(), origin, kAdmin, remember));
    auto after = run(resume(*st, origin, kAdmin, ""));
    // On the first round, without forget, the restored token must still open a session; on the
    // second it must be refused.
    EXPECT_EQ(after.has_value(), !forget) << (after ? std::string("resumed") : after.error().text());
    // Clears the restored sign-in and any session it opened, so the next round starts from its own
    // login.
    ASSERT_TRUE(run(logout(*st, origin, kAdmin, false)));
  }
}

// Bool() gives false and true, so each TEST_P runs twice. The generated names become part of the
// test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, Sessions, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "PlainHttp"; });

}  // namespace
}  // namespace norvane::session
