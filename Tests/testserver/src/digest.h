// SHA-256, HMAC and hex helpers of the test server (its own code, apart from the client's).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testserver {

using Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  void* ctx_;
};

Digest sha256(std::string_view bytes);
std::string to_hex(std::string_view bytes);
std::string to_hex(const Digest& digest);
// A chunk's name: the lower-case hex SHA-256 of its bytes.
std::string chunk_hash(std::string_view bytes);
// 64 lower-case hex digits; upper case is never a hash.
bool is_hash(std::string_view text);
// The 32 bytes a well-formed hash spells; none for anything else.
std::optional<Digest> hash_bytes(std::string_view hex);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace testserver
