#include "daemon/serve/serve.h"

#include <sys/stat.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "daemon/frontend/frontend.h"
#include "daemon/requests/requests.h"
#include "daemon/serve/state.h"
#include "daemon/server/open.h"
#include "daemon/server/transfers.h"
#include "daemon/watch/watch.h"
#include "engine.h"
#include "platform/local_socket.h"
#include "platform/memory.h"
#include "workspace/server_view.h"

namespace norvane::daemon::serve {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kExiting = "the daemon is exiting";

int start_failure(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

enum class Turn { client, stop };

// The listening socket as the runtime waits on it; the listener keeps owning the descriptor.
class Listening {
 public:
  Listening(asio::any_io_executor executor, platform::LocalListener listener)
      : listener_(std::move(listener)), waiter_(executor, listener_.fd()) {}
  ~Listening() { waiter_.release(); }

  async::Task<Turn> wait_next(const CancelToken& stop) {
    auto outcome = co_await (waiter_.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple) || stop.wait());
    co_return outcome.index() == 0 ? Turn::client : Turn::stop;
  }
  std::expected<platform::UniqueFd, std::error_code> accept() { return listener_.accept(); }

 private:
  platform::LocalListener listener_;
  asio::posix::stream_descriptor waiter_;
};

// The tick's check: idle long enough, or the lock file gone. A running transfer keeps the service busy.
bool time_to_stop(Service& service) {
  server::ServiceState& core = *service.core;
  bool idle = false;
  {
    std::lock_guard lock(core.idle_m);
    idle = core.idle_since && async::clock().now() - *core.idle_since >= service.config.idle_exit;
  }
  if (core.transfers && core.transfers->size() > 0) idle = false;
  // Gone, or made again (the service folder cleared and a second service started on a new lock file).
  struct stat now {};
  if (::stat(core.paths.lock_file.c_str(), &now) != 0) return true;
  const auto& held = service.held_lock_file;
  return idle || (held && (now.st_dev != held->first || now.st_ino != held->second));
}

bool without_front_ends(server::ServiceState& core) {
  std::lock_guard lock(core.idle_m);
  return core.idle_since.has_value();
}

// The tick runs on a thread of its own that sleeps between checks of whether it is time to stop, so
// an idle service wakes for the tick alone and no thread of the runtime wakes for it.
class Ticker {
 public:
  Ticker(const std::shared_ptr<Service>& service, std::chrono::milliseconds every)
      : wake_(service->tick_wake),
        thread_([this, weak = std::weak_ptr<Service>(service), every] { run(weak, every); }) {
    platform::on_memory_freed([wake = wake_] { wake->note_memory_freed(); });
    platform::on_free_later([wake = wake_](std::shared_ptr<void> memory) { wake->note_passing(std::move(memory)); });
  }
  ~Ticker() {
    platform::on_free_later({});
    platform::on_memory_freed({});
    {
      std::lock_guard lock(wake_->m);
      ended_ = true;
    }
    wake_->signal.notify_all();
    thread_.join();
  }

 private:
  void run(const std::weak_ptr<Service>& weak, std::chrono::milliseconds every) {
    auto next = SteadyClock::now();
    std::unique_lock lock(wake_->m);
    for (;;) {
      const bool woken = wake_->signal.wait_until(lock, next, [&] { return ended_ || wake_->answered; });
      if (ended_) return;
      const bool freed = std::exchange(wake_->memory_freed, false);
      wake_->answered = false;
      auto passing = std::exchange(wake_->passing, {});
      lock.unlock();
      passing.clear();  // freed here, off the threads that answer
      auto service = weak.lock();
      if (!service) return;
      if (woken) {
        release_freed_memory(*service);
        lock.lock();
        continue;
      }
      next += every;
      if (time_to_stop(*service)) {
        service->core->stop.cancel();
        return;
      }
      if (freed) release_freed_memory(*service);
      release_memory_when_idle(*service);
      if (service->config.ticked) service->config.ticked(without_front_ends(*service->core));
      lock.lock();
    }
  }

  static void release_memory(Service& service) {
    if (service.config.release_memory)
      service.config.release_memory();
    else
      platform::release_free_memory();
  }

  // What a burst of work freed (a whole refresh's passing tables) goes back once it is answered.
  static void release_freed_memory(Service& service) {
    const std::size_t held = service.config.free_memory ? service.config.free_memory() : platform::free_memory_held();
    if (held > service.config.release_after_command_over) release_memory(service);
  }

  // A busy spell leaves the allocator holding the memory it freed; once idle, that goes back.
  void release_memory_when_idle(Service& service) {
    server::ServiceState& core = *service.core;
    std::optional<SteadyClock::time_point> since;
    {
      std::lock_guard lock(core.idle_m);
      since = core.idle_since;
    }
    if (!since || since == released_for_ || async::clock().now() - *since < service.config.release_after_idle) return;
    released_for_ = since;
    release_memory(service);
  }

