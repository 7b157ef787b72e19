// The client store's part that needs the server connection: building connection bundles and the
// per-session resume locks.
#include "async.h"
#include "http.h"
#include "store/client.h"

namespace norvane::store {
std::expected<http::ServerClient, http::ClientError> Store::client_for(const std::string& origin) {
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(client_mutex_);
      if (const auto found = clients_.find(origin); found != clients_.end()) return *found->second;
      generation = trust_generation_;
    }
    // No lock is held while the bundle is built; two tasks that miss at once both build, the last one is
    // kept. A trust operation that ends meanwhile (a forget, a new pin, automatic trust turned off) has
    // raised the generation: the bundle holds the old decision, and is built again under the new one.
    const TrustPolicy policy = trust_policy_for(origin);
    if (before_build_for_testing_) before_build_for_testing_();
    auto built = http::build_server_client(origin, policy);
    auto bundle = built ? std::make_shared<const http::ServerClient>(std::move(*built)) : nullptr;
    std::lock_guard lock(client_mutex_);
    if (trust_generation_ != generation) continue;
    if (!bundle) return std::unexpected(std::move(built.error()));
    clients_[origin] = bundle;
    return *bundle;
  }
}

std::shared_ptr<async::AsyncMutex> Store::resume_lock(std::string_view origin, std::string_view handle) {
  std::lock_guard lock(resume_mutex_);
  auto& slot = resume_locks_[session_key(origin, handle)];
  if (!slot) slot = std::make_shared<async::AsyncMutex>();
  return slot;
}

}  // namespace norvane::store
