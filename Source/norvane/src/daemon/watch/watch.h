// What keeps an open workspace current: its watch task (file watcher reports coalesced on a 250 ms
// ticker, rechecks, whole-folder refreshes, polling when the folder can't be watched), the change-feed
// task, and the refresh that recomputes states and announces what changed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async.h"
#include "daemon/fswatch.h"
#include "daemon/server/events.h"
#include "daemon/server/signals.h"
#include "transfer/cancel.h"
#include "workspace/compare.h"
#include "workspace/types.h"

namespace norvane::store {
class Store;
}
namespace norvane::daemon::server {
struct OpenWorkspace;
}

namespace norvane::daemon::watch {

using server::OpenWorkspace;
using std::chrono::milliseconds;
using PathSet = std::set<std::string>;

// ---- the wait between refreshes ----

enum class WakeOutcome { Stopped, Woken, TimedOut };
// Waits for the first of: `stop` cancelled, `wake` notified, the duration passed (on the runtime's clock).
async::Task<WakeOutcome> select_wake(const transfer::CancelToken& stop, const server::Notify& wake, milliseconds wait);

// ---- the change feed ----

// The four durations of the change feed: the usual pause, the pause after a stream ending, the limit of
// the doubling retry delay, and what the hub keeps.
struct FeedTiming {
  milliseconds pause{30000};
  milliseconds stream_pause{300000};
  milliseconds retry_limit{30000};
  milliseconds keep{60000};
};

// The change-feed hub of one server and account, shared by that account's workspaces.
struct FeedHub {
  virtual ~FeedHub() = default;
};

using Warning = std::function<void(const std::vector<server::LockRelease>&)>;
using SignIn = std::function<void(int status)>;

struct FeedInputs {
  std::string origin, handle, project_id;
  FeedTiming timing;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<workspace::ServerSide> server_view;
  std::shared_ptr<FeedHub> hub;
  Warning notice;  // lock releases the feed saw; also wakes the watch task
};

// How the service follows the server's changes: the hub per server and account and the workspace's
// sync loop (0, 1 or 2 when it gives up; 2: the server no longer accepts the sign-in).
struct ChangeFeed {
  virtual ~ChangeFeed() = default;
  virtual std::shared_ptr<FeedHub> new_hub(std::shared_ptr<store::Store> store, const std::string& origin,
                                           const std::string& handle, const FeedTiming& timing) = 0;
  virtual async::Task<int> run_workspace_sync(FeedInputs inputs) = 0;
};
// A feed with no server side: the sync loop just waits to be stopped.
std::shared_ptr<ChangeFeed> idle_change_feed();
// The service's feed: the client's feed hub and sync loop, refreshing the workspace's cached server view.
std::shared_ptr<ChangeFeed> sync_change_feed();

// ---- the refresh ----

struct Refreshed {
  std::optional<std::vector<std::string>> changed;  // none on the first refresh after opening
};
struct RefreshFailed {};
using RefreshOutcome = std::variant<Refreshed, RefreshFailed>;

// What a refresh keeps to compare the next one with.
struct StatesSnapshot {
  struct Entry {
    workspace::FileState state;
    std::optional<std::pair<std::uint64_t, std::int64_t>> file;  // size and mtime as scanned
    bool operator==(const Entry&) const = default;
  };
  std::map<std::string, Entry, std::less<>> states;
  std::set<std::string, std::less<>> names;  // ignored files, folders and ignored folders

  static StatesSnapshot from_result(const workspace::StatesSnapshot& result);
  static std::vector<std::string> changed_paths(const StatesSnapshot& before, const StatesSnapshot& now);
};

// Recomputes the whole folder (no paths) or the given paths, puts read-only attributes in line,
// records the outcome in the workspace's status and tells its listener what changed.
async::Task<RefreshOutcome> refresh(std::shared_ptr<OpenWorkspace> workspace, std::optional<PathSet> paths,
                                    bool with_server);

// ---- the watch task ----

// When unsettled paths are looked at again: after 2 s, doubling up to 30 s while they stay unsettled.
struct RecheckSchedule {
  std::optional<std::chrono::steady_clock::time_point> due;
  PathSet paths;
  milliseconds delay{0};
  void update(const PathSet& reported, std::chrono::steady_clock::time_point now);
};

// What the watch task reaches through, so tests can stand in for the refresh and the watcher.
struct WatchHooks {
  std::function<async::Task<RefreshOutcome>(std::shared_ptr<OpenWorkspace>, std::optional<PathSet>)> refresh;
  std::function<std::optional<fswatch::RegistrationHandle>(std::shared_ptr<const fswatch::Callback>, OpenWorkspace&)>
      start_watching;
  std::function<void(const fswatch::RegistrationHandle&)> unregister;
  std::shared_ptr<ChangeFeed> feed;
};
WatchHooks default_hooks(std::shared_ptr<ChangeFeed> feed);

// Registers the workspace's root; sets or clears its status's watch_error.
std::optional<fswatch::RegistrationHandle> start_watching(std::shared_ptr<const fswatch::Callback> callback,
                                                          OpenWorkspace& workspace);

// The watch task: runs until the workspace's `stop` is cancelled, then cancels `stopped`.
async::Task<void> run(milliseconds poll_min, milliseconds full_interval, FeedTiming feed_timing,
                      std::shared_ptr<OpenWorkspace> workspace, std::shared_ptr<FeedHub> hub, Warning warning,
                      SignIn sign_in, WatchHooks hooks);

}  // namespace norvane::daemon::watch
