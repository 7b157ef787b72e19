// The storage retry against a small local server: which answers and failures are sent again, and how often.
#include "transfer/retry.h"

#include "async_testutil.h"
#include "http_testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace norvane::transfer {
namespace {

// Waits of a millisecond and no jitter: the schedule's lengths are not what these cases look at.
RetryPolicy quick_policy() {
  // Five sends wait 1, 2, 4 and 8 ms, so a case that uses up its attempts sleeps for about 15 ms.
  return RetryPolicy{.attempts = 5, .first_wait = std::chrono::milliseconds(1), .jitter = [] { return 0; }};
}

// Each test gets its own local server and a client built for its origin. The routes count or
// record what arrives, so a test can check how often the bytes were sent as well as the outcome
// handed back.
class StorageRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    local.routes().Put(R"(/status/(\d+))", [this](const httplib::Request& rq, httplib::Response& rs) {
      ++hits;
      rs.status = std::stoi(rq.matches[1]);
    });
    // A redirect the storage client may not follow, and one that never ends.
    local.routes().Put("/elsewhere", [this](const httplib::Request&, httplib::Response& rs) {
      ++hits;
      rs.status = 307;
      rs.set_header("Location", "ftp://127.0.0.1/chunk");
    });
    local.routes().Put("/loop", [this](const httplib::Request&, httplib::Response& rs) {
      ++hits;
      rs.status = 307;
      rs.set_header("Location", local.origin() + "/again");
    });
    // Leaves hits alone, so that for /loop the counter shows attempts made by with_retry and not
    // the redirect hops inside one attempt.
    local.routes().Put("/again", [this](const httplib::Request&, httplib::Response& rs) {
      rs.status = 307;
      rs.set_header("Location", local.origin() + "/again");
    });
    // A storage address that moved: the bytes must reach the new one by PUT.
    for (int code : {301, 302, 303})
      local.routes().Put("/moved/" + std::to_string(code),
                         [this, code](const httplib::Request&, httplib::Response& rs) {
                           rs.status = code;
                           rs.set_header("Location", local.origin() + "/landing");
                         });
    // Only PUT is routed here, so a client that turned the redirect into a GET, as is common for
    // 301 to 303, would not get the 201.
    local.routes().Put("/landing", [this](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard lock(m);
      landed.push_back(rq.body);
      rs.status = 201;
    });
    local.start();
    auto built = http::build_server_client(local.origin(), norvane::testing::plain_policy());
    ASSERT_TRUE(built);
    sc.emplace(std::move(*built));
  }

  Outcome put(const std::string& path) {
    auto req = http::storage_request(*sc, "PUT", local.origin() + path, {});
    EXPECT_TRUE(req) << req.error().text();
    req->inner.body = "chunk bytes";
    req->inner.timeout = std::chrono::seconds(10);
    // with_retry takes the policy by reference and reads it between attempts, so it has to be a
    // named object that lives until block_on returns.
    const auto policy = quick_policy();
    return async::block_on(with_retry(std::move(*req), policy));
  }

  norvane::testing::LocalServer local;
  std::optional<http::ServerClient> sc;
  std::atomic<int> hits{0};
  std::mutex m;
  std::vector<std::string> landed;
};

TEST_F(StorageRetry, OverloadedOrBrokenAnswersAreSentFiveTimesAndOthersOnce) {
  // The statuses sit on both sides of each limit: 428 and 430 around 429, 499 just below 500, and
  // 599 at the top. A 503 on all five sends still comes back as a response, not as a failure.
  const struct {
    int status;
    int sends;
  } cases[] = {{200, 1}, {204, 1}, {400, 1}, {403, 1}, {404, 1}, {428, 1},
               {429, 5}, {430, 1}, {499, 1}, {500, 5}, {503, 5}, {599, 5}};
  for (const auto& c : cases) {
    hits = 0;
    auto outcome = put("/status/" + std::to_string(c.status));
    ASSERT_TRUE(outcome) << c.status;
    EXPECT_EQ(outcome->status(), c.status);
    EXPECT_EQ(hits.load(), c.sends) << c.status;
  }
}

TEST_F(StorageRetry, ARedirectThatCantBeFollowedIsNotSentAgain) {
  for (const std::string path : {"/elsewhere", "/loop"}) {
    hits = 0;
    auto outcome = put(path);
    // The outcome must be a failure marked permanent: any other failure would be repeated and
    // bring hits to 5.
    EXPECT_FALSE(outcome) << path;
    EXPECT_EQ(hits.load(), 1) << path;
  }
}

TEST_F(StorageRetry, AMovedAddressIsSentTheBytesByPut) {
  for (int code : {301, 302, 303}) {
    landed.clear();
    auto outcome = put("/moved/" + std::to_string(code));
    ASSERT_TRUE(outcome) << code;
    EXPECT_EQ(outcome->status(), 201) << code;
    std::lock_guard lock(m);
    // Comparing the whole list checks that the body arrived intact and that it landed exactly
    // once.
    EXPECT_EQ(landed, std::vector<std::string>{"chunk bytes"}) << code;
  }
}

}  // namespace
}  // namespace norvane::transfer
