// A test server with one project and a signed-in session of it, and contents put on it.
#pragma once

#include "content.h"
#include "store/store.h"
#include "store/testutil.h"
#include "testserver_harness.h"
#include "transfer/session.h"

#include <memory>
#include <optional>
#include <string>

namespace norvane::transfer::testing {

struct Served {
  std::unique_ptr<testserver::harness::TestServer> server;
  store::testing::TempFolder config;
  std::shared_ptr<store::Store> store;
  std::optional<ProjectSession> session;
  std::string project;

  // Starts a server and signs in; false (with a test failure) when that went wrong.
  bool start();
  // Chunks signed URLs (true) or packs (false) for the project.
  void set_direct(bool direct) const;
  // Puts the bytes on the server as a content; answers its id.
  std::string put(const protocol::content::Bytes& bytes);
  // Adds a transfer fault (the /_control/files/faults switches).
  void file_faults(const nlohmann::json& faults) const;
  std::size_t count(const std::string& method, const std::string& target_prefix) const;
  // Waits until more than `after` such requests have arrived; false after a minute (a hang, not a
  // slow machine).
  bool arrived(const std::string& method, const std::string& target_prefix, std::size_t after = 0) const;
};

// Bytes that do not repeat, the same for the same seed.
protocol::content::Bytes random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace norvane::transfer::testing
