// Running commands through the executor against the test server, with a settings folder of their own.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "testserver_harness.h"

namespace norvane::exec::testing {

inline constexpr const char* kAdmin = "@boss";
inline constexpr const char* kPassword = "correct horse battery";

// One computer: a settings folder, its client store and the executor's state.
class Computer {
 public:
  Computer();
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;
  // Runs the command line in `cwd` (the settings folder when empty) with these environment values.
  daemon::messages::Envelope run(std::vector<std::string> argv, Env env = {}, std::string cwd = {}) const;
  // The envelope as JSON text.
  std::string text(std::vector<std::string> argv, Env env = {}, std::string cwd = {}) const;
  store::Store& store() const { return *state_->store; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<ClientState> state_;
};

std::unique_ptr<testserver::harness::TestServer> start_server(testserver::harness::Options options = {});

// The requests the server logged for this method and target.
std::vector<nlohmann::json> requests_to(const testserver::harness::TestServer& server, const std::string& method,
                                        const std::string& target);

}  // namespace norvane::exec::testing
