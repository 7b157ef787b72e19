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

// How long a test waits for what must come before it calls it lost: only a guard against a hang, never
// a measure of speed.
inline constexpr std::chrono::seconds kPatience{60};

// Whether the subscription is woken within `limit` of real time (whatever clock the tasks use).
bool woken(const FeedSubscription& s, std::chrono::milliseconds limit = kPatience);
// Whether a wake is pending for the subscription now (it is taken).
bool wake_pending(const FeedSubscription& s);
// Waits until `pred` holds, for at most `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience);

}  // namespace norvane::sync::testing
