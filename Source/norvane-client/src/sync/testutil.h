// A test server with two projects and a remembered sign-in of one account, for the feed and the loops.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/store.h"
#include "store/testutil.h"
#include "sync/sync.h"
#include "testserver_harness.h"

namespace norvane::sync::testing {

inline constexpr char kHandle[] = "@ada";

struct FeedServer {
  std::unique_ptr<testserver::harness::TestServer> server;
  store::testing::TempFolder config;
  std::shared_ptr<store::Store> store;
  std::string origin, p1, p2;

  // Starts the server, signs in with a remembered sign-in and seeds the projects.
  bool start();
  std::shared_ptr<FeedHub> hub(FeedTimings timings) const;
  // A feed event in the project (which the streams announce as "changed").
  void touch(const std::string& project) const;
  void fault(const nlohmann::json& fault) const;
  // GET /api/changes requests so far, with their tokens and server times.
  std::vector<nlohmann::json> streams() const;
  int resumes() const;
};

// Whether the subscription is woken within `limit`.
bool woken(const FeedSubscription& s, std::chrono::milliseconds limit);
// Waits until `pred` holds, for at most `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace norvane::sync::testing
