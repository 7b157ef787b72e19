// The running service: the core's shared state (connections, events, stop, idle time) and what runs
// the commands beside it, with the service's inner steps: the connection task and the dispatcher.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/serve/serve.h"
#include "daemon/server/server.h"
#include "exec/exec.h"
#include "platform/files.h"
#include "render/render.h"

namespace norvane::daemon::serve {

using server::CancelToken;
using server::ConnectionId;

// What the tick's thread hears between ticks: its end, and work that freed much memory (a whole
// refresh) or left passing memory to free. That memory is freed and goes back once the request the work
// was for has been answered, or at the next tick: freeing it and giving it back hold the allocator's
// pools, from which the answer itself is made.
struct TickWake {
  std::mutex m;
  std::condition_variable signal;
  bool memory_freed = false;
  bool answered = false;  // a request was answered since the memory was freed
  std::vector<std::shared_ptr<void>> passing;
  void note_memory_freed() {
    std::lock_guard lock(m);
    memory_freed = true;
  }
  void note_passing(std::shared_ptr<void> memory) {
    std::lock_guard lock(m);
    passing.push_back(std::move(memory));
    memory_freed = true;
  }
  void note_answered() {
    {
      std::lock_guard lock(m);
      if (!memory_freed) return;
      answered = true;
    }
    signal.notify_all();
  }
};

struct Service {
  std::shared_ptr<server::ServiceState> core;
  ServeConfig config;
  std::shared_ptr<exec::ClientState> commands;
  server::TaskTracker requests;
  std::shared_ptr<TickWake> tick_wake = std::make_shared<TickWake>();
  // The file the service holds its lock on (device, inode): the lock file's name may come to stand for
  // another file, on which a second service then holds the lock.
  std::optional<std::pair<dev_t, ino_t>> held_lock_file;
  // The text of a command's answer, for the front ends that ask for it; a test puts a failing one here.
  std::function<std::string(const cli::Command&, const json::Value&)> render_text = render::render_answer;
};

// One accepted client, from its hello to its end.
async::Task<void> serve_connection(platform::UniqueFd stream, std::shared_ptr<Service> service);

// A client taken in while the service has no descriptors to serve it with: its hello is read and
// answered with the refusal that says so.
async::Task<void> turn_away(platform::UniqueFd stream, std::shared_ptr<Service> service);

// Answers one request line of a front end: exactly one reply line for the connection.
async::Task<void> dispatch(std::shared_ptr<Service> service, ConnectionId connection, std::string line, bool newer);

}  // namespace norvane::daemon::serve
