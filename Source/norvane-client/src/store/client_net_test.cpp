/*
 * Checks that client_for hands out bundles that match the trust settings in force, using a real
 * Store on a temporary folder. The tests change trust through with_trust, which empties the
 * connection cache, then ask for a client and look at its pin or its refusal. One test uses the
 * hook between reading the decision and building the bundle to change trust at exactly that
 * moment. The last one covers the resume locks, which are shared per origin and handle.
 */
#include "async.h"
#include "http.h"
#include "store/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "store/testutil.h"

namespace norvane::store {
namespace {

class StoreConnections : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  std::shared_ptr<Store> store;
  const std::string pinned = "https://pinned.example:443";

  void SetUp() override {
    auto opened = Store::open(temp.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
  }
};

TEST_F(StoreConnections, BundlesAreBuiltOnceUnderTheCurrentTrustDecision) {
  ASSERT_TRUE(store->with_trust([&](TrustFile& trust) { return trust.pin_host(pinned, "AA:BB"); }));
  auto first = store->client_for(pinned);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->tls);
  EXPECT_EQ(first->origin, pinned);
  auto again = store->client_for(pinned);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tls, first->tls);  // a copy sharing the cached bundle's parts

  ASSERT_TRUE(store->with_trust([&](TrustFile& trust) { return trust.pin_host(pinned, "CC:DD"); }));
  auto rebuilt = store->client_for(pinned);
  ASSERT_TRUE(rebuilt);
  // first is still alive and keeps the old tls, so a rebuilt one cannot turn up at the same
  // address.
  EXPECT_NE(rebuilt->tls, first->tls);

  auto plain = store->client_for("http://plain.example:80");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->tls);
}

TEST_F(StoreConnections, UntrustedOriginIsRefusedEveryTimeAndNotCached) {
  // The second pass shows that a refusal leaves nothing behind that would change the next answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = store->client_for("https://unknown.example:443");
    ASSERT_FALSE(client);
    ASSERT_TRUE(client.error().trust());
    EXPECT_TRUE(std::holds_alternative<http::TrustError::Untrusted>(client.error().trust()->v));
    EXPECT_EQ(store->cached_client("https://unknown.example:443"), nullptr);
  }
  ASSERT_TRUE(
      store->with_trust([](TrustFile& trust) { return trust.set_host("https://unknown.example:443", true, {}); }));
  EXPECT_TRUE(store->client_for("https://unknown.example:443"));
}

// A trust operation that ends while a bundle is being built from the decision read before it: the
// bundle must not outlive the change, or the service keeps trusting what the user stopped trusting.
TEST_F(StoreConnections, TrustChangedWhileBuildingIsNotKeptOrUsed) {
  const std::string automatic = "https://auto.example:443";
  struct Case {
    std::string name;
    std::string origin;
    std::function<bool(TrustFile&)> before;
    std::function<bool(TrustFile&)> change;
    std::optional<std::string> pinned_after;  // none: refused as untrusted afterwards
  };
  // The cases share one store, so each before step sets up the trust it needs, even after the
  // previous case removed the same host.
  const std::vector<Case> cases = {
      {"forget", pinned, [&](TrustFile& t) { return t.pin_host(pinned, "AA:BB").has_value(); },
       [&](TrustFile& t) { return t.remove_host(pinned).value_or(false); }, std::nullopt},
      {"new pin", pinned, [&](TrustFile& t) { return t.pin_host(pinned, "AA:BB").has_value(); },
       [&](TrustFile& t) { return t.pin_host(pinned, "CC:DD").has_value(); }, "CC:DD"},
      {"automatic trust off", automatic,
       [&](TrustFile& t) {
         return t.set_ca_disabled(false).has_value() && t.set_host(automatic, false, "EE").has_value();
       },
       [](TrustFile& t) { return t.set_ca_disabled(true).value_or(0) == 1; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->with_trust(c.before));
    bool changed = false;
    store->set_before_build_for_testing([&] {
      // Raising the generation sends client_for round its loop, which runs this hook again.
      // Without the guard each pass would change trust once more and the call would never return.
      if (changed) return;
      changed = true;
      ASSERT_TRUE(store->with_trust(c.change));
    });
    auto during = store->client_for(c.origin);
    // The hook refers to locals of this pass, so it must go before they do.
    store->set_before_build_for_testing({});
    ASSERT_TRUE(changed);
    // during comes from the call that the change overtook, the second client from a fresh call;
    // both must follow the new trust.
    for (const auto& client : {during, store->client_for(c.origin)}) {
      if (c.pinned_after) {
        ASSERT_TRUE(client) << client.error().text();
        ASSERT_TRUE(client->tls);
        EXPECT_EQ(client->tls->pinned, c.pinned_after);
      } else {
        // The message is evaluated only when the assertion fails, which is when client does hold a
        // bundle to read.
        ASSERT_FALSE(client) << "a bundle of the old trust: pinned " << client->tls->pinned.value_or("-");
        ASSERT_TRUE(client.error().trust());
        EXPECT_TRUE(std::holds_alternative<http::TrustError::Untrusted>(client.error().trust()->v));
      }
    }
  }
}

TEST_F(StoreConnections, OneResumeLockPerSession) {
  const auto lock = store->resume_lock("https://s:443", "@Artist");
  // The handles agree once canonical and lower-cased, so this is the very same lock object;
  // another handle or origin gets its own.
  EXPECT_EQ(store->resume_lock("https://s:443", "artist"), lock);
  EXPECT_NE(store->resume_lock("https://s:443", "@rigger"), lock);
  EXPECT_NE(store->resume_lock("https://t:443", "@artist"), lock);
}

}  // namespace
}  // namespace norvane::store
