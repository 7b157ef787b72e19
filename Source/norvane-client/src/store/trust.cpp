#include "store/trust.h"

#include "store/files.h"

namespace norvane::store {
namespace {

// Matches the text exactly, case included, and leaves `out` untouched on failure. `names` serves
// only the error message, so a new spelling has to be added to the table and to the caller's list.
template <class E, std::size_t N>
bool read_spelling(json::Reader& reader, E& out, const std::pair<std::string_view, E> (&spellings)[N],
                   std::initializer_list<std::string_view> names) {
  std::string text;
  if (!reader.read_string(text)) return false;
  for (const auto& [spelling, value] : spellings) {
    if (text == spelling) {
      out = value;
      return true;
    }
  }
  return reader.fail(json::unknown_variant(text, names));
}

constexpr std::pair<std::string_view, TrustMode> kModes[] = {{"pin", TrustMode::Pin}, {"ca", TrustMode::Ca}};
constexpr std::pair<std::string_view, TrustSource> kSources[] = {{"explicit", TrustSource::Explicit},
                                                                 {"auto", TrustSource::Auto}};

}  // namespace

bool read_value(json::Reader& reader, TrustMode& mode) {
  return read_spelling(reader, mode, kModes, {"pin", "ca"});
}
void write_value(json::Writer& writer, TrustMode mode) {
  // Every mode other than Pin is written as "ca", so a further mode would need its own case here
  // as well as an entry in kModes.
  writer.string(mode == TrustMode::Pin ? "pin" : "ca");
}
bool read_value(json::Reader& reader, TrustSource& source) {
  return read_spelling(reader, source, kSources, {"explicit", "auto"});
}
void write_value(json::Writer& writer, TrustSource source) {
  writer.string(source == TrustSource::Explicit ? "explicit" : "auto");
}

bool load_settings(const fs::path& config_dir) {
  auto file = read_settings_file<SettingsFile>(config_dir / kSettingsFileName, kSettingsWhat, kFormatVersion);
  // The expected is tested for a read error and the optional inside it for a missing file before
  // the value is touched.
  return file && *file && (*file)->allowUncheckedEdits;
}

std::expected<void, StoreError> save_settings(const fs::path& config_dir, bool allow_unchecked_edits) {
  return write_settings_file(
      config_dir / kSettingsFileName,
      SettingsFile{.formatVersion = kFormatVersion, .allowUncheckedEdits = allow_unchecked_edits});
}

std::expected<TrustFile, StoreError> load_trust(const fs::path& config_dir) {
  const fs::path path = config_dir / kTrustFileName;
  auto file = read_settings_file<TrustFile>(path, kTrustWhat, kFormatVersion);
  if (!file) return std::unexpected(std::move(file.error()));
  // The default carries formatVersion 0; commit sets the current version at the first change.
  TrustFile trust = file->value_or(TrustFile{});
  // The path is not among the JSON fields, so it must be set here: commit writes to the path that
  // each copy carries along.
  trust.path = path;
  return trust;
}

TrustPolicy TrustFile::policy_for(std::string_view origin) const {
  if (origin.starts_with("http://")) return {.kind = TrustPolicy::Kind::Plain, .fingerprint = {}};
  const auto entry = hosts.find(std::string(origin));
  // The default policy is also the answer for an automatic "ca" entry while caDisabled is set and
  // for a pin without a fingerprint.
  if (entry == hosts.end()) return {};
  const HostTrust& host = entry->second;
  if (host.mode == TrustMode::Ca) {
    // Only automatic entries are switched off; an explicit "ca" choice stays in force. The check
    // is still needed after set_ca_disabled has removed such entries, because set_host can add new
    // ones and a loaded file can contain them.
    if (host.source == TrustSource::Auto && caDisabled) return {};
    return {.kind = TrustPolicy::Kind::Ca, .fingerprint = {}};
  }
  // The fingerprint is optional in the file, so a "pin" entry can be loaded without one.
  if (!host.fingerprint) return {};
  return {.kind = TrustPolicy::Kind::Pin, .fingerprint = *host.fingerprint};
}

std::optional<HostTrust> TrustFile::get_host(std::string_view origin) const {
  const auto entry = hosts.find(std::string(origin));
  if (entry == hosts.end()) return std::nullopt;
  return entry->second;
}

std::expected<void, StoreError> TrustFile::pin_host(const std::string& origin, const std::string& fingerprint) {
  TrustFile next = *this;
  next.hosts[origin] = HostTrust{.mode = TrustMode::Pin, .source = TrustSource::Explicit, .fingerprint = fingerprint};
  return commit(std::move(next));
}

std::expected<void, StoreError> TrustFile::set_host(const std::string& origin, bool explicit_choice,
                                                    std::optional<std::string> fingerprint) {
  if (!explicit_choice) {
    const auto entry = hosts.find(origin);
    // An explicit entry of either mode blocks the automatic one. The answer is still success
    // although nothing was written, so callers can't take success as proof that their entry was
    // stored.
    if (entry != hosts.end() && entry->second.source == TrustSource::Explicit) return {};
  }
  TrustFile next = *this;
  next.hosts[origin] = HostTrust{.mode = TrustMode::Ca,
                                 .source = explicit_choice ? TrustSource::Explicit : TrustSource::Auto,
                                 .fingerprint = std::move(fingerprint)};
  return commit(std::move(next));
}

std::expected<bool, StoreError> TrustFile::remove_host(const std::string& origin) {
  if (!hosts.contains(origin)) return false;
  TrustFile next = *this;
  next.hosts.erase(origin);
  if (auto written = commit(std::move(next)); !written) return std::unexpected(std::move(written.error()));
  return true;
}

std::expected<std::size_t, StoreError> TrustFile::set_ca_disabled(bool disabled) {
  TrustFile next = *this;
  std::size_t removed = 0;
  if (disabled) {
    // With one automatic "ca", one explicit "ca" and one pinned host, this removes the first and
    // the method returns 1. Turning the switch off again does not bring it back.
    removed = std::erase_if(next.hosts, [](const auto& entry) {
      return entry.second.mode == TrustMode::Ca && entry.second.source == TrustSource::Auto;
    });
  }
  next.caDisabled = disabled;
  if (auto written = commit(std::move(next)); !written) return std::unexpected(std::move(written.error()));
  return removed;
}

std::expected<void, StoreError> TrustFile::commit(TrustFile next) {
  next.formatVersion = kFormatVersion;
  // On failure the method returns before the assignment, so the object keeps its old hosts, switch
  // and version.
  if (auto written = write_settings_file(next.path, next); !written) return written;
  *this = std::move(next);
  return {};
}

}  // namespace norvane::store
