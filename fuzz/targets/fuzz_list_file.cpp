// The list files' reader (--paths-from and the like): every listed line is non-empty, trimmed and
// no comment, and reading the listed lines again gives them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/file_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = norvane::cli::listed_lines(text);
  std::string joined;
  for (const auto& line : lines) {
    if (line.empty() || line.front() == '#') std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
    joined += line;
    joined += '\n';
  }
  // Read after a line end, so that a mark beginning the first line is not taken for the file's
  // byte-order mark, which only the very start of a file can hold.
  if (norvane::cli::listed_lines("\n" + joined) != lines) std::abort();
  return 0;
}
