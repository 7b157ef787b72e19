// The client store: the one object every command and service task shares for the life of the process.
// It holds the settings folder, the device identity, the trust settings behind their lock, the
// connection bundles per server origin, and the session tokens of signed-in sessions (memory only).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json.h"
#include "store/credentials.h"
#include "store/store.h"
#include "store/trust.h"

// Built by the server connection and the asynchronous core.
namespace norvane::http {
struct ServerClient;
struct ClientError;
}  // namespace norvane::http
namespace norvane::async {
class AsyncMutex;
}  // namespace norvane::async

namespace norvane::store {

struct DeviceFile {
  std::uint64_t formatVersion = 0;
  std::string deviceId;
  std::string deviceName;

  static constexpr std::string_view json_name = "DeviceFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("formatVersion", &DeviceFile::formatVersion),
                      json::required("deviceId", &DeviceFile::deviceId),
                      json::required("deviceName", &DeviceFile::deviceName)};
  }
};

struct DeviceIdentity {
  std::string id;
  std::string name;
};

// Reads device.json, or makes it (a random id, the name from the host name) when missing.
std::expected<DeviceIdentity, StoreError> load_or_create_device(const fs::path& config_dir);
// The device name for a host name: trimmed, without ".local", without control characters, at most 64
// characters; "Norvane device" when nothing is left.
std::string device_name_from_host(std::string_view host_name);
// The same for this computer's host name.
std::string device_name_from_host();

// The handle trimmed, with exactly one leading "@".
std::string canonical_handle(std::string_view handle);

// (origin as given, canonical handle lower-cased): @Artist and artist share one session.
using SessionKey = std::pair<std::string, std::string>;
SessionKey session_key(std::string_view origin, std::string_view handle);

class Store {
 public:
  static std::expected<std::shared_ptr<Store>, StoreError> open(const fs::path& config_dir);

  const fs::path& config_dir() const { return config_dir_; }
  const std::string& device_id() const { return device_.id; }
  const std::string& device_name() const { return device_.name; }
  const credentials::Paths& credentials_paths() const { return credentials_; }

  // Runs `operation` on the trust settings with the trust lock held, then empties the connection
  // cache so that the next connection is built under the current decision.
  template <class F>
  auto with_trust(F&& operation) -> std::invoke_result_t<F&, TrustFile&> {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, TrustFile&>>) {
      {
        std::lock_guard lock(trust_mutex_);
        operation(trust_);
      }
      clear_clients();
    } else {
      auto result = [&] {
        std::lock_guard lock(trust_mutex_);
        return operation(trust_);
      }();
      clear_clients();
      return result;
    }
  }
  // The trust decision for an origin, under the trust lock.
  TrustPolicy trust_policy_for(std::string_view origin) const;

  // The origin's connection bundle, built from its trust decision on first use
  // (store_client_net.cpp, beside the server connection that builds it). A bundle whose decision a trust
  // operation changed while it was being built is neither kept nor used: it is built again.
  std::expected<http::ServerClient, http::ClientError> client_for(const std::string& origin);
  // Runs between reading the trust decision and building the bundle; for tests only.
  void set_before_build_for_testing(std::function<void()> hook) { before_build_for_testing_ = std::move(hook); }
  std::shared_ptr<const http::ServerClient> cached_client(const std::string& origin) const;
  // Keeps the bundle for the origin, replacing one kept meanwhile; answers what is kept.
  std::shared_ptr<const http::ServerClient> cache_client(const std::string& origin,
                                                         std::shared_ptr<const http::ServerClient> client);
  // Drops every kept bundle and counts one more trust change.
  void clear_clients();

  std::optional<std::string> cached_session(std::string_view origin, std::string_view handle) const;
  void store_session(std::string_view origin, std::string_view handle, std::string token);
  bool has_session(std::string_view origin, std::string_view handle) const;
  // Log out: forgets the token; true when one was held.
  bool take_session(std::string_view origin, std::string_view handle);

  // The session's resume lock, made on first use and kept for the life of the store.
  std::shared_ptr<async::AsyncMutex> resume_lock(std::string_view origin, std::string_view handle);

  Store(fs::path config_dir, DeviceIdentity device, TrustFile trust);

 private:
  fs::path config_dir_;
  DeviceIdentity device_;
  credentials::Paths credentials_;

  mutable std::mutex trust_mutex_;
  TrustFile trust_;
  mutable std::mutex client_mutex_;
  std::map<std::string, std::shared_ptr<const http::ServerClient>> clients_;
  // Raised with every emptying of the cache, under the client lock: a bundle built from a decision read
  // before a trust operation must not be kept after it.
  std::uint64_t trust_generation_ = 0;
  std::function<void()> before_build_for_testing_;
  mutable std::mutex session_mutex_;
  std::map<SessionKey, std::string> sessions_;
  std::mutex resume_mutex_;
  std::map<SessionKey, std::shared_ptr<async::AsyncMutex>> resume_locks_;
};

}  // namespace norvane::store
