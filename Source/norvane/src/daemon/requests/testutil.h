// Helpers of the request tests: a test server with its administrator signed in on one settings folder,
// whose client store both the commands and a service state share, and one linked workspace.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/requests/requests.h"
#include "exec/testutil.h"

namespace norvane::daemon::requests::testing {

class Served : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Runs a command line in `cwd` (the settings folder when empty).
  messages::Envelope run(std::vector<std::string> argv, std::string cwd = {});
  // Seeds a project and links it in a new folder under the scratch folder; answers the root.
  std::filesystem::path link(const std::string& project, const std::string& folder);
  // Writes a file beneath the folder, making its parents.
  static void write(const std::filesystem::path& file, const std::string& text);
  // Runs a handler's task to its end.
  static Outcome await(async::Task<Outcome> task);
  static SignedIn await_signed(async::Task<SignedIn> task);
  // The same account on another computer (its own settings folder) adds these files, each holding
  // `text`, and submits them.
  void submit_elsewhere(const std::vector<std::string>& paths, const std::string& text);

  std::unique_ptr<testserver::harness::TestServer> server;
  std::filesystem::path dir;
  StatePtr state;
  std::shared_ptr<exec::ClientState> commands;
};

// An outcome as JSON text, or "error: " and its sentence.
std::string text_of(const Outcome& o);

}  // namespace norvane::daemon::requests::testing
