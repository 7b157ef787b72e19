// What the benchmarks share to set Subversion beside the pull and the push: a repository served by
// svnserve on loopback, anyone allowed to write, and the quiet run of a command.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace norvane::bench {

// Runs the command found on PATH with its output thrown away; answers its exit code, -1 when it did
// not exit.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A repository "r" in `folder`, served by svnserve on loopback while this lives.
class SvnServe {
 public:
  explicit SvnServe(const std::filesystem::path& folder) {
    const auto repo = folder / "r";
    std::filesystem::create_directories(folder);
    if (run_quietly({"svnadmin", "create", repo.string()}) != 0) return;
    std::ofstream(repo / "conf" / "svnserve.conf") << "[general]\nanon-access = write\n";
    const int port = 20000 + ::getpid() % 20000;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("svnserve", "svnserve", "--foreground", "-d", "--listen-host", "127.0.0.1", "--listen-port",
               std::to_string(port).c_str(), "-r", folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    url_ = "svn://127.0.0.1:" + std::to_string(port) + "/r/";
  }
  ~SvnServe() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SvnServe(const SvnServe&) = delete;
  SvnServe& operator=(const SvnServe&) = delete;

  // False when Subversion is missing (Debian package subversion).
  bool ready() const { return pid_ > 0; }
  // The repository's address, ending in "/".
  const std::string& url() const { return url_; }

  bool import(const std::filesystem::path& from, const std::string& to, const std::string& message) const {
    return run_quietly({"svn", "import", "-q", "--non-interactive", "-m", message, from.string(), url_ + to}) == 0;
  }
  bool checkout(const std::string& from, const std::filesystem::path& into) const {
    return run_quietly({"svn", "checkout", "-q", "--non-interactive", url_ + from, into.string()}) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace norvane::bench
