/*
 * Opens the settings folder as a shared store and guards its in-memory caches. Opening clears
 * stale temporary files, loads or makes the device identity, then loads the trust settings, and
 * the first failure ends it. Trust settings, connection bundles and session tokens each have their
 * own mutex, and no method here holds two at once. Session lookups go through session_key, so
 * spellings of a handle that differ in case or leading @ meet in one entry.
 */
#include "store/client.h"

#include <unicode/utf8.h>

#include <fmt/format.h>

#include "platform/random.h"
#include "platform/replace.h"
#include "platform/system.h"
#include "store/files.h"

namespace norvane::store {
namespace {

constexpr std::size_t kDeviceNameLimit = 64;
constexpr mode_t kDeviceFileMode = 0600;

// U8_NEXT reports ill-formed bytes as a negative value, which also passes the first test, so such
// bytes are dropped along with real controls.
bool is_control(UChar32 c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool only_space(std::string_view text) {
  return trim_space(text).empty();
}

}  // namespace

std::string device_name_from_host(std::string_view host_name) {
  std::string name = trim_space(path_text(std::string(host_name)));
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  std::string kept;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::size_t count = 0;
  // The limit counts kept characters, not bytes, and dropped controls do not use it up: 63 x's
  // followed by é and yz keep the é as the 64th character and end at 65 bytes.
  for (std::int32_t i = 0; i < length && count < kDeviceNameLimit;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (is_control(c)) continue;
    kept.append(name, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    ++count;
  }
  // Dropping controls can lay bare spaces that the first trim could not reach: \x01, a space and
  // \x01 leave one space, which counts as no name.
  if (only_space(kept)) return "Norvane device";
  return kept;
}

std::string device_name_from_host() {
  return device_name_from_host(platform::host_name());
}

std::expected<DeviceIdentity, StoreError> load_or_create_device(const fs::path& config_dir) {
  const fs::path path = config_dir / kDeviceFileName;
  auto file = read_settings_file<DeviceFile>(path, kDeviceWhat, kFormatVersion);
  if (!file) return std::unexpected(std::move(file.error()));
  if (*file) return DeviceIdentity{.id = (*file)->deviceId, .name = (*file)->deviceName};
  std::uint8_t random[16];
  if (auto filled = platform::random_bytes(random); !filled)
    return std::unexpected(StoreError::io(path, filled.error()));
  std::string id;
  for (const std::uint8_t byte : random) id += fmt::format("{:02x}", byte);
  const DeviceFile created{.formatVersion = kFormatVersion, .deviceId = id, .deviceName = device_name_from_host()};
  // Made whole or not at all, never replacing one: programs started at the same moment (the service, a
  // command, the desktop program) must all be one device, because the server binds remember tokens and
  // check-outs to its id. When another got there first, its identity is this one's too.
  auto text = json::to_json_checked(created);
  if (!text) return std::unexpected(StoreError::io(path, text.error().text()));
  auto made = platform::create_file_whole(path, pretty_json(*text), kDeviceFileMode);
  if (!made) return std::unexpected(StoreError::io(std::move(made.error().path), made.error().code));
  if (*made) return DeviceIdentity{.id = created.deviceId, .name = created.deviceName};
  // A false answer means another program made the file first, so the id generated here is dropped
  // and the stored one is read back. If the file has vanished by then, that is an error, not a
  // second try.
  auto existing = read_settings_file<DeviceFile>(path, kDeviceWhat, kFormatVersion);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing)
    return std::unexpected(StoreError::io(path, std::make_error_code(std::errc::no_such_file_or_directory)));
  return DeviceIdentity{.id = (*existing)->deviceId, .name = (*existing)->deviceName};
}

std::string canonical_handle(std::string_view handle) {
  std::string trimmed = trim_space(handle);
  // For "  @@artist " the trimmed text is "@@artist", first is 2 and the result is "@artist". An
  // empty handle, or one of nothing but @ signs, finds npos and becomes a lone "@". Letter case is
  // kept.
  const std::size_t first = trimmed.find_first_not_of('@');
  return "@" + (first == std::string::npos ? std::string() : trimmed.substr(first));
}

SessionKey session_key(std::string_view origin, std::string_view handle) {
  return {std::string(origin), lower_case(canonical_handle(handle))};
}

std::expected<std::shared_ptr<Store>, StoreError> Store::open(const fs::path& config_dir) {
  remove_stale_settings_temps(config_dir);
  auto device = load_or_create_device(config_dir);
  if (!device) return std::unexpected(std::move(device.error()));
  auto trust = load_trust(config_dir);
  if (!trust) return std::unexpected(std::move(trust.error()));
  return std::make_shared<Store>(config_dir, std::move(*device), std::move(*trust));
}

// credentials_ is built from config_dir_, not from the parameter, which has been moved from by
// then; this relies on config_dir_ being declared before it.
Store::Store(fs::path config_dir, DeviceIdentity device, TrustFile trust)
    : config_dir_(std::move(config_dir)),
      device_(std::move(device)),
      credentials_{.file = config_dir_ / kCredentialsFileName, .key = config_dir_ / kKeyFileName},
      trust_(std::move(trust)) {}

TrustPolicy Store::trust_policy_for(std::string_view origin) const {
  std::lock_guard lock(trust_mutex_);
  return trust_.policy_for(origin);
}

std::shared_ptr<const http::ServerClient> Store::cached_client(const std::string& origin) const {
  std::lock_guard lock(client_mutex_);
  const auto found = clients_.find(origin);
  return found == clients_.end() ? nullptr : found->second;
}

std::shared_ptr<const http::ServerClient> Store::cache_client(const std::string& origin,
                                                              std::shared_ptr<const http::ServerClient> client) {
  std::lock_guard lock(client_mutex_);
  clients_[origin] = client;
  return client;
}

void Store::clear_clients() {
  std::lock_guard lock(client_mutex_);
  clients_.clear();
  // Raised under the same lock as the emptying, so client_for, which compares it before keeping a
  // bundle, cannot see one without the other.
  ++trust_generation_;
}

std::optional<std::string> Store::cached_session(std::string_view origin, std::string_view handle) const {
  std::lock_guard lock(session_mutex_);
  const auto found = sessions_.find(session_key(origin, handle));
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

void Store::store_session(std::string_view origin, std::string_view handle, std::string token) {
  std::lock_guard lock(session_mutex_);
  sessions_[session_key(origin, handle)] = std::move(token);
}

bool Store::has_session(std::string_view origin, std::string_view handle) const {
  std::lock_guard lock(session_mutex_);
  return sessions_.contains(session_key(origin, handle));
}

bool Store::take_session(std::string_view origin, std::string_view handle) {
  std::lock_guard lock(session_mutex_);
  // Erasing and answering happen under one lock, so of two log-outs at once only one gets true.
  return sessions_.erase(session_key(origin, handle)) > 0;
}

}  // namespace norvane::store
