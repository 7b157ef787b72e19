// The change feed and the workspace sync loops: one event stream per server and account that wakes
// every open workspace of that account when its project changes on the server, and the loop of each
// open workspace that refreshes its copy of the server state when woken, or now and then on its own.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async.h"
#include "http.h"
#include "transfer/cancel.h"

namespace norvane::store {
class Store;
}

namespace norvane::sync {

using std::chrono::milliseconds;

// The durations of the feed and the sync loops; the service's values are the defaults.
struct FeedTimings {
  milliseconds offline_refresh{30'000};  // the loop's period while the feed is not live
  milliseconds crowded_wait{300'000};    // after "too-many-streams"
  milliseconds max_retry_delay{30'000};  // the bound of the growing reconnect and retry delays
  milliseconds stream_timeout{60'000};   // for the answer's head, and between two pieces of the stream
};

inline constexpr milliseconds kFirstRetryDelay{250};
// The loop's own period while the feed is live.
inline constexpr milliseconds kLiveRefresh{300'000};
// The longest unfinished line the stream may hold.
inline constexpr std::size_t kMaxLineBuffer = 1'048'576;

milliseconds next_delay(milliseconds delay, const FeedTimings& timings);

// A one-slot wake-up: a wake while nobody waits is kept (once) and ends the next wait at once.
class WakeSignal {
 public:
  WakeSignal();
  void wake() const;
  // Completes on a wake; a cancelled wait ends early and leaves a later wake pending.
  async::Task<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// ---- the event stream's lines ----

struct PendingEvent {
  std::optional<std::string> event;
  std::optional<std::string> data;
  // Folds one non-blank line in.
  void apply_line(std::string_view line);
};

struct StreamEvent {
  std::optional<std::string> event;
  std::optional<std::string> data;
  bool operator==(const StreamEvent&) const = default;
};

// Cuts the stream's pieces into lines and events.
class StreamReader {
 public:
  // The events the piece completed, or nothing when the unfinished line, or the data of the event
  // being read, grew past 1 MiB.
  std::optional<std::vector<StreamEvent>> add(std::string_view piece);

 private:
  std::string buffer_;
  PendingEvent pending_;
};

// ---- the feed ----

class FeedHub;

// One sync loop's registration with a hub; dropping it unsubscribes.
class FeedSubscription {
 public:
  FeedSubscription(FeedSubscription&& o) noexcept;
  FeedSubscription& operator=(FeedSubscription&&) = delete;
  FeedSubscription(const FeedSubscription&) = delete;
  ~FeedSubscription();

  const std::string& project() const { return project_; }
  bool connected() const;
  // Until the hub wakes this subscription (at once when a wake is pending).
  async::Task<void> wait() const { return signal_.wait(); }

 private:
  friend class FeedHub;
  FeedSubscription(std::shared_ptr<FeedHub> hub, std::string project, WakeSignal signal, std::uint64_t id)
      : hub_(std::move(hub)), project_(std::move(project)), signal_(std::move(signal)), id_(id) {}
  std::shared_ptr<FeedHub> hub_;
  std::string project_;
  WakeSignal signal_;
  std::uint64_t id_ = 0;
};

struct FeedOutcome {
  enum class Kind { Failed, TooManyStreams, Rejected, NotSignedIn };
  Kind kind = Kind::Failed;
  std::string token;  // Rejected: the token the server refused
  // The stream went live and carried something after its "hello".
  bool lived = false;
};

class FeedHub : public std::enable_shared_from_this<FeedHub> {
 public:
  static std::shared_ptr<FeedHub> create(std::shared_ptr<store::Store> store, std::string origin, std::string handle,
                                         FeedTimings timings);

  const std::string& origin() const { return origin_; }
  const std::string& handle() const { return handle_; }
  const FeedTimings& timings() const { return timings_; }
  store::Store& store() const { return *store_; }

  // Registers a waiter for the project, starting the feed when none runs.
  static FeedSubscription subscribe(const std::shared_ptr<FeedHub>& hub, std::string project);
  // Wakes the waiters of the project, or of every project.
  void notify_project(std::optional<std::string_view> project);
  bool connected() const { return connected_.load(); }
  void set_connected(bool value) { connected_.store(value); }
  // Called by a feed task on its way out after its stop token fired.
  void feed_stopped();

  FeedHub(std::shared_ptr<store::Store> store, std::string origin, std::string handle, FeedTimings timings);

 private:
  friend class FeedSubscription;
  void unsubscribe(const std::string& project, std::uint64_t id);

  std::shared_ptr<store::Store> store_;
  std::string origin_, handle_;
  FeedTimings timings_;
  std::atomic<bool> connected_{false};
  std::mutex waiters_mutex_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, WakeSignal>>, std::less<>> waiters_;
  std::atomic<std::uint64_t> next_waiter_id_{0};
  std::mutex feed_task_mutex_;
  std::optional<transfer::CancelToken> feed_task_;
};

// The feed task of a hub: connection after connection until `stop` is set.
async::Task<void> run_feed(std::shared_ptr<FeedHub> hub, transfer::CancelToken stop);
// One connection, from the token to the end of the stream; `delay` goes back to the first delay once
// the stream has shown itself live.
async::Task<FeedOutcome> read_feed(std::shared_ptr<FeedHub> hub, std::optional<std::string> rejected,
                                   milliseconds& delay);

// ---- the sync loop ----

// What a refresh found: whether it found nothing, whether it says this user left the project, and
// the server-state cache's own outcome for the service's callback.
struct RefreshOutcome {
  bool empty = true;
  bool removed = false;
  std::any detail;
};

// Brings the workspace's copy of the server state up to date with this client and token.
using Refresh = std::function<async::Task<std::expected<RefreshOutcome, http::ClientError>>(const http::ServerClient&,
                                                                                            std::string)>;
using OnChange = std::function<void(const RefreshOutcome&)>;

struct SyncTarget {
  std::string origin;
  std::string handle;
  std::string project;
  FeedTimings timings;
  std::shared_ptr<store::Store> store;
  Refresh refresh;  // the workspace's refresh through the server-state cache
  std::shared_ptr<FeedHub> hub;
};

enum class SyncStep { LostAccess = 1, SignedOut = 2, Rejected = 3, Retry = 4, Done = 5 };

SyncStep report_outcome(const OnChange& on_change, const RefreshOutcome& outcome);
SyncStep classify_refresh_error(const http::ClientError& error);
// Runs until the user lost access to the project or is signed out; the service drops it to stop it.
// Run it on a strand (its waits race one another).
async::Task<SyncStep> run_workspace_sync(SyncTarget target, OnChange on_change);

}  // namespace norvane::sync
