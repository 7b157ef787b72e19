#include <gtest/gtest.h>

#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/client.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;
namespace op = messages::op;

class SignInRequests : public Served {
 protected:
  std::optional<store::HostTrust> host(const std::string& origin) {
    return state->engine->store()->with_trust([&](store::TrustFile& t) { return t.get_host(origin); });
  }
};

TEST_F(SignInRequests, TrustPinsAndNeedsForceToReplaceAPin) {
  const std::string origin = "https://builds.example:8443";
  EXPECT_TRUE(trust(*state, op::Trust{origin, std::nullopt, std::nullopt, false}));
  EXPECT_FALSE(host(origin));

  ASSERT_TRUE(trust(*state, op::Trust{origin, "  ab:cd  ", true, false}));
  ASSERT_TRUE(host(origin));
  EXPECT_EQ(host(origin)->fingerprint, "AB:CD");
  EXPECT_EQ(host(origin)->mode, store::TrustMode::Pin);

  auto refused = trust(*state, op::Trust{origin, std::nullopt, true, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(json::to_json(refused.error().extra), R"({"code":"needs-force"})");
  EXPECT_EQ(host(origin)->mode, store::TrustMode::Pin);

  ASSERT_TRUE(trust(*state, op::Trust{origin, std::nullopt, true, true}));
  EXPECT_EQ(host(origin)->mode, store::TrustMode::Ca);
  EXPECT_FALSE(trust(*state, op::Trust{"not a server", std::nullopt, true, true}));
}

TEST_F(SignInRequests, LoginRecordsTheServersHandleAndAnnouncesAfterTheReply) {
  const std::string origin = server->http_origin();
  auto wrong = await_signed(login(state, op::Login{origin, "boss", "nope", false, std::nullopt}));
  ASSERT_FALSE(wrong.outcome);
  EXPECT_EQ(json::to_json(wrong.outcome.error().extra), R"({"code":"bad-credentials"})");
  EXPECT_FALSE(wrong.change);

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
  auto nobody = await_signed(logout(state, op::Logout{" http://elsewhere.example ", false}));
  ASSERT_FALSE(nobody.outcome);
  EXPECT_EQ(nobody.outcome.error().message, "not signed in to  http://elsewhere.example ");
}

}  // namespace
}  // namespace norvane::daemon::requests
