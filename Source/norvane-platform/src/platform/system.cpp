/*
 * Answers questions about the process, user and host through direct system calls, turning failures
 * into empty results.
 */
#include "platform/system.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace norvane::platform {

int process_id() {
  return static_cast<int>(::getpid());
}

bool process_runs(int pid) {
  // To kill, zero and negative ids mean process groups, not one process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and just checks the target; a refusal such as EPERM still proves
  // that the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<std::filesystem::path> user_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry ? entry->pw_dir : nullptr;
  }
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home);
}

std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  // The last zeroed byte is held back, so the text stays terminated even if the name is cut.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace norvane::platform
