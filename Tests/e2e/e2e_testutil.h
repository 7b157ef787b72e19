// Running the real `norvane` program as a user would: a settings folder per user, a folder to run in,
// the environment variables given, and the exit code with both output streams; or under a
// pseudo-terminal, answering its prompts.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvane::e2e {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

struct Result {
  int code = -1;
  std::string out, err;
};

struct TerminalResult {
  int code = -1;
  std::string screen;                // everything the terminal showed
  std::vector<std::string> prompts;  // the prompts that were answered, in order
};

// One user of this computer: a settings folder of their own. Stops their background service at the end.
class User {
 public:
  explicit User(fs::path home);
  ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  Result run(const std::vector<std::string>& args, const fs::path& cwd, const Vars& vars = {}) const;
  // From a current folder that is gone (deleted under the shell that runs the command), so that it can't be read.
  Result run_in_gone_folder(const std::vector<std::string>& args, const Vars& vars = {}) const;
  // At a terminal: each time the screen shows the next prompt of `script`, its answer is typed.
  TerminalResult run_at_terminal(const std::vector<std::string>& args, const fs::path& cwd,
                                 const std::vector<std::pair<std::string, std::string>>& script,
                                 const Vars& vars = {}) const;

  // Stops the background service and waits until its process has gone, so that a command with --no-daemon
  // can take its lock: after 15 s `daemon stop` answers that the service is still stopping. Empty when it
  // went, else why not.
  std::string stop_service() const;

  const fs::path& home() const { return home_; }
  fs::path config() const { return home_ / "config"; }

 private:
  std::vector<std::string> environment(const Vars& vars) const;
  fs::path home_;
};

// A file's bytes ("" when it can't be read).
std::string contents(const fs::path& path);
// Writes a file whole as a user's editor would, its folders made and a read-only file made writable first.
void write_file(const fs::path& path, const std::string& text);

// The pid of the user's background service (0: none runs), found by its arguments and its settings folder.
int service_pid(const fs::path& config);

}  // namespace norvane::e2e
