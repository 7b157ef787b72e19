// Remembered sign-ins: remember tokens kept in credentials.json, each sealed with ChaCha20-Poly1305
// under the per-machine key in credkey, with the entry key as associated data.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "json.h"
#include "store/store.h"

namespace norvane::store {
class Store;
}

namespace norvane::credentials {

namespace fs = std::filesystem;
using store::StoreError;

struct Paths {
  fs::path file;  // credentials.json
  fs::path key;   // credkey
};

struct Found {
  std::string token;
  bool operator==(const Found&) const = default;
};
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
// The entry is there but cannot be opened (key missing or of the wrong size, value damaged).
struct Unusable {
  std::string origin;
  bool operator==(const Unusable&) const = default;
};
using RememberedSignIn = std::variant<Found, NotFound, Unusable>;

struct CredentialsFile {
  std::uint64_t formatVersion = 0;
  std::map<std::string, std::string> entries;  // entry key → base64(nonce, sealed token, tag)

  static constexpr std::string_view json_name = "CredentialsFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("formatVersion", &CredentialsFile::formatVersion),
                      json::required("entries", &CredentialsFile::entries)};
  }
};

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// A prepared ChaCha20-Poly1305 key; wiped when dropped.
class Key {
 public:
  explicit Key(std::string_view bytes);  // exactly kKeySize bytes
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

// The origin, one space and the handle lower-cased.
std::string entry_key(std::string_view origin, std::string_view handle);

// The encrypted bytes followed by the 16-byte tag.
std::string seal(const Key& key, std::string_view nonce, std::string_view associated, std::string_view plain);
// The plain bytes, or nothing when the sealed bytes do not authenticate.
std::optional<std::string> open_sealed(const Key& key, std::string_view nonce, std::string_view associated,
                                       std::string_view sealed);

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet with its "=" padding, canonical, nothing else.
std::optional<std::string> base64_decode(std::string_view text);

// The key from credkey: nothing when the file is not 32 bytes long, or is missing and not to be
// created. With `create`, a missing key file is made (whole, or not at all).
std::expected<std::optional<Key>, StoreError> load_key(const Paths& paths, bool create);

std::expected<RememberedSignIn, StoreError> load(const Paths& paths, std::string_view origin, std::string_view handle);
// Why a save wrote nothing: the key file is unusable (not 32 bytes), or a settings failure.
using SaveFailure = std::variant<Unusable, StoreError>;
std::expected<void, SaveFailure> save(const Paths& paths, std::string_view origin, std::string_view handle,
                                      std::string_view remember_token);
std::expected<void, StoreError> forget(const Paths& paths, std::string_view origin, std::string_view handle);
// True only when load answers Found.
bool has_remembered(const store::Store& store, std::string_view origin, std::string_view handle);

// Sets formatVersion to 1 and writes the file (owner-only).
std::expected<void, StoreError> write_file(const fs::path& path, CredentialsFile& file);

}  // namespace norvane::credentials
