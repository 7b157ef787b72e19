// A started test server with its first administrator signed in, for the server's own tests.
#pragma once

#include "testserver_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace testserver_tests {

using nlohmann::json;
using testserver::harness::Answer;
using testserver::harness::TestServer;

inline constexpr const char* kAdminPassword = "admin password";
inline constexpr const char* kMemberPassword = "member password";

struct Env {
  std::unique_ptr<TestServer> server;
  std::string admin;  // the administrator's session token

  TestServer& s() { return *server; }

  // Makes a member account and signs it in on its own device; answers the session token.
  std::string member(const std::string& handle, const std::string& device = "") {
    auto seeded = server->seed_account(handle, kMemberPassword);
    EXPECT_TRUE(seeded) << seeded.error();
    auto session = server->login(handle, kMemberPassword, device.empty() ? "dev-" + handle.substr(1) : device);
    EXPECT_TRUE(session) << session.error();
    return session ? (*session)["token"].get<std::string>() : "";
  }

  Answer api(const std::string& method, const std::string& target, const json& body = nullptr,
             const std::string& token = "") {
    return server->api(method, target, body, token);
  }
};

inline Env start_env() {
  Env env;
  auto server = TestServer::start();
  EXPECT_TRUE(server) << server.error();
  if (!server) return env;
  env.server = std::move(*server);
  auto admin = env.server->setup_admin("@Root", kAdminPassword);
  EXPECT_TRUE(admin) << admin.error();
  if (admin) env.admin = (*admin)["token"];
  return env;
}

inline json login_body(const std::string& handle, const std::string& password, const std::string& device,
                       bool remember = false, const json& replace = nullptr) {
  return {{"handle", handle},   {"password", password}, {"deviceId", device},
          {"deviceName", "PC"}, {"remember", remember}, {"replaceDevice", replace}};
}

}  // namespace testserver_tests
