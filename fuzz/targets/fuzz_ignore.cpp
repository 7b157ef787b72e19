// The ignore rules: the input up to the first NUL byte is an ignore file, each line after it a path
// asked about. Every rule compiles (the translation escapes what RE2 would read as syntax).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "ignore.h"

namespace ignore = norvane::ignore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view file = input.substr(0, split);
  std::string_view paths = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const auto rules = ignore::Rules::parse(file);
  for (const auto& rule : rules.rules()) {
    if (!rule.expression || !rule.expression->ok()) std::abort();
  }
  while (!paths.empty()) {
    const std::size_t end = paths.find('\n');
    const std::string_view path = paths.substr(0, end);
    paths = end == std::string_view::npos ? std::string_view() : paths.substr(end + 1);
    (void)rules.is_ignored(path);
    (void)ignore::classify_path(rules, path);
  }
  return 0;
}
