// The client settings (settings.json) and the trust settings (trust.json) with the trust decision.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json.h"
#include "store/store.h"
#include "store/trust_policy.h"

namespace norvane::store {

struct SettingsFile {
  std::uint64_t formatVersion = 0;
  bool allowUncheckedEdits = false;

  static constexpr std::string_view json_name = "SettingsFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("formatVersion", &SettingsFile::formatVersion),
                      json::defaulted("allowUncheckedEdits", &SettingsFile::allowUncheckedEdits)};
  }
};

// The value of allowUncheckedEdits; false when settings.json is missing or cannot be read in any way.
bool load_settings(const fs::path& config_dir);
// Writes settings.json whole: {formatVersion 1, allowUncheckedEdits}.
std::expected<void, StoreError> save_settings(const fs::path& config_dir, bool allow_unchecked_edits);

enum class TrustMode { Pin, Ca };           // "pin", "ca"
enum class TrustSource { Explicit, Auto };  // "explicit", "auto"

bool read_value(json::Reader& reader, TrustMode& mode);
void write_value(json::Writer& writer, TrustMode mode);
bool read_value(json::Reader& reader, TrustSource& source);
void write_value(json::Writer& writer, TrustSource source);

struct HostTrust {
  TrustMode mode = TrustMode::Pin;
  TrustSource source = TrustSource::Explicit;
  std::optional<std::string> fingerprint;

  static constexpr std::string_view json_name = "HostTrust";
  static constexpr auto json_fields() {
    return std::tuple{json::required("mode", &HostTrust::mode), json::required("source", &HostTrust::source),
                      json::optional("fingerprint", &HostTrust::fingerprint, json::omit_none)};
  }
  bool operator==(const HostTrust&) const = default;
};

// The trust settings: the content of trust.json and, not written, the file's path. The client store
// holds them behind its trust lock; every operation that changes them writes the whole file, and
// changes them in memory only once it is written: a change reported as failed is not in force.
struct TrustFile {
  std::uint64_t formatVersion = 0;
  bool caDisabled = false;
  std::map<std::string, HostTrust> hosts;
  fs::path path;

  static constexpr std::string_view json_name = "TrustFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("formatVersion", &TrustFile::formatVersion),
                      json::required("caDisabled", &TrustFile::caDisabled), json::required("hosts", &TrustFile::hosts)};
  }

  TrustPolicy policy_for(std::string_view origin) const;
  std::optional<HostTrust> get_host(std::string_view origin) const;
  // Pins the fingerprint explicitly, replacing any entry.
  std::expected<void, StoreError> pin_host(const std::string& origin, const std::string& fingerprint);
  // Records a certificate-authority entry; an automatic one never replaces an explicit choice.
  std::expected<void, StoreError> set_host(const std::string& origin, bool explicit_choice,
                                           std::optional<std::string> fingerprint);
  // True when an entry was there (and the file was written).
  std::expected<bool, StoreError> remove_host(const std::string& origin);
  // Turning it on removes the automatic "ca" entries; answers how many went.
  std::expected<std::size_t, StoreError> set_ca_disabled(bool disabled);

 private:
  // Writes `next` whole and, once written, takes it as the trust settings.
  std::expected<void, StoreError> commit(TrustFile next);
};

// Reads trust.json; a missing file gives format 0, caDisabled false and no hosts.
std::expected<TrustFile, StoreError> load_trust(const fs::path& config_dir);

}  // namespace norvane::store
