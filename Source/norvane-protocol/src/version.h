#pragma once
// The software's three-part version and the build-target platform names.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::protocol {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend constexpr auto operator<=>(const Version&, const Version&) = default;

  // "major.minor.patch" in decimal.
  std::string to_string() const;
};

// The closed set of platform names a build upload carries on the wire.
class Platform {
 public:
  enum Value : std::uint8_t { Windows = 0, MacOs = 1, Linux = 2, Android = 3, Ios = 4, Console = 5 };

  constexpr Platform(Value v) : value_(v) {}

  // Exact, case-sensitive match of the wire name; no trimming, no aliases.
  static std::optional<Platform> from_name(std::string_view name);

  std::string_view name() const;
  constexpr Value value() const { return value_; }
  constexpr std::uint8_t ordinal() const { return value_; }

  friend constexpr bool operator==(Platform, Platform) = default;

 private:
  Value value_;
};

}  // namespace norvane::protocol

namespace norvane::protocol::version {

// This build's version text.
inline constexpr std::string_view kCurrentText = "0.5.1";

// Trims Unicode white space at both ends, then needs exactly three dot-separated decimal
// parts without signs or leading zeros, each fitting in 32 bits.
std::optional<Version> parse(std::string_view text);

// The text without the characters of the Unicode White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// This build's version; stops the program if the constant is malformed.
Version current();

// Whether two versions may work together: equal major parts and, while the major part is 0, equal
// minor parts too; the patch part never matters.
bool compatible(const Version& a, const Version& b);

}  // namespace norvane::protocol::version
