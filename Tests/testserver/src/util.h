// Small helpers of the test server: text, time, randomness, hashing and passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testserver {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

std::string lower_ascii(std::string_view text);
std::string trim(std::string_view text);
std::vector<std::string> split(std::string_view text, char sep);

// Percent-decodes one path segment or query value ("+" stays "+"). Nullopt on a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// RFC 3339 UTC with a "Z" suffix, whole seconds.
std::string rfc3339(TimePoint at);
std::int64_t unix_ms(TimePoint at);
// An ISO 8601 / RFC 3339 date-time with seconds, optional fraction and "Z" or "+HH:MM" (as unix ms).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
TimePoint from_unix_ms(std::int64_t ms);

// Number of Unicode code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Random values from the system's generator.
std::string random_token(std::size_t bytes);  // URL-safe text
std::string random_hex(std::size_t bytes);    // lower-case hex
std::string random_code(std::size_t length);  // upper-case letters and digits

std::string sha256_hex(std::string_view data);
std::string hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Passwords are stored as "pbkdf2-sha256$ITERATIONS$SALT$HASH" (hex fields).
std::string hash_password(std::string_view password, int iterations);
bool verify_password(std::string_view password, std::string_view stored);

// "MAJOR.MINOR.PATCH" as three numbers; nullopt when the text is not such a version.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

}  // namespace testserver
