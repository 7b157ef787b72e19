// The engine's value checks.

#include "cli/parser.h"

#include <gtest/gtest.h>

namespace norvane::cli {
namespace {

// The largest unsigned 64-bit value, 18446744073709551615, is taken and the next one up gives no
// number rather than wrapping. One leading plus is allowed, so "+7" is 7 while "++1" is refused.
TEST(Parser, WholeNumbers) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
      {"", {}},
      {"+", {}},
      {"-1", {}},
      {"1.5", {}},
      {"1e3", {}},
      {" 1", {}},
      {"++1", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(parse_whole_number(text), number) << text;
}

// The refused rows are a lead byte without its continuation, overlong forms, a surrogate, a code
// point past U+10FFFF and stray bytes.
TEST(Parser, Utf8Validity) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE6\x97\xA5", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\x80", false},
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
}  // namespace norvane::cli
