// The file operations' texts.

#include "ops/explain.h"

#include <fmt/format.h>

#include <algorithm>

#include "names.h"

namespace norvane::ops {

std::string join_paths(const std::vector<std::string>& paths) {
  return fmt::format("{}", fmt::join(paths, ", "));
}

void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

std::string outdated_message(const std::vector<std::string>& paths, const std::vector<std::string>& quoted) {
  const bool one = paths.size() < 2;
  return fmt::format(
      "Someone submitted {} of {}, so your changes can't be submitted; run 'norvane revert -f {}' to get the newer {}, "
      "after saving a copy of your work.",
      one ? "a newer version" : "newer versions", join_paths(paths), fmt::join(quoted, " "),
      one ? "version" : "versions");
}

std::string outdated_summary(const std::vector<std::string>& paths) {
  std::vector<std::string> quoted;
  quoted.reserve(paths.size());
  for (const auto& path : paths) quoted.push_back(shell_quote_path(path));
  return outdated_message(paths, quoted);
}

std::string shell_quote_path(std::string_view path) {
  // A POSIX shell takes these bytes literally in a word that starts with "//"; anything else (blanks,
  // quotes, $, `, globbing and escapes, bytes beyond ASCII) is quoted so a pasted hint stays one word.
  auto safe = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-,+@%=:").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string typed = "//" + std::string(path);
  bool plain = true;
  for (unsigned char c : typed) plain = plain && safe(c);
  if (plain) return typed;
  std::string out = "'";
  for (char c : typed) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// ---- named paths ----

bool path_selected(std::string_view path, const std::vector<std::string>& named) {
  if (named.empty()) return true;
  for (const auto& n : named) {
    if (protocol::names::is_within(path, n)) return true;
  }
  return false;
}

}  // namespace norvane::ops
