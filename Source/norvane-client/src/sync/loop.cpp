// The sync loop of one open workspace: refresh now, then whenever the feed wakes it, else every
// 300 s while the feed is live and every 30 s while it is not; retry failures with a growing delay.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "session.h"
#include "store/client.h"
#include "sync/sync.h"

namespace norvane::sync {

SyncStep report_outcome(const OnChange& on_change, const RefreshOutcome& outcome) {
  // An empty outcome isn't reported, but `removed` is still checked, so lost access ends the loop
  // either way.
  if (!outcome.empty && on_change) on_change(outcome);
  return outcome.removed ? SyncStep::LostAccess : SyncStep::Done;
}

SyncStep classify_refresh_error(const http::ClientError& error) {
  const auto* server = error.server();
  // No server answer, as with a broken connection, says nothing about access, so it is retried
  // like a 500.
  if (!server) return SyncStep::Retry;
  if (server->status == 401) return SyncStep::Rejected;
  if (server->status == 403 || server->status == 404) return SyncStep::LostAccess;
  return SyncStep::Retry;
}

namespace {

// One pass; `used` is the token the refresh was made with.
async::Task<SyncStep> pass(const SyncTarget& t, const std::optional<std::string>& rejected, const OnChange& on_change,
                           std::string& used) {
  std::expected<std::string, session::SessionError> token = std::unexpected(session::SessionError{});
  if (rejected) {
    token = co_await session::resume(*t.store, t.origin, t.handle, *rejected);
  } else if (auto cached = t.store->cached_session(t.origin, t.handle)) {
    token = std::move(*cached);
  } else {
    token = co_await session::resume(*t.store, t.origin, t.handle, "");
  }
  if (!token) {
    co_return token.error().is<session::SessionError::NotSignedIn>() ? SyncStep::SignedOut : SyncStep::Retry;
  }
  auto sc = t.store->client_for(t.origin);
  if (!sc) co_return SyncStep::Retry;
  // Set just before the refresh, the only source of Rejected, so the loop always has the refused
  // token at hand.
  used = *token;
  auto outcome = co_await t.refresh(*sc, *token);
  if (!outcome) co_return classify_refresh_error(outcome.error());
  co_return report_outcome(on_change, *outcome);
}

}  // namespace

async::Task<SyncStep> run_workspace_sync(SyncTarget target, OnChange on_change) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Subscribed before the first pass, so a change that arrives during a refresh stays pending and
  // ends the next wait at once. Leaving the coroutine releases it.
  FeedSubscription subscription = FeedHub::subscribe(target.hub, target.project);
  milliseconds delay = kFirstRetryDelay;
  std::optional<std::string> rejected;
  for (;;) {
    std::string used;
    SyncStep step = co_await pass(target, rejected, on_change, used);
    switch (step) {
      case SyncStep::Done: {
        rejected.reset();
        delay = kFirstRetryDelay;
        milliseconds period = subscription.connected() ? kLiveRefresh : target.timings.offline_refresh;
        // The first to finish cancels the other, and either one leads to the next pass.
        co_await (subscription.wait() || async::sleep_for(period));
        break;
      }
      case SyncStep::Rejected:
        // A first 401 goes straight to another pass with a resumed token; a second in a row ends
        // the loop. A success or a retry in between clears the memory, so a later 401 gets its own
        // second chance.
        if (rejected) co_return SyncStep::SignedOut;
        rejected = used;
        break;
      case SyncStep::Retry:
        rejected.reset();
        // Feed wake-ups don't shorten this wait, so a busy project can't defeat the growing delay.
        co_await async::sleep_for(delay);
        delay = next_delay(delay, target.timings);
        break;
      case SyncStep::LostAccess:
      case SyncStep::SignedOut:
        co_return step;
    }
  }
}

}  // namespace norvane::sync
