// The service's change feed on the client's sync loop: one feed hub per server and account, and each
// open workspace's sync loop bringing its server view up to date through the server-state cache.
#include "cache/cache.h"
#include "daemon/watch/watch.h"
#include "sync/sync.h"
#include "workspace/server_view.h"

namespace norvane::daemon::watch {

namespace {

// Carries the sync loop's hub through the FeedHub interface, whose holders needn't know the sync
// types; run_workspace_sync casts it back to reach `hub`.
struct SyncHub final : FeedHub {
  std::shared_ptr<sync::FeedHub> hub;
};

sync::FeedTimings sync_timings(const FeedTiming& t) {
  return sync::FeedTimings{t.pause, t.stream_pause, t.retry_limit, t.keep};
}

std::vector<server::LockRelease> lock_releases(const cache::ViewChanges& changes) {
  std::vector<server::LockRelease> out;
  for (const auto& unlock : changes.forced_unlocks) out.push_back({unlock.paths, unlock.holder, unlock.by});
  return out;
}

// Brings the cached server view up to date and reports what that changed. The parameters are taken
// by value because the coroutine can still be suspended after its caller's variables are gone.
async::Task<std::expected<sync::RefreshOutcome, http::ClientError>> refresh_view(
    std::shared_ptr<workspace::CachedServer> server, http::ServerClient client, std::string token) {
  transfer::ProjectSession session{std::move(client), std::move(token), server->account().project, nullptr,
                                   std::nullopt};
  const std::string handle = server->account().handle;
  auto changes = co_await cache::refresh_revision(handle, server->view(), session);
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  sync::RefreshOutcome outcome;
  // Both flags are read before `changes` is moved into `detail`. A result equal to a default
  // ViewChanges counts as empty.
  outcome.empty = *changes == cache::ViewChanges{};
  outcome.removed = changes->removed_from_project;
  outcome.detail = std::move(*changes);
  co_return outcome;
}

class SyncFeed final : public ChangeFeed {
 public:
  std::shared_ptr<FeedHub> new_hub(std::shared_ptr<store::Store> store, const std::string& origin,
                                   const std::string& handle, const FeedTiming& timing) override {
    auto out = std::make_shared<SyncHub>();
    out->hub = sync::FeedHub::create(std::move(store), origin, handle, sync_timings(timing));
    return out;
  }

  async::Task<int> run_workspace_sync(FeedInputs inputs) override {
    // Both casts must succeed: the refresh needs a CachedServer, and the loop needs the hub that
    // new_hub wrapped. Either one null falls back to the idle feed.
    auto server = std::dynamic_pointer_cast<workspace::CachedServer>(inputs.server_view);
    auto hub = std::dynamic_pointer_cast<SyncHub>(inputs.hub);
    if (!server || !hub) {
      // A workspace without a server side of its own (tests): nothing to follow.
      auto idle = idle_change_feed()->run_workspace_sync(std::move(inputs));
      co_return co_await std::move(idle);
    }
    sync::SyncTarget target;
    target.origin = inputs.origin;
    target.handle = inputs.handle;
    target.project = inputs.project_id;
    target.timings = sync_timings(inputs.timing);
    target.store = inputs.store;
    target.hub = hub->hub;
    // The lambda holds its own reference to the server view, so the view lives as long as the sync
    // loop may call for a refresh.
    target.refresh = [server](const http::ServerClient& client, std::string token) {
      return refresh_view(server, client, std::move(token));
    };
    Warning notice = inputs.notice;
    sync::OnChange on_change = [notice](const sync::RefreshOutcome& outcome) {
      // The pointer form of any_cast gives null instead of throwing when `detail` holds another
      // type. The notice is then still called, with an empty list, because the watch task's notice
      // also wakes that task to refresh.
      const auto* changes = std::any_cast<cache::ViewChanges>(&outcome.detail);
      if (notice) notice(changes ? lock_releases(*changes) : std::vector<server::LockRelease>{});
    };
    auto loop = sync::run_workspace_sync(std::move(target), std::move(on_change));
    const sync::SyncStep step = co_await std::move(loop);
    // An ending other than SignedOut becomes 1. A stopped workspace doesn't get here:
    // run_change_feed drops the loop and reports 0 itself.
    co_return step == sync::SyncStep::SignedOut ? 2 : 1;
  }
};

}  // namespace

std::shared_ptr<ChangeFeed> sync_change_feed() {
  return std::make_shared<SyncFeed>();
}

}  // namespace norvane::daemon::watch
