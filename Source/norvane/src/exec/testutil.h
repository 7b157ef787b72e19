// Running commands through the executor against the test server, with a settings folder of their own.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/exec.h"
#include "testserver_harness.h"

namespace norvane::exec::testing {

inline constexpr const char* kAdmin = "@boss";
inline constexpr const char* kPassword = "correct horse battery";

// One computer: a settings folder, its client store and the executor's state.
class Computer {
 public:
  Computer();
  // Another process on the same settings folder, which it leaves in place.
  explicit Computer(std::filesystem::path dir);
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
  bool owns_dir_ = true;
  std::shared_ptr<ClientState> state_;
};

// A test server whose first administrator was set up through `setup` on one computer.
class SignedIn : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<testserver::harness::TestServer> server;
  std::string origin;
  Computer pc;
  daemon::messages::Envelope set_up;  // the answer of `setup`
};

// A project on the test server that tests put revisions into directly, as another computer would.
class ServerProject {
 public:
  ServerProject(const testserver::harness::TestServer& server, std::string id);
  // Commits one revision: each path with its new text (small texts only, one chunk each), or deleted
  // when the text is none. Answers the revision, 0 when it failed (with a test failure).
  std::uint64_t commit(const std::map<std::string, std::optional<std::string>>& files,
                       const std::string& description = "changed");
  // Checks the paths out as the tests' own device; answers the server's reply.
  nlohmann::json checkout(const std::vector<std::string>& paths) const;
  // The content id of a text.
  static std::string id_of(std::string_view text);
  const std::string& id() const { return id_; }

 private:
  nlohmann::json call(const std::string& method, const std::string& target, const nlohmann::json& body) const;

  const testserver::harness::TestServer& server_;
  std::string id_, token_;
  std::map<std::string, std::pair<std::uint64_t, std::string>> base_;  // path -> revision, content id
};

// The administrator signed in (and remembered) on one computer, with a project linked to a folder there.
class FileCommands : public SignedIn {
 protected:
  void SetUp() override;
  daemon::messages::Envelope in_root(std::vector<std::string> argv, Env env = {}) const {
    return pc.run(std::move(argv), std::move(env), root.string());
  }
  std::string text_in_root(std::vector<std::string> argv) const { return in_root(std::move(argv)).serialize(); }
  // The requests seen for this method whose target starts with the project's path and `suffix`.
  std::vector<nlohmann::json> project_requests(const std::string& method, const std::string& suffix) const;

  std::optional<ServerProject> project;
  std::filesystem::path root;
};

// The envelope's data as JSON for reading by key.
nlohmann::json data_of(const daemon::messages::Envelope& e);
// The whole content of a file (empty when it can't be read).
std::string file_text(const std::filesystem::path& path);

std::unique_ptr<testserver::harness::TestServer> start_server(testserver::harness::Options options = {});

// The requests the server logged for this method and target.
std::vector<nlohmann::json> requests_to(const testserver::harness::TestServer& server, const std::string& method,
                                        const std::string& target);

}  // namespace norvane::exec::testing
