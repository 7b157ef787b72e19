// Two people of one studio for end-to-end tests: a test server of their own, a settings folder each
// (@ann, who sets the server up, and @bo), and each one's folder for the project Moon.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {

class Studio {
 public:
  // Starts the server and makes the two settings folders; empty when that worked, else why not.
  std::string start() {
    auto started = testserver::harness::TestServer::start({});
    if (!started) return started.error();
    server = std::move(*started);
    root = testserver::harness::make_temp_dir("norvane-editor-");
    ann = std::make_unique<User>(root / "ann");
    bo = std::make_unique<User>(root / "bo");
    ann_ws = root / "ann" / "Moon";
    bo_ws = root / "bo" / "Moon";
    return {};
  }
  // @ann sets the server up, makes the project Moon with both as members and links her folder; empty
  // when that worked, else the failed command and its error.
  std::string set_up_project() {
    if (Result r = as_ann({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, ann->home());
        r.code != 0)
      return "setup: " + r.err;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"addproject", "Moon"},
                                                 {"assignmember", "@ann", "Moon"},
                                                 {"link", "Moon", ann_ws.string()},
                                                 {"adduser", "@bo", "bo-password-1"},
                                                 {"assignmember", "@bo", "Moon"}}) {
      if (Result r = as_ann(args, ann->home()); r.code != 0) return args[0] + ": " + r.err;
    }
    return {};
  }
  // @bo signs in and links his folder for Moon; empty when that worked, else the failed command and its
  // error.
  std::string link_bo() {
    if (Result r = as_bo({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home()); r.code != 0)
      return "login: " + r.err;
    if (Result r = as_bo({"link", "Moon", bo_ws.string()}, bo->home()); r.code != 0) return "link: " + r.err;
    return {};
  }
  // start(), then set_up_project(): empty when both worked, else why not.
  std::string start_with_project() {
    if (std::string failed = start(); !failed.empty()) return failed;
    return set_up_project();
  }
  // Stops both people's services and removes their folders.
  void stop() {
    ann.reset();
    bo.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  Result as_ann(const std::vector<std::string>& args, const fs::path& cwd) {
    return ann->run(args, cwd, {{"NORVANE_PASSWORD", "ann-password-1"}});
  }
  Result as_bo(const std::vector<std::string>& args, const fs::path& cwd) {
    return bo->run(args, cwd, {{"NORVANE_PASSWORD", "bo-password-1"}});
  }
  // The sequence number of the server's latest request so far (0 when none).
  std::uint64_t last_request() const {
    auto log = server->requests();
    std::uint64_t last = 0;
    if (log)
      for (const auto& request : *log) last = std::max(last, request.value("seq", std::uint64_t{0}));
    return last;
  }
  // Whether the server has had a `method` request whose path (the target without its query) `path_is`
  // takes, after request `since`, looked at until `ended` or a minute. A request is on record once it
  // arrives, so one the server holds counts; the set-up's own requests do not.
  bool server_saw(const std::string& method, const std::function<bool(const std::string&)>& path_is,
                  std::uint64_t since, const std::atomic<bool>& ended) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      auto log = server->requests(since);
      if (!log) return false;
      for (const auto& request : *log) {
        const std::string target = request.value("target", "");
        if (request.value("seq", std::uint64_t{0}) > since && request.value("method", "") == method &&
            path_is(target.substr(0, target.find('?'))))
          return true;
      }
    }
    return false;
  }

  std::unique_ptr<testserver::harness::TestServer> server;
  fs::path root, ann_ws, bo_ws;
  std::unique_ptr<User> ann, bo;
};

// A test of the two people with the project Moon set up before it, and both stopped after it.
class StudioTest : public ::testing::Test, public Studio {
 protected:
  void SetUp() override {
    const std::string failed = start_with_project();
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override { stop(); }
};

}  // namespace norvane::e2e
