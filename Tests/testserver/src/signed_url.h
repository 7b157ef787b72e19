// Signed storage URLs: an object path, an expiry and an HMAC over both.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace testserver {

enum class UrlVerdict { Ok, Expired, BadSignature };

class UrlSigner {
 public:
  explicit UrlSigner(std::string key) : key_(std::move(key)) {}

  // "{object}?expires=E&n=N&sig=S" for an object path such as "/store/chunk/{hash}".
  std::string sign(std::string_view object, std::int64_t expires);
  // Checks the query values of a URL against its object path at time `now`.
  UrlVerdict check(std::string_view object, std::string_view expires, std::string_view serial, std::string_view sig,
                   std::int64_t now) const;
  // Every URL signed so far counts as expired from now on.
  void expire_all();

 private:
  std::string mac(std::string_view object, std::string_view expires, std::string_view serial) const;

  std::string key_;
  mutable std::mutex mu_;
  std::uint64_t next_serial_ = 1;
  std::uint64_t first_valid_ = 1;
};

// "bytes=L-" -> L; none for a missing or other range form.
std::optional<std::uint64_t> parse_open_range(std::string_view header);

struct RangeAnswer {
  int status = 200;          // 200, 206 or 416
  std::uint64_t offset = 0;  // first byte sent
};
// How to answer a GET of a whole file of `size` bytes and tag `etag`, given the request's
// `range` and `if-range` (empty when absent). A range whose if-range no longer matches gets the whole file.
RangeAnswer answer_range(std::string_view range, std::string_view if_range, std::string_view etag, std::uint64_t size);

}  // namespace testserver
