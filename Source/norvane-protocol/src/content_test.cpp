/*
 * Checks the hashing helpers and the content id against digests taken directly from OpenSSL and
 * against published SHA-256 values. For the content id, the exact text to be hashed is assembled
 * by hand: a fixed prefix, then 32 raw hash bytes and an 8-byte size for each chunk in order. A
 * malformed chunk hash is expected to enter that text as 32 zero bytes instead of causing an
 * error.
 */
#include "content.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace norvane::protocol::content {
namespace {

// SHA-256 straight from OpenSSL, as hex, to check our digests against.
std::string openssl_sha256_hex(std::string_view text) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The content id's hashed text, spelled out byte by byte.
std::string id_text(const std::vector<std::pair<std::string, std::uint64_t>>& chunks) {
  std::string text = "norvane content 1\n";
  for (const auto& [raw32, size] : chunks) {
    text += raw32;
    // Big-endian, so a size of 5 becomes seven zero bytes and then 05.
    for (int shift = 56; shift >= 0; shift -= 8) text += static_cast<char>(size >> shift);
  }
  return text;
}

const std::string kHashA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHashB = hash_hex(as_bytes("b"));

// Only for well-formed hashes: the decoded result is used without a check.
std::string raw_of(const std::string& hex) {
  const auto d = decode_hash(hex);
  return std::string(d->begin(), d->end());
}

TEST(Hex, ToHexTable) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string hex;
  } cases[] = {
      {{}, ""},
      {{0x00, 0xff}, "00ff"},
      {{0x0a, 0xb0, 0x7f}, "0ab07f"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex);
}

TEST(Hex, HashHexIsLowerCaseSha256) {
  EXPECT_EQ(hash_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(hash_hex(as_bytes(big)), openssl_sha256_hex(big));
}

TEST(Hex, StreamedPiecesHashLikeTheWholeAndFinishStartsOver) {
  std::string text(100000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  Sha256Stream sha;
  // Pieces of 1, 4, 13, 40 and so on start at offsets that mostly miss SHA-256's 64-byte blocks.
  // The last would run past the end, and substr shortens it.
  for (std::size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 3 + 1)
    sha.update(as_bytes(std::string_view(text).substr(at, piece)));
  EXPECT_EQ(sha.finish_hex(), openssl_sha256_hex(text));
  // Reuses the same object: anything left over from the long text would change this digest.
  sha.update(as_bytes("abc"));
  EXPECT_EQ(sha.finish_hex(), hash_hex(as_bytes("abc")));
}

// Only 64 lower-case hex digits pass, so a hash has one spelling and can be compared as text.
TEST(Hex, WellFormedHashTable) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {kHashA, true},
      {std::string(64, '0'), true},
      {std::string(64, 'f'), true},
      {std::string(64, 'F'), false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + 'g', false},
      {std::string(63, 'a') + ' ', false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_hash(c.text), c.ok) << c.text;
}

TEST(ContentId, MatchesTheHashedTextSpelledOut) {
  // The same digits in the other case. As the spelling is refused, the id must use zeros rather
  // than the decoded bytes.
  const std::string upper = [] {
    std::string s = kHashA;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  const std::string zeros(32, '\0');
  const struct {
    const char* what;
    std::vector<ChunkRef> chunks;
    std::string text;
  } cases[] = {
      {"empty list", {}, id_text({})},
      {"one chunk", {{kHashA, 5}}, id_text({{raw_of(kHashA), 5}})},
      {"two chunks",
       {{kHashA, 1}, {kHashB, 0x0102030405060708}},
       id_text({{raw_of(kHashA), 1}, {raw_of(kHashB), 0x0102030405060708}})},
      {"upper-case hash counts as zeros", {{upper, 7}}, id_text({{zeros, 7}})},
      {"63 characters count as zeros", {{kHashA.substr(1), 7}}, id_text({{zeros, 7}})},
      {"65 characters count as zeros", {{kHashA + "0", 7}}, id_text({{zeros, 7}})},
      {"other character counts as zeros",
       {{kHashA.substr(1) + "x", 7}, {kHashB, 2}},
       id_text({{zeros, 7}, {raw_of(kHashB), 2}})},
  };
  // Only the hash part is zeroed; the size and the other chunks still count, as the cases with
  // size 7 and with kHashB show.
  for (const auto& c : cases) EXPECT_EQ(content_id(c.chunks), openssl_sha256_hex(c.text)) << c.what;
}

TEST(ContentId, EmptyListIsTheHashOfThePrefix) {
  EXPECT_EQ(content_id({}), hash_hex(as_bytes("norvane content 1\n")));
  EXPECT_EQ(kContentIdPrefix.size(), 18u);
}

TEST(ContentId, OrderSizeAndSpellingAllCount) {
  const std::vector<ChunkRef> ab{{kHashA, 1}, {kHashB, 2}};
  const std::vector<ChunkRef> ba{{kHashB, 2}, {kHashA, 1}};
  EXPECT_NE(content_id(ab), content_id(ba));
  // A size of 0 is written out like any other, so it still separates the two ids.
  EXPECT_NE(content_id(std::vector<ChunkRef>{{kHashA, 0}}), content_id(std::vector<ChunkRef>{{kHashA, 1}}));
  std::string upper = kHashB;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The upper-case form counts as zeros, so it must not give the id of the well-formed hash.
  EXPECT_NE(content_id(std::vector<ChunkRef>{{upper, 1}}), content_id(std::vector<ChunkRef>{{kHashB, 1}}));
}

}  // namespace
}  // namespace norvane::protocol::content
