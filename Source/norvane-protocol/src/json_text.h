// Texts shared by the JSON reader and the value code: how values are shown in error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::json::text {

// The text in double quotes with backslash escapes.
std::string quoted(std::string_view s);
// The shortest digits that read back as the same double, without an exponent, with ".0" added when
// there is no decimal point.
std::string float_text(double d);
std::string integer_text(std::uint64_t v);
std::string integer_text(std::int64_t v);
// Whether the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace norvane::json::text
