#include "daemon/server/open.h"

#include "daemon/server/lookups.h"
#include "daemon/server/state.h"
#include "engine.h"

namespace norvane::daemon::server {
namespace {

using std::chrono::milliseconds;
constexpr std::string_view kExiting = "the daemon is exiting";

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

CursorProbe cursor_of(const std::shared_ptr<local_db::WorkspaceState>& state) {
  std::weak_ptr<workspace::ServerSide> view = state->server_view;
  return [view]() -> std::optional<std::int64_t> {
    if (auto v = view.lock()) return v->try_feed_cursor();
    return std::int64_t{0};
  };
}

watch::FeedTiming feed_timing(const ServeConfig& c) {
  return {milliseconds(c.sync_pause), milliseconds(c.stream_pause), milliseconds(c.retry_limit),
          milliseconds(c.hub_keep)};
}

// The open record for an equal entry, under open_workspaces_m. One whose state database was removed
// under it (its project linked to another folder and back beside the service) counts as absent, as
// its state does in the engine's cache: it is replaced by one on the database the entry names now.
std::shared_ptr<OpenWorkspace> find_open(ServiceState& s, const store::WorkspaceEntry& entry) {
  auto it = s.open_workspaces.find(engine::root_key(entry.root));
  if (it == s.open_workspaces.end() || !engine::same_entry(it->second->entry, entry)) return nullptr;
  const auto& state = it->second->state;
  if (state && state->db && state->db->removed()) return nullptr;
  return it->second;
}

}  // namespace

std::shared_ptr<OpenWorkspace> OpenWorkspace::create(std::shared_ptr<local_db::WorkspaceState> state,
                                                     store::WorkspaceEntry entry,
                                                     std::shared_ptr<const ChangeListener> listener) {
  auto w = std::make_shared<OpenWorkspace>();
  w->state = std::move(state);
  w->entry = std::move(entry);
  w->listener = std::move(listener);
  return w;
}

OpenWorkspaceStatus OpenWorkspace::status_snapshot() const {
  std::lock_guard lock(status_m);
  return status;
}

json::Value OpenWorkspace::health() const {
  const auto s = status_snapshot();
  const auto text = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
  json::Value::Array inconsistent;
  for (const auto& p : s.inconsistent) inconsistent.push_back(json::Value(p));
  json::Value::Object o;
  o.emplace("open", json::Value(true));
  o.emplace("lastError", text(s.last_error));
  o.emplace("watchError", text(s.watch_error));
  o.emplace("inconsistent", json::Value(std::move(inconsistent)));
  if (s.refreshed_at) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(async::clock().now() - *s.refreshed_at);
    o.emplace("cacheAgeSeconds", json::Value(static_cast<std::uint64_t>(std::max<std::int64_t>(0, age.count()))));
  } else {
    o.emplace("cacheAgeSeconds", json::Value());
  }
  return json::Value(std::move(o));
}

async::Task<void> close_open_workspaces(std::shared_ptr<ServiceState> state) {
  std::vector<std::shared_ptr<OpenWorkspace>> open;
  {
    std::lock_guard lock(state->open_workspaces_m);
    state->workspaces_closed = true;
    for (const auto& [_, w] : state->open_workspaces) open.push_back(w);
  }
  for (const auto& w : open) w->stop.cancel();
  for (const auto& w : open) {
    auto ended = w->stopped.wait();
    co_await std::move(ended);
  }
}

watch::WatchHooks service_hooks(const ServiceState& state) {
  if (state.watch_hooks) return state.watch_hooks(state);
  return watch::default_hooks(state.change_feed ? state.change_feed : watch::idle_change_feed());
}

namespace {

// Adds the record for the entry and starts its watch task, unless an equal one is there already.
std::expected<std::shared_ptr<OpenWorkspace>, std::string> add_open_record(
    const std::shared_ptr<ServiceState>& service, const store::WorkspaceEntry& entry,
    std::shared_ptr<local_db::WorkspaceState> opened) {
  std::lock_guard lock(service->open_workspaces_m);
  if (auto open = find_open(*service, entry)) return open;
  // An opening that ends after the close (a plug-in arriving as the service stops) would keep its
  // folder watched and its state open once the service has gone.
  if (service->workspaces_closed) return std::unexpected(std::string(kExiting));

  std::weak_ptr<ServiceState> weak = service;
  const auto probe = cursor_of(opened);
  StateChangeContext change{entry.root, weak, probe, std::make_shared<std::atomic<std::int64_t>>(initial_stamp(probe))};
  auto listener = std::make_shared<const ChangeListener>(
      [change](const std::optional<std::vector<std::string>>& paths) { broadcast_state_changed(change, paths); });
  auto record = OpenWorkspace::create(opened, entry, std::move(listener));

  WarningContext warn{entry.handle, entry.root, weak};
  watch::Warning warning = [warn](const std::vector<LockRelease>& releases) { broadcast_warning(warn, releases); };
  FeedEndContext ended{entry.origin, weak};
  watch::SignIn sign_in = [ended](int status) { feed_ended(ended, status); };

  auto hooks = service_hooks(*service);
  const auto timing = feed_timing(service->config);
  std::shared_ptr<watch::FeedHub> hub;
  {
    std::lock_guard hubs(service->feed_hubs_m);
    const auto key = std::make_pair(entry.origin, lower_ascii(entry.handle));
    if (auto it = service->feed_hubs.find(key); it != service->feed_hubs.end()) hub = it->second.lock();
    if (!hub) {
      hub = hooks.feed->new_hub(service->engine->store(), entry.origin, entry.handle, timing);
      std::erase_if(service->feed_hubs, [](const auto& kv) { return kv.second.expired(); });
      service->feed_hubs.insert_or_assign(key, hub);
    }
  }

  async::spawn(watch::run(milliseconds(service->config.poll_min), milliseconds(service->config.full_interval), timing,
                          record, std::move(hub), std::move(warning), std::move(sign_in), std::move(hooks)));

  auto& slot = service->open_workspaces[engine::root_key(entry.root)];
  if (slot) slot->stop.cancel();
  slot = record;
  return record;
}

}  // namespace

async::Task<std::expected<std::shared_ptr<OpenWorkspace>, std::string>> open_workspace(
    std::shared_ptr<ServiceState> service, store::WorkspaceEntry entry) {
  {
    std::lock_guard lock(service->open_workspaces_m);
    if (auto open = find_open(*service, entry)) co_return open;
  }
  auto opened = co_await engine::open_workspace(service->engine, entry);
  if (!opened) co_return std::unexpected(opened.error().text());
  auto record = add_open_record(service, entry, std::move(*opened));
  // A command that took the entry off the list while the state opened pruned before the record was
  // there: looked at again now, a workspace no longer linked doesn't stay open and watched.
  if (record) prune_open_workspaces(*service);
  co_return record;
}

}  // namespace norvane::daemon::server
