/*
 * Runs a program and collects its standard output and error through two pipes, with /dev/null as
 * its input. The parent polls both pipes together, so the program can't stall on a full one while
 * the other is being read. A program still running at the deadline or past the output limit is
 * killed with its process group, and the result keeps what was read until then, with a flag for
 * the cause. Each path that reaps the program must return at once, because its status can be
 * collected only once.
 */
#include "platform/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/files.h"

namespace norvane::platform {

namespace {

// The result points into texts, which must stay alive and unchanged until the spawn is done. The
// null at the end marks where the list stops.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // Follows the shell's convention: a program ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::vector<std::string>& environment,
                                                         std::chrono::milliseconds limit, std::size_t max_output) {
  // The path is used as it is, without a search through PATH, and a relative one would depend on
  // the current folder.
  if (!executable.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::array<int, 2> out_pipe{-1, -1}, err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack close-on-exec, so 1 and 2 stay open in the program while the
  // pipes' own descriptors close there.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a program that outlives its limit is stopped with its children.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = environment;
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno.
  if (failed != 0) return std::unexpected(std::error_code(failed, std::system_category()));
  // As long as the parent holds a write end, its reads never reach the end of the stream, even
  // after the program has gone.
  out_write = UniqueFd();
  err_write = UniqueFd();

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open_streams = 2;
  // Reads once from each stream poll found ready; one at its end (or failing) is closed. Whether
  // anything was read.
  const auto read_ready = [&] {
    bool read = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // The limit holds for each stream by itself. With max_output 10 and 8 bytes kept, a read
        // of 5 has room for 2: those are appended and the run counts as overflowed. Filling the
        // limit exactly doesn't.
        const std::size_t room = max_output - std::min(max_output, sinks[i]->size());
        sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) run.overflowed = true;
        // False after an overflow, which also stops the draining loop below.
        read = !run.overflowed;
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor. The pipe end itself stays open until its
        // UniqueFd goes away.
        fds[i].fd = -1;
        --open_streams;
      }
    }
    return read;
  };
  while (open_streams > 0) {
    if (run.overflowed) {
      ::kill(-pid, SIGKILL);
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // Waits at most a second even when more time is left, so that the check below notices an ended
    // program whose helper keeps the pipes open and silent.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    read_ready();
    // The program has ended while something it started still holds its output open (a helper left
    // running in the background): what it wrote is taken as it stands, without waiting for the helper.
    if (open_streams > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Empties what the pipes already hold, with a poll that doesn't wait. The deadline bounds
        // it, as a helper could go on writing without end.
        while (std::chrono::steady_clock::now() < deadline && ::poll(fds.data(), fds.size(), 0) > 0 && read_ready()) {}
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
      }
    }
  }
  // Both streams closed: the program may still run on.
  while (!run.timed_out && !run.overflowed) {
    int status = 0;
    // A blocking wait couldn't keep to the deadline, so the status is asked for every 5 ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    if (done < 0 && errno != EINTR) return run;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    ::usleep(5000);
  }
  // Reached after a kill, so this blocking wait is short; it also keeps the program from staying
  // behind as a zombie.
  run.exit_code = wait_for(pid);
  return run;
}

}  // namespace norvane::platform
