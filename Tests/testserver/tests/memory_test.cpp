// The server's own memory under many changing requests side by side.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "env.h"

namespace testserver_tests {
namespace {

// Resident memory of process `pid` in KiB (0 when the system tells none).
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Each changing request walks the whole state to write what changed: with a large state, each walk
// takes memory several times that state's size, and the server's many threads must share it rather
// than each keep a pool of its own that grows to the largest walk it ever made.
TEST(ServerMemory, ChangesSideBySideOnManyConnectionsKeepNoPoolPerThread) {
  Env env = start_env();
  ASSERT_TRUE(env.server);
  const std::size_t kLarge = 2u << 20;  // bytes of state every walk goes over
  ASSERT_EQ(env.s().control("POST", "/_control/preferences", json{{"name", std::string(kLarge, 'x')}}).status, 200);
  const pid_t pid = env.s().pid();
  const long before = resident_kib(pid);
  ASSERT_GT(before, 0);

  constexpr int kConnections = 24;
  constexpr int kChangesEach = 2;
  std::vector<std::thread> clients;
  std::vector<int> failed(kConnections, 0);
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kChangesEach; ++i) {
        const json change{{"online_window_seconds", 100 + c * kChangesEach + i}};
        if (env.s().control("POST", "/_control/preferences", change).status != 200) ++failed[c];
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failed[c], 0) << "connection " << c;

  const long grown_kib = resident_kib(pid) - before;
  // A few pools of memory, each holding what a walk took: well under one per connection, which comes
  // to many times this.
  EXPECT_LT(grown_kib, static_cast<long>(kConnections * kLarge / 1024)) << "grew by " << grown_kib << " KiB";
}

}  // namespace
}  // namespace testserver_tests