  std::shared_ptr<TickWake> wake_;
  bool ended_ = false;
  std::optional<SteadyClock::time_point> released_for_;  // the idle spell whose memory went back
  std::thread thread_;                                   // last: it starts once the rest is made
};

platform::UniqueFd spare_descriptor() {
  auto fd = platform::reserve_descriptor();
  return fd ? std::move(*fd) : platform::UniqueFd();
}

async::Task<void> accept_loop(std::shared_ptr<Service> state, platform::LocalListener listener,
                              std::shared_ptr<server::TaskTracker> connection_tasks) {
  auto executor = co_await asio::this_coro::executor;
  auto listening = std::make_unique<Listening>(executor, std::move(listener));
  auto ticker = std::make_unique<Ticker>(state, state->config.tick);
  platform::UniqueFd reserve = spare_descriptor();
  for (;;) {
    const Turn turn = co_await listening->wait_next(state->core->stop);
    if (turn == Turn::stop) break;
    auto stream = listening->accept();
    if (!stream && platform::out_of_descriptors(stream.error())) {
      // The client waits in the listener's queue, which stays readable: without a descriptor the
      // loop would spin on it. The one in reserve makes room to take it and tell it why; without
      // that, the loop waits a moment for a descriptor to come free.
      if (reserve.get() >= 0) {
        reserve = platform::UniqueFd();
        if (auto taken = listening->accept()) {
          auto refusing = turn_away(std::move(*taken), state);
          auto refused = co_await (std::move(refusing) || state->core->stop.wait());
          (void)refused;
        }
        reserve = spare_descriptor();
      } else {
        asio::steady_timer pause(executor, state->config.accept_pause);
        auto paused = co_await (pause.async_wait(kAsTuple) || state->core->stop.wait());
        (void)paused;
        reserve = spare_descriptor();
      }
      continue;
    }
    if (!stream) continue;
    // The task keeps its tracker: it may outlive the shut-down's wait, and its token ends on the tracker.
    async::spawn([](platform::UniqueFd fd, std::shared_ptr<Service> s,
                    [[maybe_unused]] std::shared_ptr<server::TaskTracker> tracker,
                    [[maybe_unused]] server::TaskTracker::Token token) -> async::Task<void> {
      try {
        co_await serve_connection(std::move(fd), std::move(s));
      } catch (...) {}
    }(std::move(*stream), state, connection_tasks, connection_tasks->track()));
  }
  ticker.reset();
  // No further client can connect.
  listening.reset();
}

async::Task<void> shut_down(std::shared_ptr<Service> state, std::shared_ptr<server::TaskTracker> connection_tasks) {
  co_await state->requests.wait();
  // Running transfers stop, each with its last event, before the connections close.
  state->core->transfers->cancel_all();
  co_await state->core->transfer_tasks.wait();
  // The watch tasks end, each taking its folder off the process's file watcher.
  auto closing = server::close_open_workspaces(state->core);
  co_await std::move(closing);
  state->core->registry.close_all(messages::event_line(messages::event::GoingAway{std::string(kExiting)}));
  // The writers drain their queues; give them a moment before the process goes.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, std::chrono::seconds(2));
  co_await (connection_tasks->wait() || limit.async_wait(kAsTuple));
}

}  // namespace

int serve(const std::filesystem::path& settings_folder, LockSlot& slot, const ServeConfig& config,
          const ContextLoader& load_context) {
  auto paths = paths::service_paths(settings_folder);
  if (!paths) return start_failure(paths.error().message());

  const auto deadline = SteadyClock::now() + config.lock_wait;
  std::optional<platform::FileLock> lock;
  for (;;) {
    auto taken = platform::FileLock::acquire(paths->lock_file, platform::FileLock::Mode::Exclusive, false);
    if (taken) {
      lock = std::move(*taken);
      break;
    }
    if (taken.error() != std::errc::resource_unavailable_try_again)
      return start_failure(store::path_text(paths->lock_file) + ": " + taken.error().message());
    // Another service runs.
    if (SteadyClock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  std::error_code ec;
  std::filesystem::remove_all(paths->tokens_dir(), ec);
  // Deriving again makes the tokens folder anew (owner-only), with a new pipe name.
  paths = paths::service_paths(settings_folder);
  if (!paths) return start_failure(paths.error().message());
  if (auto token = frontend::write_fresh_token(paths->frontend_token_file); !token)
    return start_failure(store::path_text(paths->frontend_token_file) + ": " + token.error().message());
  auto listener = platform::LocalListener::listen(paths->pipe_name);
  if (!listener) return start_failure(paths->pipe_name + ": " + listener.error().message());
  if (auto written = paths::write_address(*paths, paths->pipe_name); !written)
    return start_failure(written.error().message);
  auto engine = load_context(settings_folder);
  if (!engine) return start_failure(engine.error().text());

  auto state = std::make_shared<Service>();
  state->core = std::make_shared<server::ServiceState>();
  state->core->paths = std::move(*paths);
  state->core->engine =
      std::make_shared<engine::Engine>(settings_folder, (*engine)->store, workspace::cached_server_side);
  state->core->change_feed = watch::sync_change_feed();
  std::weak_ptr<server::ServiceState> core = state->core;
  state->core->transfers = server::new_transfer_registry([core](messages::Event event) {
    if (auto live = core.lock()) live->registry.broadcast(std::nullopt, event);
  });
  engine::set_progress_sink(*state->core->engine, state->core->transfers);
  state->core->idle_since = async::clock().now();
  if (struct stat held{}; ::fstat(lock->fd(), &held) == 0) state->held_lock_file = std::pair(held.st_dev, held.st_ino);
  state->config = config;
  state->commands = requests::command_state(state->core->engine);
  auto connection_tasks = std::make_shared<server::TaskTracker>();

  async::block_on([](std::shared_ptr<Service> s, platform::LocalListener l,
                     std::shared_ptr<server::TaskTracker> tasks) -> async::Task<void> {
    co_await accept_loop(s, std::move(l), tasks);
    co_await shut_down(s, tasks);
  }(state, std::move(*listener), connection_tasks));
  state.reset();
  slot.store(std::move(*lock));
  return 0;
}

}  // namespace norvane::daemon::serve
