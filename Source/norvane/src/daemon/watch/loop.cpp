#include <boost/asio/experimental/awaitable_operators.hpp>

#include "daemon/server/open.h"
#include "daemon/watch/watch.h"

#include <exception>

namespace norvane::daemon::watch {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

void RecheckSchedule::update(const PathSet& reported, Clock::time_point now) {
  if (reported.empty()) {
    paths.clear();
    due.reset();
    delay = milliseconds(0);
    return;
  }
  if (!due) {
    delay = paths.empty() ? milliseconds(2000) : std::min(delay * 2, milliseconds(30000));
    due = now + delay;
  }
  paths = reported;
}

namespace {

// What the watcher callback shares with the watch task and the ticker.
struct Reports {
  std::mutex m;
  PathSet touched;
  std::atomic<bool> rescan{true};
  server::Notify events;
};

// The paths the latest refresh wants looked at again: files it could not read because they were in
// use, and downloads still in progress.
PathSet recheck_paths(const workspace::StatesSnapshot& result) {
  PathSet out;
  if (!result.scan) return out;
  out.insert(result.scan->in_use.begin(), result.scan->in_use.end());
  out.insert(result.scan->partial_downloads.begin(), result.scan->partial_downloads.end());
  return out;
}

// Any number of reports within 250 ms wake the watch task once.
async::Task<void> tick(std::shared_ptr<Reports> reports, server::Notify wake, transfer::CancelToken abort) {
  // Each result is named: GCC 12 miscompiles a co_await's result used inside an `if` condition.
  for (;;) {
    auto reported = co_await (abort.wait() || reports->events.wait());
    if (reported.index() == 0) co_return;
    auto paused = co_await (abort.wait() || async::sleep_for(milliseconds(250)));
    if (paused.index() == 0) co_return;
    wake.notify();
  }
}

async::Task<void> run_change_feed(std::shared_ptr<ChangeFeed> feed, FeedInputs inputs, transfer::CancelToken stop,
                                  SignIn sign_in) {
  auto raced = co_await (feed->run_workspace_sync(std::move(inputs)) || stop.wait());
  sign_in(raced.index() == 0 ? std::get<0>(raced) : 0);
}

class IdleFeed final : public ChangeFeed {
 public:
  std::shared_ptr<FeedHub> new_hub(std::shared_ptr<store::Store>, const std::string&, const std::string&,
                                   const FeedTiming&) override {
    return std::make_shared<FeedHub>();
  }
  async::Task<int> run_workspace_sync(FeedInputs) override {
    transfer::CancelToken never;
    co_await never.wait();
    co_return 0;
  }
};

}  // namespace

std::shared_ptr<ChangeFeed> idle_change_feed() {
  return std::make_shared<IdleFeed>();
}

std::optional<fswatch::RegistrationHandle> start_watching(std::shared_ptr<const fswatch::Callback> callback,
                                                          OpenWorkspace& workspace) {
  auto registered = fswatch::register_folder(workspace.entry.root, std::move(callback));
  std::lock_guard lock(workspace.status_m);
  if (!registered) {
    workspace.status.watch_error = registered.error();
    return std::nullopt;
  }
  workspace.status.watch_error.reset();
  return std::move(*registered);
}

WatchHooks default_hooks(std::shared_ptr<ChangeFeed> feed) {
  WatchHooks hooks;
  hooks.refresh = [](std::shared_ptr<OpenWorkspace> w, std::optional<PathSet> paths) {
    return refresh(std::move(w), std::move(paths), false);
  };
  hooks.start_watching = &start_watching;
  hooks.unregister = &fswatch::unregister;
  hooks.feed = std::move(feed);
  return hooks;
}

async::Task<void> run(milliseconds poll_min, milliseconds full_interval, FeedTiming feed_timing,
                      std::shared_ptr<OpenWorkspace> workspace, std::shared_ptr<FeedHub> hub, Warning warning,
                      SignIn sign_in, WatchHooks hooks) {
  auto& clock = async::clock();
  auto abort = workspace->stop.child();
  {
    const auto& entry = workspace->entry;
    server::Notify wake = workspace->wake;
    Warning warn_and_wake = [warning, wake](const std::vector<server::LockRelease>& releases) {
      if (warning) warning(releases);
      wake.notify();
    };
    FeedInputs inputs{entry.origin,
                      entry.handle,
                      entry.projectId,
                      feed_timing,
                      workspace->state->store,
                      workspace->state->server_view,
                      std::move(hub),
                      std::move(warn_and_wake)};
    async::spawn(run_change_feed(hooks.feed, std::move(inputs), abort, std::move(sign_in)));
  }

  auto reports = std::make_shared<Reports>();
  std::weak_ptr<local_db::WorkspaceState> watched = workspace->state;
  auto callback = std::make_shared<const fswatch::Callback>([reports, watched](const fswatch::ChangeReport& report) {
    // Counted before the watcher's thread moves on, so a refresh that finds the watcher settled sees it.
    if (auto state = watched.lock()) state->changes.changed();
    if (report) {
      std::lock_guard lock(reports->m);
      reports->touched.insert(report->begin(), report->end());
    } else {
      reports->rescan = true;
    }
    reports->events.notify();
  });
  auto& changes = workspace->state->changes;
  // A watcher that throws as it starts (no thread left for it, no memory for a huge tree's watches)
  // leaves the folder unwatched, looked at in the rounds of one that can't be watched: the task must
  // go on, and end when stopped, or whoever closes the workspace waits for ever.
  auto watch = [&]() -> std::optional<fswatch::RegistrationHandle> {
    std::optional<fswatch::RegistrationHandle> registered;
    std::optional<std::string> fault;
    try {
      registered = hooks.start_watching(callback, *workspace);
    } catch (const std::exception& e) {
      fault = std::string("the folder couldn't be watched: ") + e.what();
    } catch (...) {
      fault = "the folder couldn't be watched";
    }
    if (fault) {
      std::lock_guard lock(workspace->status_m);
      workspace->status.watch_error = std::move(*fault);
    }
    if (registered) changes.started(&fswatch::settled);
    return registered;
  };
  auto unwatch = [&](const fswatch::RegistrationHandle& handle) {
    changes.stopped();
    hooks.unregister(handle);
  };
  auto registration = watch();
  workspace->wake.notify();
  async::spawn(tick(reports, workspace->wake, abort));

  auto last_full_at = clock.now();
  milliseconds last_full_took{0};
  RecheckSchedule recheck;

  for (;;) {
    milliseconds wait;
    if (registration) {
      wait = full_interval;
      if (recheck.due) {
        const auto left =
            std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(*recheck.due - clock.now()));
        wait = std::min(wait, left);
      }
    } else {
      wait = std::max(last_full_took * 10, poll_min);
    }
    if (co_await select_wake(workspace->stop, workspace->wake, wait) == WakeOutcome::Stopped) break;

    if (recheck.due && clock.now() >= *recheck.due) {
      recheck.due.reset();
      std::lock_guard lock(reports->m);
      reports->touched.insert(recheck.paths.begin(), recheck.paths.end());
    }
    PathSet taken;
    {
      std::lock_guard lock(reports->m);
      taken.swap(reports->touched);
    }
    const bool rescan = reports->rescan.exchange(false);
    const auto since = clock.now() - last_full_at;
    std::shared_ptr<const workspace::StatesSnapshot> before;
    if (!rescan && registration && since >= full_interval && taken.empty()) before = workspace->state->last_refresh();

    const bool whole = rescan || !registration || since >= full_interval;
    // The periodic whole refresh looks at the folder itself, whatever the watcher said.
    if (since >= full_interval) changes.changed();
    std::optional<PathSet> scope;
    if (!whole) scope = taken;
    const auto started = clock.now();
    // A refresh that throws counts as a failed one: the task goes on watching, and still ends (and says
    // so through `stopped`) when it is stopped, so whoever closes the workspace isn't left waiting.
    // Stopping gives up a refresh still under way: one waiting on the server (its list, the ignore
    // file) would hold the closer for the request's whole time-out. What it leaves is looked at afresh
    // by whoever opens the workspace next; file and database work already begun runs to its end.
    RefreshOutcome outcome = RefreshFailed{};
    std::optional<std::string> fault;
    bool stopped = false;
    try {
      auto raced = co_await (async::caught(hooks.refresh(workspace, scope)) || workspace->stop.wait());
      if (raced.index() == 0) {
        auto [refreshed, thrown] = std::move(std::get<0>(raced));
        if (thrown) std::rethrow_exception(thrown);
        outcome = std::move(*refreshed);
      } else {
        stopped = true;
      }
    } catch (const std::exception& e) {
      fault = std::string("the refresh stopped: ") + e.what();
    } catch (...) {
      fault = "the refresh stopped";
    }
    if (stopped || workspace->stop.is_set()) break;
    if (fault) {
      std::lock_guard lock(workspace->status_m);
      workspace->status.last_error = std::move(*fault);
    }
    if (whole) last_full_took = std::chrono::duration_cast<milliseconds>(clock.now() - started);
    const bool was_watched = registration.has_value();
    const bool failed = std::holds_alternative<RefreshFailed>(outcome);

    if (!failed) {
      auto latest = workspace->state->last_refresh();
      if (latest) recheck.update(recheck_paths(*latest), clock.now());
      // A whole-folder refresh found what the watcher should have reported: watch anew and look again.
      if (before && registration && latest && latest->scan && before->scan &&
          latest->scan->files != before->scan->files) {
        unwatch(*registration);
        registration = watch();
        reports->rescan = true;
        workspace->wake.notify();
      }
    }

    if (failed) {
      if (whole) {
        reports->rescan = true;
      } else {
        std::lock_guard lock(reports->m);
        reports->touched.insert(taken.begin(), taken.end());
      }
    } else {
      const auto& refreshed = std::get<Refreshed>(outcome);
      if (refreshed.changed && registration.has_value() != was_watched) (*workspace->listener)(std::nullopt);
      if (whole) last_full_at = clock.now();
    }
  }

  abort.cancel();
  if (registration) unwatch(*registration);
  workspace->stopped.cancel();
}

}  // namespace norvane::daemon::watch
