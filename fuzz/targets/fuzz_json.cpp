// The JSON reader: any bytes either read as a value or fail with a positioned error; a value read
// writes back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = norvane::json::parse_value(text);
  if (!value) {
    (void)value.error().text();
  } else {
    auto written = norvane::json::to_json_checked(*value);
    if (!written) std::abort();  // the reader took text that is not UTF-8
    auto again = norvane::json::parse_value(*written);
    if (!again || !(*again == *value)) std::abort();
  }

  // The skipping path, as record readers use it under unknown keys.
  norvane::json::Reader lax(text);
  if (lax.skip_value()) (void)lax.finish();
  norvane::json::Reader strict(text);
  strict.set_strict_skip(true);
  if (strict.skip_value()) (void)strict.finish();
  return 0;
}
