// What the benchmarks share to set Subversion beside the pull and the push: a repository served by
// svnserve on loopback, anyone allowed to write, and the quiet run of a command.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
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
    const int port = free_port();
    if (port == 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("svnserve", "svnserve", "--foreground", "-d", "--listen-host", "127.0.0.1", "--listen-port",
               std::to_string(port).c_str(), "-r", folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it takes a connection; a server that could not listen has ended by then.
    for (int waited_ms = 0; !accepts(port); waited_ms += 20) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (waited_ms >= 10000) {
        stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    url_ = "svn://127.0.0.1:" + std::to_string(port) + "/r/";
  }
  ~SvnServe() { stop(); }
  SvnServe(const SvnServe&) = delete;
  SvnServe& operator=(const SvnServe&) = delete;

  // False when Subversion is missing (Debian package subversion) or its server did not listen.
  bool ready() const { return !url_.empty(); }
  // The repository's address, ending in "/".
  const std::string& url() const { return url_; }

  bool import(const std::filesystem::path& from, const std::string& to, const std::string& message) const {
    return run_quietly({"svn", "import", "-q", "--non-interactive", "-m", message, from.string(), url_ + to}) == 0;
  }
  bool checkout(const std::string& from, const std::filesystem::path& into) const {
    return run_quietly({"svn", "checkout", "-q", "--non-interactive", url_ + from, into.string()}) == 0;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    return at;
  }
  // A loopback port nothing listens on now, for each server its own (0 when none is found).
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    socklen_t size = sizeof at;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port = ntohs(at.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
  }
  static bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = loopback(port);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace norvane::bench
