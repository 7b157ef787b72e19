// The client store's part that needs the server connection: building connection bundles and the
// per-session resume locks.
#include "async.h"
#include "http.h"
#include "store/client.h"

namespace norvane::store {
std::expected<http::ServerClient, http::ClientError> Store::client_for(const std::string& origin) {
  if (auto cached = cached_client(origin)) return *cached;
  // No lock is held while the bundle is built; two tasks that miss at once both build, the last one is kept.
  auto built = http::build_server_client(origin, trust_policy_for(origin));
  if (!built) return std::unexpected(std::move(built.error()));
  return *cache_client(origin, std::make_shared<const http::ServerClient>(std::move(*built)));
}

std::shared_ptr<async::AsyncMutex> Store::resume_lock(std::string_view origin, std::string_view handle) {
  std::lock_guard lock(resume_mutex_);
  auto& slot = resume_locks_[session_key(origin, handle)];
  if (!slot) slot = std::make_shared<async::AsyncMutex>();
  return slot;
}

}  // namespace norvane::store
