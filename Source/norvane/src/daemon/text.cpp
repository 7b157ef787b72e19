/*
 * Tells whether bytes are UTF-8, turns bytes into valid UTF-8 and trims white space. The check is
 * passed on to the JSON library, while the repair walks the input itself, one sequence at a time.
 */
#include "daemon/text.h"

#include <cstdint>

#include "json_text.h"

namespace norvane::daemon::text {
namespace {

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the loop in lossy_utf8 sees to that.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Narrower second-byte ranges refuse overlong forms (E0 80 80), surrogates (ED A0 80) and
    // values past U+10FFFF (F4 90 80 80).
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  return json::text::valid_utf8(bytes);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is dropped, so a good character after a broken one survives: E2 82 41 gives
      // two U+FFFD, then "A".
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace norvane::daemon::text
