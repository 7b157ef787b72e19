#include "async.h"
#include "http.h"
#include "store/client.h"

#include <gtest/gtest.h>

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
  EXPECT_NE(rebuilt->tls, first->tls);

  auto plain = store->client_for("http://plain.example:80");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->tls);
}

TEST_F(StoreConnections, UntrustedOriginIsRefusedEveryTimeAndNotCached) {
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

TEST_F(StoreConnections, OneResumeLockPerSession) {
  const auto lock = store->resume_lock("https://s:443", "@Artist");
  EXPECT_EQ(store->resume_lock("https://s:443", "artist"), lock);
  EXPECT_NE(store->resume_lock("https://s:443", "@rigger"), lock);
  EXPECT_NE(store->resume_lock("https://t:443", "@artist"), lock);
}

}  // namespace
}  // namespace norvane::store
