// The feed hub of one server and account, its subscriptions, and the feed task that keeps one
// GET /api/changes stream open and wakes the subscribed workspaces.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "api.h"
#include "json.h"
#include "session.h"
#include "store/client.h"
#include "sync/sync.h"
#include "transfer/race.h"

namespace norvane::sync {

namespace {

// The work's result, or nothing when `limit` passed first (the work is then dropped).
template <class T>
async::Task<std::optional<T>> within(async::Task<T> work, milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other. Index 0 is the work, so any other index means the
  // limit passed.
  auto r = co_await (std::move(work) || async::sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

FeedOutcome outcome(FeedOutcome::Kind kind, std::string token = {}, bool lived = false) {
  FeedOutcome o;
  o.kind = kind;
  o.token = std::move(token);
  o.lived = lived;
  return o;
}

// Returns a value so that it can be raced like a read: an empty race result then means stopped,
// and a present one that the pause ran out.
async::Task<bool> pause(milliseconds d) {
  co_await async::sleep_for(d);
  co_return true;
}

// The project named by a "changed" event's data, when it names one.
std::optional<std::string> changed_project(const std::optional<std::string>& data) {
  // Missing data, invalid JSON, a value that isn't an object and a project that isn't a string,
  // such as {"project": 5}, all give nothing, and the caller then wakes nobody.
  if (!data) return std::nullopt;
  auto v = json::parse_value(*data);
  if (!v) return std::nullopt;
  const auto* p = v->if_object() ? v->find("project") : nullptr;
  if (!p || !p->if_string()) return std::nullopt;
  return *p->if_string();
}

}  // namespace

// ---- hub ----

FeedHub::FeedHub(std::shared_ptr<store::Store> store, std::string origin, std::string handle, FeedTimings timings)
    : store_(std::move(store)), origin_(std::move(origin)), handle_(std::move(handle)), timings_(timings) {}

std::shared_ptr<FeedHub> FeedHub::create(std::shared_ptr<store::Store> store, std::string origin, std::string handle,
                                         FeedTimings timings) {
  return std::make_shared<FeedHub>(std::move(store), std::move(origin), std::move(handle), timings);
}

// Takes the shared pointer because both the subscription and the feed task keep the hub alive. The
// waiter is registered before the task starts, so the first "hello" can't miss it. The list and
// the subscription hold copies of one signal, and waking either must reach both.
FeedSubscription FeedHub::subscribe(const std::shared_ptr<FeedHub>& hub, std::string project) {
  std::uint64_t id = hub->next_waiter_id_.fetch_add(1);
  WakeSignal signal;
  {
    std::lock_guard lock(hub->waiters_mutex_);
    hub->waiters_[project].emplace_back(id, signal);
  }
  {
    std::lock_guard lock(hub->feed_task_mutex_);
    if (!hub->feed_task_) {
      transfer::CancelToken stop;
      // The hub keeps one copy of the token and the task gets the other; a filled slot also means
      // that a feed is running, so later subscribers start none.
      hub->feed_task_ = stop;
      // On a strand: the races inside complete and cancel one another on one thread at a time.
      boost::asio::co_spawn(boost::asio::make_strand(async::Runtime::global().executor()), run_feed(hub, stop),
                            boost::asio::detached);
    }
  }
  return FeedSubscription(hub, std::move(project), std::move(signal), id);
}

void FeedHub::unsubscribe(const std::string& project, std::uint64_t id) {
  std::lock_guard lock(waiters_mutex_);
  if (auto it = waiters_.find(project); it != waiters_.end()) {
    std::erase_if(it->second, [id](const auto& w) { return w.first == id; });
    // Empty lists are removed because an empty map is the test for the last subscription below.
    if (it->second.empty()) waiters_.erase(it);
  }
  if (!waiters_.empty()) return;
  // Taken while waiters_mutex_ is still held, so code that needs both locks must take them in this
  // order.
  std::lock_guard task_lock(feed_task_mutex_);
  // Emptying the slot while cancelling lets the next subscriber start a new task with its own
  // token, without waiting for this one to end.
  if (feed_task_) std::exchange(feed_task_, std::nullopt)->cancel();
  connected_.store(false);
}

// No project means all waiters. Signals are woken under the lock, which isn't recursive, so waking
// must not call back into subscribe or unsubscribe on the same thread.
void FeedHub::notify_project(std::optional<std::string_view> project) {
  std::lock_guard lock(waiters_mutex_);
  if (!project) {
    for (const auto& [p, list] : waiters_)
      for (const auto& [id, signal] : list) signal.wake();
    return;
  }
  if (auto it = waiters_.find(*project); it != waiters_.end())
    for (const auto& [id, signal] : it->second) signal.wake();
}

void FeedHub::feed_stopped() {
  std::lock_guard lock(feed_task_mutex_);
  // A stopped task may have set the flag after unsubscribe cleared it, so it is cleared again
  // here. If the slot is filled, a newer task owns the flag and it must be left alone.
  if (!feed_task_) connected_.store(false);
}

// ---- subscription ----

FeedSubscription::FeedSubscription(FeedSubscription&& o) noexcept
    : hub_(std::move(o.hub_)), project_(std::move(o.project_)), signal_(o.signal_), id_(o.id_) {}

FeedSubscription::~FeedSubscription() {
  // Moving from a subscription empties its hub_, so only the final holder unsubscribes.
  if (hub_) hub_->unsubscribe(project_, id_);
}

bool FeedSubscription::connected() const {
  return hub_ && hub_->connected();
}

// ---- one connection ----

async::Task<FeedOutcome> read_feed(std::shared_ptr<FeedHub> hub, std::optional<std::string> rejected,
                                   milliseconds& delay) {
  using Kind = FeedOutcome::Kind;
  store::Store& store = hub->store();
  std::expected<std::string, session::SessionError> token = std::unexpected(session::SessionError{});
  // A rejected token is handed to resume to be replaced; otherwise the cached session is used, and
  // resume with an empty token is the way in when none is cached.
  if (rejected) {
    token = co_await session::resume(store, hub->origin(), hub->handle(), *rejected);
  } else if (auto cached = store.cached_session(hub->origin(), hub->handle())) {
    token = std::move(*cached);
  } else {
    token = co_await session::resume(store, hub->origin(), hub->handle(), "");
  }
  if (!token) {
    co_return outcome(token.error().is<session::SessionError::NotSignedIn>() ? Kind::NotSignedIn : Kind::Failed);
  }
  auto sc = store.client_for(hub->origin());
  if (!sc) co_return outcome(Kind::Failed);

  const FeedTimings& timings = hub->timings();
  // The limit covers only the wait for the response head; each chunk below gets a fresh one, so a
  // stream that keeps sending can stay open indefinitely.
  auto head = co_await within(api::changes(*sc, *token), timings.stream_timeout);
  if (!head) co_return outcome(Kind::Failed);
  if (!*head) {
    const auto* server = head->error().server();
    if (server && server->status == 401) co_return outcome(Kind::Rejected, *token);
    if (server && server->status == 503 && server->code == "too-many-streams") co_return outcome(Kind::TooManyStreams);
    co_return outcome(Kind::Failed);
  }
  transport::Response response = std::move(**head);
  StreamReader reader;
  bool hello = false, lived = false;
  // A server that sends "hello" and closes at once would otherwise be asked again every 250 ms: the
  // delay goes back to its start only once the stream carries something after its "hello".
  auto alive = [&] {
    if (hello && !lived) {
      lived = true;
      delay = kFirstRetryDelay;
    }
  };
  for (;;) {
    auto piece = co_await within(response.next_chunk(), timings.stream_timeout);
    // Three layers, three endings: the time-out passed, the read failed, or the stream has no
    // further chunk.
    if (!piece || !*piece || !**piece) co_return outcome(Kind::Failed, std::string(), lived);
    // Runs before the piece is parsed, so any later piece counts as life after "hello", even one
    // that holds no event. The calls below cover events that share a piece with the "hello".
    alive();
    auto events = reader.add(***piece);
    if (!events) co_return outcome(Kind::Failed, std::string(), lived);
    for (const auto& e : *events) {
      if (!e.event) continue;
      if (*e.event == "hello") {
        alive();
        hello = true;
        // Set before the wake-up, so that a woken workspace loop already sees a live feed when it
        // picks its refresh period. All projects are woken, since changes may have passed while no
        // stream was open.
        hub->set_connected(true);
        hub->notify_project(std::nullopt);
      } else if (*e.event == "changed") {
        alive();
        if (auto project = changed_project(e.data)) hub->notify_project(*project);
      } else if (*e.event == "revoked") {
        // Handing back the token lets run_feed replace it and reconnect at once.
        co_return outcome(Kind::Rejected, *token, lived);
      }
    }
  }
}

// ---- the feed task ----

async::Task<void> run_feed(std::shared_ptr<FeedHub> hub, transfer::CancelToken stop) {
  using Kind = FeedOutcome::Kind;
  // Lives across connections: read_feed gets it by reference and sets it back when a stream proves
  // alive, while failures below let it grow.
  milliseconds delay = kFirstRetryDelay;
  std::optional<std::string> rejected;
  for (;;) {
    transfer::Tokens tokens{stop};
    auto ended = co_await transfer::race(read_feed(hub, rejected, delay), tokens);
    if (!ended) {
      hub->feed_stopped();
      co_return;
    }
    hub->set_connected(false);
    hub->notify_project(std::nullopt);
    milliseconds wait{0};
    switch (ended->kind) {
      case Kind::Rejected:
        // The first rejection reconnects without a pause, using a resumed token. A second one
        // while `rejected` is still set is treated as a failure, so two 401 answers in a row lead
        // to a wait and not to a tight loop.
        if (!rejected) {
          rejected = ended->token;
          continue;
        }
        [[fallthrough]];
      case Kind::Failed:
      case Kind::NotSignedIn:
        rejected.reset();
        // The wait takes the current delay before it grows: with a first delay of 250 ms, failures
        // wait 250, 500, then 1000 ms, up to the bound in the timings.
        wait = delay;
        delay = next_delay(delay, hub->timings());
        break;
      case Kind::TooManyStreams:
        // Leaves the growing delay untouched, as a crowded server has its own fixed wait.
        wait = hub->timings().crowded_wait;
        break;
    }
    if (!co_await transfer::race(pause(wait), tokens)) {
      hub->feed_stopped();
      co_return;
    }
  }
}

}  // namespace norvane::sync
