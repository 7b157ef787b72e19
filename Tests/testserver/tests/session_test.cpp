#include "testserver_harness.h"

#include <gtest/gtest.h>

namespace {
using testserver::harness::TestServer;
}

TEST(SessionSmoke, StartsAndAnswersServerInfo) {
  auto server = TestServer::start();
  ASSERT_TRUE(server) << server.error();
  auto a = (*server)->raw("GET", "/api/server");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["needsSetup"], true);
}
