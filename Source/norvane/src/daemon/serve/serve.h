// The background service, `norvane daemon serve`: its fixed durations, the lock handle slot the program
// entry keeps for it, and its main routine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/lock.h"
#include "store/store.h"

namespace norvane::exec {
struct ClientState;
}

namespace norvane::daemon::serve {

// The service's durations. Constants of the service; tests run it with shorter ones.
struct ServeConfig {
  std::chrono::milliseconds idle_exit = std::chrono::seconds(600);
  std::chrono::milliseconds watch_min_pause = std::chrono::seconds(30);
  std::chrono::milliseconds watch_period = std::chrono::seconds(600);
  std::chrono::milliseconds lock_wait = std::chrono::seconds(1);
  std::chrono::milliseconds tick = std::chrono::milliseconds(250);
  std::chrono::milliseconds hello_wait = std::chrono::seconds(10);
  // Out of descriptors with none in reserve, the accept loop waits this long before trying again.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
  // Once no front end has been connected for this long, the memory freed since is given back to the
  // system, once per such spell (tests count it through `release_memory`).
  std::chrono::milliseconds release_after_idle = std::chrono::seconds(5);
  std::function<void()> release_memory;
  // When work says it freed much memory (a whole refresh of a large workspace leaves tens of megabytes),
  // what the allocator holds freed above this much goes back at once, on the tick's thread.
  std::size_t release_after_command_over = std::size_t(8) << 20;
  std::function<std::size_t()> free_memory;  // how much the allocator holds freed (tests replace it)
  // Called after each tick that leaves the service running, with whether no front end was connected
  // (tests count them). The idle times are measured on the runtime's clock, which tests replace.
  std::function<void(bool without_front_ends)> ticked;
};

// Holds the service's `daemon.lock` from the end of `serve` until the process is done with its threads.
struct LockSlot {
  std::mutex mutex;
  std::optional<platform::FileLock> lock;
  void store(platform::FileLock held) {
    std::lock_guard guard(mutex);
    lock = std::move(held);
  }
};

// Builds what runs the commands, over the client store of the settings folder.
using ContextLoader = std::function<std::expected<std::shared_ptr<exec::ClientState>, store::StoreError>(
    const std::filesystem::path& settings_folder)>;

// Runs the service of the settings folder until it stops; 0 after an orderly stop or when another
// service holds the lock, 1 after a start-up failure (its text on standard error). Must not be called
// on a runtime thread.
int serve(const std::filesystem::path& settings_folder, LockSlot& slot, const ServeConfig& config,
          const ContextLoader& load_context);

}  // namespace norvane::daemon::serve
