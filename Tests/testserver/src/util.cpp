/*
 * Stateless helpers for text, time, random values, encodings and passwords. The parsers and
 * decoders return an empty optional on input they refuse, so callers must test the result before
 * using it. Tokens, codes and salts all draw on one random source, and hash_password writes a
 * four-part text that verify_password takes apart again with split and unhex.
 */
#include "util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace testserver {

// Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass through unchanged
// whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Empty pieces are kept: a..b split at the dot gives a, an empty string and b, and empty text
// gives one empty piece. The result therefore has one part more than there are separators, which
// the callers that count parts rely on.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the sign: %41 becomes A, while a trailing %4 is
    // refused. A plus sign is kept as it is.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string rfc3339(TimePoint at) {
  std::time_t t = Clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads the fixed columns first, then an optional fraction, then a required zone that must end the
// text. The offset is subtracted to reach UTC, so 02:00:00+02:00 gives the same value as 00:00:00Z
// on that day.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto is = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !is(4, '-') || !is(7, '-') ||
      !(is(10, 'T') || is(10, 't')) || !is(13, ':') || !is(16, ':'))
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (is(at, '.')) {
    std::size_t start = ++at, scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the third are read but dropped: .5 adds 500, and .1239 adds 100 + 20 + 3.
      if (scale > 0) ms += (text[at] - '0') * static_cast<std::int64_t>(scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if ((is(at, 'Z') || is(at, 'z')) && at + 1 == text.size()) {
  } else if ((is(at, '+') || is(at, '-')) && at + 6 == text.size() && is(at + 3, ':')) {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm normalises its argument, turning 31 February into a day in March, so the day is
  // compared with a copy taken before the call.
  std::tm check = tm;
  std::time_t t = timegm(&tm);
  if (tm.tm_mday != check.tm_mday) return std::nullopt;  // 31 February and the like
  return (static_cast<std::int64_t>(t) - offset_min * 60) * 1000 + ms;
}

std::int64_t unix_ms(TimePoint at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

TimePoint from_unix_ms(std::int64_t ms) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the bit form 10xxxxxx. Counting the others counts code points,
    // so é (C3 A9) is one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Throws instead of handing back the zero-filled buffer, which would make every token, code and
  // salt predictable.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return out;
}
}  // namespace

std::string random_token(std::size_t bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw = random_bytes(bytes);
  std::string out;
  // 64 symbols divide the 256 byte values evenly, so the mask favours none. Each byte yields one
  // character worth 6 bits: 32 bytes make 32 characters with 192 random bits.
  for (unsigned char c : raw) out += alphabet[c & 63];
  return out;
}

std::string random_hex(std::size_t bytes) {
  return hex(random_bytes(bytes));
}

std::string random_code(std::size_t length) {
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 symbols, no look-alikes
  std::string raw = random_bytes(length);
  std::string out;
  // The same masking over 32 symbols gives 5 bits a character, so a code of 8 carries 40.
  for (unsigned char c : raw) out += alphabet[c & 31];
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, because a negative char would shift to a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters, so 4 bytes make 8. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. QQ== decodes to 3 bytes, and taking off 2 for
  // the padding leaves the single byte A.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

namespace {
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // from_chars succeeds on a partial match: 4g stops after the 4, and only the pointer test
    // refuses it.
    if (ec != std::errc{} || p != text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}
}  // namespace

// A fresh 16-byte salt makes two hashes of the same password differ. The iteration count and salt
// are stored beside the key, so hashes made with another count still verify.
std::string hash_password(std::string_view password, int iterations) {
  std::string salt = random_bytes(16);
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + hex(salt) + "$" +
         hex(pbkdf2(password, salt, iterations));
}

bool verify_password(std::string_view password, std::string_view stored) {
  auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int iterations = 0;
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  if (ec != std::errc{} || iterations <= 0) return false;
  auto salt = unhex(parts[2]);
  auto expected = unhex(parts[3]);
  if (!salt || !expected) return false;
  std::string actual = pbkdf2(password, *salt, iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads equal lengths from both
  // sides, so the sizes are compared first.
  return actual.size() == expected->size() && CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

// Takes exactly three numbers: 1.2 and 1.2.3-beta are refused, as is a part too large for 64 bits.
// Numeric parts let 0.10.0 compare above 0.9.0, which plain text would not.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  auto parts = split(trim(text), '.');
  if (parts.size() != 3) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& part : parts) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc{} || p != part.data() + part.size()) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

}  // namespace testserver
