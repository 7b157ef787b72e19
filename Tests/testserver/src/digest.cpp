/*
 * Hashes bytes with SHA-256 through OpenSSL and spells results as lower-case hex. chunk_hash runs
 * bytes through sha256 and then to_hex; hash_bytes goes the other way, from hex text back to 32
 * bytes, once is_hash has accepted the text. A Sha256 object owns one OpenSSL context from
 * constructor to destructor and takes its update calls before a single finish.
 */
#include "digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace testserver {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// The final call closes the context and nothing here initialises it again, so one object hashes
// one message.
Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xAF gives 10 and 15,
  // written "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string to_hex(const Digest& digest) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string chunk_hash(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

std::optional<Digest> hash_bytes(std::string_view hex) {
  if (!is_hash(hex)) return std::nullopt;
  Digest out{};
  // is_hash has ruled out -1 from hex_value, so "3f" gives 3 * 16 + 15 = 63.
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace testserver
