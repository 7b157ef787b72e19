// The server origin parser: whatever is typed either gives an origin or the sentence saying why not,
// and an origin given is its own normal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const auto origin = norvane::store::server_origin(typed);
  if (!origin) {
    if (origin.error().empty()) std::abort();
    return 0;
  }
  const auto again = norvane::store::server_origin(*origin);
  if (!again || *again != *origin) std::abort();
  return 0;
}
