/*
 * Brings up a signed-in account with two projects on a test server, then lets a test cause feed
 * events and faults and ask whether a subscription was woken. start() has to succeed before the
 * other FeedServer methods are used, since they work through the server and store it sets. The
 * wake checks run as coroutines on a strand of the global runtime while the calling thread blocks
 * on a future, so call them from the test's own thread, not from a coroutine.
 */
#include "sync/testutil.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session.h"
#include "store/client.h"
#include "transfer/race.h"

namespace norvane::sync::testing {

// Stops at the first step that fails. Failures go through ADD_FAILURE because the fatal ASSERT
// macros can't be used in a function that returns bool.
bool FeedServer::start() {
  auto s = testserver::harness::TestServer::start();
  if (!s) {
    ADD_FAILURE() << s.error();
    return false;
  }
  server = std::move(*s);
  origin = server->http_origin();
  auto st = store::Store::open(config.path());
  if (!st) {
    ADD_FAILURE() << st.error().text();
    return false;
  }
  store = *st;
  auto admin = async::block_on(session::setup(*store, origin, server->setup_code(), kHandle, "long password", true));
  if (!admin) {
    ADD_FAILURE() << admin.error().text();
    return false;
  }
  for (auto* p : {&p1, &p2}) {
    auto seeded = server->seed_project(p == &p1 ? "one" : "two", {kHandle});
    if (!seeded) {
      ADD_FAILURE() << seeded.error();
      return false;
    }
    *p = (*seeded)["id"].get<std::string>();
  }
  return true;
}

std::shared_ptr<FeedHub> FeedServer::hub(FeedTimings timings) const {
  return FeedHub::create(store, origin, kHandle, timings);
}

void FeedServer::touch(const std::string& project) const {
  auto a = server->control("POST", "/_control/files/projects/" + project,
                           {{"appendEvents", {{{"kind", "other"}, {"note", "test"}}}}});
  EXPECT_EQ(a.status, 200) << a.body;
}

void FeedServer::fault(const nlohmann::json& fault) const {
  auto f = server->add_fault(fault);
  EXPECT_TRUE(f) << f.error();
}

std::vector<nlohmann::json> FeedServer::streams() const {
  std::vector<nlohmann::json> out;
  auto list = server->requests();
  // A request log that can't be read gives the same empty list as one without feed requests.
  if (!list) return out;
  for (const auto& r : *list)
    if (r.value("method", "") == "GET" && r.value("target", "") == "/api/changes") out.push_back(r);
  return out;
}

int FeedServer::resumes() const {
  auto list = server->requests();
  int n = 0;
  if (list)
    for (const auto& r : *list) n += r.value("target", "") == "/api/session/resume" && r.value("status", 0) == 200;
  return n;
}

namespace {
async::Task<bool> wait_for(const FeedSubscription& sub) {
  co_await sub.wait();
  co_return true;
}
async::Task<bool> woken_before(const FeedSubscription& sub, transfer::CancelToken t) {
  transfer::Tokens tokens{t};
  auto r = co_await transfer::race(wait_for(sub), tokens);
  co_return r.has_value();
}
async::Task<bool> posted_back() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return false;
}
// The wait starts first on the strand; a wake already pending ends it at once, which is posted before
// the other side's own turn comes back.
async::Task<bool> ended_at_once(const FeedSubscription& sub) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Index 0 means the wait finished first. With no wake pending, posted_back() finishes after one
  // trip through the strand's queue, so a "no" needs no time-out.
  auto first = co_await (wait_for(sub) || posted_back());
  co_return first.index() == 0;
}
bool on_strand(async::Task<bool> task) {
  std::promise<bool> done;
  auto result = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(async::Runtime::global().executor()), std::move(task),
                        [&done](std::exception_ptr, bool r) { done.set_value(r); });
  return result.get();
}
}  // namespace

bool woken(const FeedSubscription& s, std::chrono::milliseconds limit) {
  transfer::CancelToken timeout;
  std::promise<bool> done;
  auto result = done.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(async::Runtime::global().executor()), woken_before(s, timeout),
                        [&done](std::exception_ptr, bool r) { done.set_value(r); });
  // After the cancel, get() still blocks until the coroutine is done, because it uses `s` and
  // `done` by reference. A wake that wins the race just before the cancel still gives true.
  if (result.wait_for(limit) != std::future_status::ready) timeout.cancel();
  return result.get();
}

bool wake_pending(const FeedSubscription& s) {
  return on_strand(ended_at_once(s));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The predicate runs before the clock is looked at, so it is tried at least once and once more
  // after the limit: with 25 ms, at about 0, 10, 20 and 30 ms.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace norvane::sync::testing
