#include <gtest/gtest.h>

#include "daemon/requests/testutil.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "store/client.h"

namespace norvane::daemon::requests {
namespace {

using testing::Served;
namespace op = messages::op;

class PassThrough : public Served {
 protected:
  Passed pass(op::Api request) {
    auto task = api(state, std::move(request));
    return async::block_on(std::move(task));
  }
  std::size_t account_reads() {
    std::size_t n = 0;
    for (const auto& r : server->requests().value_or(nlohmann::json::array()))
      if (r.value("method", "") == "GET" && r.value("target", "") == "/api/account") ++n;
    return n;
  }
};

TEST_F(PassThrough, AnswersEveryStatusAndResumesOnceOn401) {
  const std::string origin = server->http_origin();
  Passed ok = pass(op::Api{origin, "GET", "/api/account", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(ok.outcome) << ok.outcome.error().message;
  EXPECT_EQ(*ok.outcome->find("status")->if_u64(), 200u);
  EXPECT_NE(ok.outcome->find("body")->if_object(), nullptr);

  Passed missing = pass(op::Api{origin, "GET", "/api/no-such-thing", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(missing.outcome);
  EXPECT_EQ(*missing.outcome->find("status")->if_u64(), 404u);

  // A session the server no longer knows: one resume from the remembered sign-in, then the repeat.
  auto login = run({"login", "--server", origin, "--user", "boss", "--remember"});
  ASSERT_EQ(login.code, 0) << login.serialize();
  const std::size_t before = account_reads();
  state->engine->store()->store_session(origin, "boss", std::string(64, 'f'));
  Passed resumed = pass(op::Api{origin, "GET", "/api/account", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(resumed.outcome) << resumed.outcome.error().message;
  EXPECT_EQ(*resumed.outcome->find("status")->if_u64(), 200u);
  EXPECT_EQ(account_reads() - before, 2u);
}

TEST_F(PassThrough, AServerWithoutAUserIsNotSignedInAndAnnounced) {
  Passed refused = pass(op::Api{"http://127.0.0.1:9", "GET", "/api/account", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().message, "not signed in to that server");
  EXPECT_EQ(refused.signed_out, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace norvane::daemon::requests
