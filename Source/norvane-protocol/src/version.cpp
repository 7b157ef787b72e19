/*
 * Turns version text into numbers and back, and maps platform names to enum values and back.
 * Parsing trims white space, cuts the rest at the dots and hands each piece to a strict digit
 * parser; one bad piece fails the whole parse. The running build's version goes through that same
 * parser, starting from the header's constant.
 */
#include "version.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace norvane::protocol {

namespace {

// UTF-8 forms of every character with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Refuses an empty piece and a leading zero, so "0" passes but "00" and "01" don't; a sign fails
// the digit check.
std::optional<std::uint32_t> parse_part(std::string_view piece) {
  if (piece.empty() || (piece.size() > 1 && piece.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit: the value before it is at most 4294967295, so times ten plus nine
    // can't overflow 64 bits, however long the piece is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Indexed by Platform::Value, so the order must match the enumerators.
constexpr std::array<std::string_view, 6> kPlatformNames = {"windows", "macos", "linux", "android", "ios", "console"};

}  // namespace

std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<Platform> Platform::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (kPlatformNames[i] == name) return Platform(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view Platform::name() const {
  return kPlatformNames[value_];
}

}  // namespace norvane::protocol

namespace norvane::protocol::version {

std::string_view trim_white_space(std::string_view text) {
  // Repeats until a full pass over the table removes nothing, since cutting one character can
  // expose another whose entry was already passed.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        again = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return text;
}

std::optional<Version> parse(std::string_view text) {
  text = trim_white_space(text);
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    if (count == parts.size()) return std::nullopt;  // a fourth piece, even an empty one
    auto value = parse_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != parts.size()) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

Version current() {
  // Parsed on the first call only; later calls copy the stored value.
  static const Version v = [] {
    auto parsed = parse(kCurrentText);
    if (!parsed) {
      std::fputs("the build version must have the form major.minor.patch\n", stderr);
      std::abort();
    }
    return *parsed;
  }();
  return v;
}

bool compatible(const Version& a, const Version& b) {
  return a.major == b.major && (a.major != 0 || a.minor == b.minor);
}

}  // namespace norvane::protocol::version
