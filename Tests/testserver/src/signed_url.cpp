/*
 * Signs storage URLs, checks them when they come back, and picks the answer to a ranged GET.
 * sign() and check() run the same MAC over object path, expiry and serial, so changing one of them
 * breaks the signature. The mutex guards the two serial counters.
 */
#include "signed_url.h"

#include "digest.h"

#include <charconv>

namespace testserver {

// An empty text, "12x", "-5" or a number past 64 bits gives none.
static std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string UrlSigner::mac(std::string_view object, std::string_view expires, std::string_view serial) const {
  // The newlines keep the fields apart: without them expiry 12 with serial 3 would sign like
  // expiry 1 with serial 23.
  std::string msg(object);
  msg += '\n';
  msg += expires;
  msg += '\n';
  msg += serial;
  return hmac_sha256_hex(key_, msg);
}

std::string UrlSigner::sign(std::string_view object, std::int64_t expires) {
  std::uint64_t serial;
  {
    std::lock_guard lock(mu_);
    serial = next_serial_++;
  }
  std::string e = std::to_string(expires), n = std::to_string(serial);
  return std::string(object) + "?expires=" + e + "&n=" + n + "&sig=" + mac(object, e, n);
}

UrlVerdict UrlSigner::check(std::string_view object, std::string_view expires, std::string_view serial,
                            std::string_view sig, std::int64_t now) const {
  auto e = parse_u64(expires);
  auto n = parse_u64(serial);
  if (!e || !n || sig != mac(object, expires, serial)) return UrlVerdict::BadSignature;
  std::lock_guard lock(mu_);
  if (static_cast<std::int64_t>(*e) <= now || *n < first_valid_) return UrlVerdict::Expired;
  return UrlVerdict::Ok;
}

void UrlSigner::expire_all() {
  std::lock_guard lock(mu_);
  // After three URLs next_serial_ is 4, so serials 1 to 3 expire and the next one signed is valid.
  first_valid_ = next_serial_;
}

std::optional<std::uint64_t> parse_open_range(std::string_view header) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix) || !header.ends_with('-')) return std::nullopt;
  return parse_u64(header.substr(prefix.size(), header.size() - prefix.size() - 1));
}

RangeAnswer answer_range(std::string_view range, std::string_view if_range, std::string_view etag, std::uint64_t size) {
  if (range.empty()) return {};
  if (!if_range.empty() && if_range != etag) return {};
  auto from = parse_open_range(range);
  if (!from) return {};
  // With 100 bytes, "bytes=40-" gives 206 from 40 and "bytes=100-" gives 416.
  if (*from >= size) return {416, 0};
  return {206, *from};
}

}  // namespace testserver
