/*
 * Keeps remember tokens in a JSON map, each encrypted under a key held in a separate file. A save
 * gets the key from load_key, seals the token under a fresh random nonce and stores the nonce,
 * ciphertext and tag together as base64; a load undoes those steps in reverse. The entry key
 * doubles as associated data, so a value copied to another entry does not open. save and forget
 * hold one mutex across their read, change and write, while load takes no lock.
 */
#include "store/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/random.h"
#include "store/client.h"
#include "store/files.h"

namespace norvane::credentials {
namespace {

constexpr mode_t kSecretMode = 0600;

// Serialises the read-change-write of credentials.json within the process.
std::mutex& credentials_mutex() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static std::mutex mutex;
  return mutex;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The position in the alphabet is the value, so 'Z' gives 25 and '/' gives 63. '=' is not in the
// alphabet, so misplaced padding gives -1.
int sextet(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A missing file reads as an empty record, which lets the first save start from nothing. An
// unreadable or damaged one stays an error, so save and forget stop before overwriting it.
std::expected<CredentialsFile, StoreError> read_file(const fs::path& path) {
  auto file = store::read_settings_file<CredentialsFile>(path, store::kCredentialsWhat, store::kFormatVersion);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->value_or(CredentialsFile{});
}

std::expected<std::string, std::error_code> random_text(std::size_t count) {
  std::string bytes(count, '\0');
  auto filled = platform::random_bytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  if (!filled) return std::unexpected(filled.error());
  return bytes;
}

// Makes the key file whole or not at all, never replacing one: when another process got there first,
// its key is the key.
std::expected<std::string, StoreError> create_key(const fs::path& key_path) {
  auto key = random_text(kKeySize);
  if (!key) return std::unexpected(StoreError::io(key_path, key.error()));
  auto created = platform::create_file_whole(key_path, *key, kSecretMode);
  if (!created) return std::unexpected(StoreError::io(std::move(created.error().path), created.error().code));
  if (*created) return *key;
  // The file already existed, so the key generated here is discarded and the one on disk is read
  // instead. Its length is left for load_key to check.
  OPENSSL_cleanse(key->data(), key->size());
  auto existing = platform::read_whole_file(key_path);
  if (!existing) return std::unexpected(StoreError::io(key_path, existing.error()));
  return *existing;
}

}  // namespace

// The bytes are copied only at exactly kKeySize, so check the length first, as load_key does.
Key::Key(std::string_view bytes) {
  if (bytes.size() == kKeySize) std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Key::~Key() {
  // A plain memset just before destruction could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Only the handle is folded; the origin is kept as given. The result is also the associated data,
// so changing its form would leave existing entries unreachable.
std::string entry_key(std::string_view origin, std::string_view handle) {
  return std::string(origin) + " " + store::lower_case(handle);
}

// The nonce must hold kNonceSize bytes and must not repeat under the same key. The ciphertext is
// as long as the plain text, so the tag starts at plain.size().
std::string seal(const Key& key, std::string_view nonce, std::string_view associated, std::string_view plain) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + kTagSize, '\0');
  auto* buffer = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  // The order matters: associated data goes in with a null output before the plain text, and the
  // tag can be fetched only after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), bytes_of(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes_of(associated), static_cast<int>(associated.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), buffer, &length, bytes_of(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), buffer + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, buffer + plain.size()) == 1;
  if (!ok) {
    std::fputs("norvane: the cipher library refused to seal a remembered sign-in\n", stderr);
    std::abort();
  }
  return out;
}

std::optional<std::string> open_sealed(const Key& key, std::string_view nonce, std::string_view associated,
                                       std::string_view sealed) {
  // The tag check also protects the subtraction below: 15 sealed bytes minus 16 would wrap to a
  // huge unsigned size.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::nullopt;
  const std::size_t plain_size = sealed.size() - kTagSize;
  std::string tag(sealed.substr(plain_size));
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string out(plain_size, '\0');
  auto* buffer = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  // DecryptUpdate writes plain bytes before anything is authenticated. The final step compares the
  // tag, so it must be set before that, and out is returned only if every step succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes_of(associated), static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), buffer, &length, bytes_of(sealed), static_cast<int>(plain_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), buffer + length, &length) == 1;
  if (!ok) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 28 bytes give (28 + 2) / 3 * 4 = 40 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // n bytes need n + 1 characters. For "f", n is 1 and the group is 0x660000: sextets 25 and
      // 32 give "Zg", then two '=' follow.
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Only the last group may be padded. An '=' anywhere else reaches sextet and is refused.
    if (last) padding = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int value = 0;
      if (j < 4 - padding) {
        value = sextet(text[i + j]);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Bits below the last whole byte must be zero, so every byte string has one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    for (std::size_t j = 0; j < 3 - padding; ++j) out += static_cast<char>((group >> (16 - 8 * j)) & 0xFF);
  }
  return out;
}

std::expected<std::optional<Key>, StoreError> load_key(const Paths& paths, bool create) {
  auto bytes = platform::read_whole_file(paths.key);
  if (!bytes) {
    // Only a missing file may lead to a new key. Other read failures are reported, since a key may
    // well be there.
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(StoreError::io(paths.key, bytes.error()));
    }
    if (!create) return std::optional<Key>{};
    auto created = create_key(paths.key);
    if (!created) return std::unexpected(std::move(created.error()));
    bytes = std::move(*created);
  }
  // Also covers a key file that another process made, read back by create_key. A file of the wrong
  // length is never replaced here.
  if (bytes->size() != kKeySize) return std::optional<Key>{};
  std::optional<Key> key(std::in_place, *bytes);
  // The Key now has its own copy, which its destructor wipes, so this buffer is wiped too.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::expected<RememberedSignIn, StoreError> load(const Paths& paths, std::string_view origin, std::string_view handle) {
  const std::string entry = entry_key(origin, handle);
  auto file = read_file(paths.file);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto value = file->entries.find(entry);
  // Answered before the key is touched, so an unknown handle is NotFound even without a key file.
  if (value == file->entries.end()) return NotFound{};
  const Unusable unusable{std::string(origin)};
  // A newly made key could not open an existing entry, so loading never creates one.
  auto key = load_key(paths, false);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return unusable;
  const auto raw = base64_decode(value->second);
  // Keeps both substr calls below in range; a start beyond the end would throw.
  if (!raw || raw->size() < kNonceSize) return unusable;
  const std::string_view sealed(*raw);
  auto token = open_sealed(**key, sealed.substr(0, kNonceSize), entry, sealed.substr(kNonceSize));
  if (!token || store::path_text(*token) != *token) return unusable;
  return Found{std::move(*token)};
}

std::expected<void, SaveFailure> save(const Paths& paths, std::string_view origin, std::string_view handle,
                                      std::string_view remember_token) {
  // Without the lock, two saves could read the same record and the later write would drop the
  // other's entry.
  std::lock_guard lock(credentials_mutex());
  auto key = load_key(paths, true);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(Unusable{std::string(origin)});  // a key file of the wrong length
  const std::string entry = entry_key(origin, handle);
  // A nonce repeated under one key would expose the XOR of two tokens, so each save draws a new
  // one.
  auto nonce = random_text(kNonceSize);
  if (!nonce) return std::unexpected(StoreError::io(paths.file, nonce.error()));
  const std::string sealed = seal(**key, *nonce, entry, remember_token);
  auto file = read_file(paths.file);
  if (!file) return std::unexpected(std::move(file.error()));
  file->entries[entry] = base64_encode(*nonce + sealed);
  return write_file(paths.file, *file);
}

std::expected<void, StoreError> forget(const Paths& paths, std::string_view origin, std::string_view handle) {
  std::lock_guard lock(credentials_mutex());
  auto file = read_file(paths.file);
  if (!file) return std::unexpected(std::move(file.error()));
  // Nothing was erased, so the file is neither rewritten nor created.
  if (file->entries.erase(entry_key(origin, handle)) == 0) return {};
  return write_file(paths.file, *file);
}

// Runs a full load, decryption included, so an entry that cannot be opened and a failed read both
// answer false.
bool has_remembered(const store::Store& store, std::string_view origin, std::string_view handle) {
  auto remembered = load(store.credentials_paths(), origin, handle);
  return remembered && std::holds_alternative<Found>(*remembered);
}

std::expected<void, StoreError> write_file(const fs::path& path, CredentialsFile& file) {
  // A record that began as CredentialsFile{} has version 0, so the version is set on the caller's
  // record before every write.
  file.formatVersion = store::kFormatVersion;
  return store::write_settings_file(path, file, {.mode = kSecretMode});
}

}  // namespace norvane::credentials
