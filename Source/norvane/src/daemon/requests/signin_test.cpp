/*
 * Calls the trust, probe, login and logout handlers directly on the fixture's service state and
 * checks both what they answer and what they leave on record. Trust answers at once, while the
 * others are tasks that the fixture's await helpers run to their end. The fixture's server is
 * reached over plain HTTP, so a test about certificates starts a TLS server beside it. What was
 * recorded is read back from the trust entries or the registry, because an answer alone wouldn't
 * show that a refused request left things as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/client.h"
#include "testserver_harness.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;
using testing::text_of;
namespace op = messages::op;

class SignInRequests : public Served {
 protected:
  static auto start_tls_server() {
    testserver::harness::Options o;
    o.tls = true;
    return testserver::harness::TestServer::start(o);
  }
  // Goes through the same store as the handlers' engine, so it shows what is in force after a
  // call. Empty when the origin has no entry.
  std::optional<store::HostTrust> host(const std::string& origin) {
    return state->engine->store()->with_trust([&](store::TrustFile& t) { return t.get_host(origin); });
  }
};

TEST_F(SignInRequests, TrustPinsAndNeedsForceToReplaceAPin) {
  const std::string origin = "https://builds.example:8443";
  // With neither a fingerprint nor a request for Ca mode the call succeeds and records nothing.
  EXPECT_TRUE(trust(*state, op::Trust{origin, std::nullopt, std::nullopt, false}));
  EXPECT_FALSE(host(origin));

  // The fingerprint wins over the third field, which alone would ask for Ca mode. It is kept
  // trimmed and in capitals, so "  ab:cd  " becomes "AB:CD".
  ASSERT_TRUE(trust(*state, op::Trust{origin, "  ab:cd  ", true, false}));
  ASSERT_TRUE(host(origin));
  EXPECT_EQ(host(origin)->fingerprint, "AB:CD");
  EXPECT_EQ(host(origin)->mode, store::TrustMode::Pin);

  // Going from a pin to Ca mode without force, the last field, is refused and must leave the pin
  // as it was. The same request with force goes through below.
  auto refused = trust(*state, op::Trust{origin, std::nullopt, true, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(json::to_json(refused.error().extra), R"({"code":"needs-force"})");
  EXPECT_EQ(host(origin)->mode, store::TrustMode::Pin);

  ASSERT_TRUE(trust(*state, op::Trust{origin, std::nullopt, true, true}));
  EXPECT_EQ(host(origin)->mode, store::TrustMode::Ca);
  EXPECT_FALSE(trust(*state, op::Trust{"not a server", std::nullopt, true, true}));
}

TEST_F(SignInRequests, ProbeTellsTrustedChangedAndUnknownServersApart) {
  // A plain server is trusted as it is; its own answer comes with it.
  auto plain = await(probe(state, op::Probe{server->http_origin()}));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain->if_object()->at("trust").if_string(), "trusted");
  EXPECT_TRUE(plain->if_object()->at("info").if_object());

  auto secure = start_tls_server();
  ASSERT_TRUE(secure) << secure.error();
  const std::string origin = (*secure)->https_origin();
  const std::string fingerprint = (*secure)->fingerprint();

  auto unknown = await(probe(state, op::Probe{origin}));
  ASSERT_TRUE(unknown) << unknown.error().message;
  const auto& u = *unknown->if_object();
  EXPECT_EQ(*u.at("trust").if_string(), "unknown");
  EXPECT_EQ(*u.at("fingerprint").if_string(), fingerprint);
  EXPECT_EQ(*u.at("subject").if_string(), "CN=Norvane Test Server, O=Norvane Tests");
  // Only three of the keys are read above; the count makes a key added or dropped fail here too.
  EXPECT_EQ(u.size(), 6u);
  EXPECT_FALSE(host(origin));  // looking trusts nothing

  ASSERT_TRUE(trust(*state, op::Trust{origin, fingerprint, std::nullopt, false}));
  auto trusted = await(probe(state, op::Probe{origin}));
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(*trusted->if_object()->at("trust").if_string(), "trusted");

  const std::string other(fingerprint.size(), 'A');
  // One pin replaces another without force, unlike the step from a pin to Ca mode. The live
  // certificate then no longer matches the entry.
  ASSERT_TRUE(trust(*state, op::Trust{origin, other, std::nullopt, false}));
  // Compared as whole text, which fixes the set of keys and their order as well as the values.
  EXPECT_EQ(text_of(await(probe(state, op::Probe{origin}))), R"({"expected":")" + other + R"(","fingerprint":")" +
                                                                 fingerprint + R"(","origin":")" + origin +
                                                                 R"(","trust":"changed"})");

  // Counts on nothing listening at local port 9. Only the start is compared, as the cause that
  // follows isn't fixed by this test.
  EXPECT_TRUE(text_of(await(probe(state, op::Probe{"https://127.0.0.1:9"})))
                  .starts_with("error: can't reach https://127.0.0.1:9: "));
  EXPECT_FALSE(await(probe(state, op::Probe{"not a server"})));
}

// A pin the service answered as not made (trust.json couldn't be written) is not in force either.
TEST_F(SignInRequests, APinThatCouldNotBeSavedIsNotTrusted) {
  auto secure = start_tls_server();
  ASSERT_TRUE(secure) << secure.error();
  const std::string origin = (*secure)->https_origin();
  const std::string fingerprint = (*secure)->fingerprint();
  // A folder where the file goes: no rename can replace it, not even root's.
  const auto file = dir / "settings" / "trust.json";
  ASSERT_FALSE(std::filesystem::exists(file));
  std::filesystem::create_directory(file);

  auto refused = trust(*state, op::Trust{origin, fingerprint, std::nullopt, false});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("trust.json"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(host(origin));
  // Asks through the probe as well: a pin kept in memory after the failed write would show up as
  // "trusted" here.
  auto looked = await(probe(state, op::Probe{origin}));
  ASSERT_TRUE(looked) << looked.error().message;
  EXPECT_EQ(*looked->if_object()->at("trust").if_string(), "unknown");

  // This removes an empty folder only and throws otherwise, so the failed save must have left
  // nothing inside. The same request then succeeds, which shows that the failure doesn't stick.
  std::filesystem::remove(file);
  ASSERT_TRUE(trust(*state, op::Trust{origin, fingerprint, std::nullopt, false}));
  looked = await(probe(state, op::Probe{origin}));
  ASSERT_TRUE(looked) << looked.error().message;
  EXPECT_EQ(*looked->if_object()->at("trust").if_string(), "trusted");
}

TEST_F(SignInRequests, LoginRecordsTheServersHandleAndAnnouncesAfterTheReply) {
  const std::string origin = server->http_origin();
  auto wrong = await_signed(login(state, op::Login{origin, "boss", "nope", false, std::nullopt}));
  ASSERT_FALSE(wrong.outcome);
  EXPECT_EQ(json::to_json(wrong.outcome.error().extra), R"({"code":"bad-credentials"})");
  EXPECT_FALSE(wrong.change);

  // The name is typed in capitals on purpose: the registry must hold the server's spelling,
  // "@boss", not the typed one.
  auto right = await_signed(login(state, op::Login{origin, "BOSS", exec::testing::kPassword, false, std::nullopt}));
  ASSERT_TRUE(right.outcome) << right.outcome.error().message;
  ASSERT_TRUE(right.change);
  EXPECT_TRUE(right.change->signed_in);
  auto registry = store::load_registry(dir / "settings");
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->file.current);
  EXPECT_EQ(registry->file.current->handle, "@boss");

  auto out = await_signed(logout(state, op::Logout{origin, false}));
  ASSERT_TRUE(out.outcome) << out.outcome.error().message;
  EXPECT_EQ(json::to_json(*out.outcome), R"({"serverTold":true})");
  // The sentence repeats the origin as it was sent, blanks included, hence the two spaces after
  // "to" and the one at the end.
  auto nobody = await_signed(logout(state, op::Logout{" http://elsewhere.example ", false}));
  ASSERT_FALSE(nobody.outcome);
  EXPECT_EQ(nobody.outcome.error().message, "not signed in to  http://elsewhere.example ");
}

}  // namespace
}  // namespace norvane::daemon::requests
