// Path rules and folding: every line of the input is checked as a project path and recorded in one
// fold index, which is asked for clashes as it grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "names.h"

namespace names = norvane::protocol::names;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  names::FoldIndex index;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view path = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    const bool wire_ok = !names::validate_path(path);
    const bool usable = names::is_valid_path(path);
    if (usable && (!wire_ok || names::check_windows_name(path))) std::abort();

    const auto valid = names::to_valid_utf8(path);
    if (!names::is_valid_utf8(valid)) std::abort();
    if (names::is_valid_utf8(path) && valid != path) std::abort();
    const auto composed = names::to_nfc(path);
    if (!names::is_nfc(composed)) std::abort();
    (void)names::fold_segment(path);

    if (usable) {
      const bool clashed = index.find_clash(path).has_value();
      index.insert(path);
      // Its own spelling is no clash.
      if (!clashed && index.find_clash(path)) std::abort();
    }
  }
  return 0;
}
