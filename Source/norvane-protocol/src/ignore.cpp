#include "ignore.h"

#include <re2/re2.h>

#include <cstdint>

namespace norvane::ignore {
namespace {

// The code point at `i` and its length; an ill-formed byte counts as one character of its own.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {0xFFFD, 1};
  if (length == 1) return {lead, 1};
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  return {cp, length};
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the last character of a non-empty text.
std::size_t last_length(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto [cp, length] = decode(text, start);
  if (start + length != text.size()) return 1;
  return length;
}

std::string_view trim(std::string_view line) {
  while (!line.empty()) {
    auto [cp, length] = decode(line, 0);
    if (!is_space(cp)) break;
    line.remove_prefix(length);
  }
  while (!line.empty()) {
    std::size_t length = last_length(line);
    auto [cp, ignored] = decode(line, line.size() - length);
    if (!is_space(cp)) break;
    line.remove_suffix(length);
  }
  return line;
}

void append_literal(std::string& out, std::string_view character) {
  if (character.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(character[0]);
    if (c == 0) {
      out += "\\x00";
      return;
    }
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (c < 0x80 && !word && c >= 0x20 && c != '/') out += '\\';
  }
  out += character;
}

const RE2::Options& options() {
  static const RE2::Options instance = [] {
    RE2::Options o;  // UTF-8, case-sensitive, ^ and $ at the ends of the whole text
    // "." (only ever from "**") is any character, a line feed in a name too; RE2's own leaves it out.
    o.set_dot_nl(true);
    o.set_log_errors(false);
    return o;
  }();
  return instance;
}

}  // namespace

const std::string& IgnoreRule::pattern() const {
  return expression->pattern();
}

std::optional<std::string> translate_pattern(std::string_view line, bool* negated_out) {
  bool negated = false;
  if (!line.empty() && line.front() == '!') {
    negated = true;
    line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
  }
  if (negated_out) *negated_out = negated;
  bool folders_only = false;
  if (!line.empty() && line.back() == '/') {
    folders_only = true;
    line.remove_suffix(1);
  }
  bool rooted = false;
  if (!line.empty() && line.front() == '/') {
    rooted = true;
    line.remove_prefix(1);
  }
  const std::string_view body = line;
  // A "[" opens a class only when a "]" follows somewhere; the last one tells without searching the rest
  // of the line again for each "[" (a long line of them would cost its length squared).
  const std::size_t last_close = body.rfind(']');
  std::string translated;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '*' && i + 1 < body.size() && body[i + 1] == '*') {
      if (i + 2 < body.size() && body[i + 2] == '/') {
        translated += "(?:.*/)?";
        i += 3;
      } else {
        translated += ".*";
        i += 2;
      }
    } else if (c == '*') {
      translated += "[^/]*";
      ++i;
    } else if (c == '?') {
      translated += "[^/]";
      ++i;
    } else if (c == '[' && last_close != std::string_view::npos && last_close > i) {
      const std::size_t close = body.find(']', i + 1);
      std::size_t k = i + 1;
      translated += '[';
      if (k < close && body[k] == '!') {
        translated += '^';
        ++k;
      }
      // An empty class matches nothing the engine accepts; the whole line then yields no rule.
      if (k == close) return std::string();
      for (; k < close; ++k) {
        const char m = body[k];
        if (m == '[' || m == '\\' || m == '^' || m == '~' || m == '&') translated += '\\';
        translated += m;
      }
      translated += ']';
      i = close + 1;
    } else {
      const std::size_t length = decode(body, i).second;
      append_literal(translated, body.substr(i, length));
      i += length;
    }
  }
  const bool anchored = rooted || body.find('/') != std::string_view::npos;
  std::string expression = anchored ? "^" : "(?:^|/)";
  expression += translated;
  expression += folders_only ? "/" : "(?:/|$)";
  return expression;
}

std::optional<IgnoreRule> compile_pattern(std::string_view line) {
  bool negated = false;
  auto text = translate_pattern(line, &negated);
  if (!text || text->empty()) return std::nullopt;
  auto compiled = std::make_shared<const RE2>(*text, options());
  if (!compiled->ok()) return std::nullopt;
  return IgnoreRule{std::move(compiled), negated};
}

std::optional<IgnoreRule> next_rule(std::string_view& text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto rule = compile_pattern(line)) return rule;
  }
  return std::nullopt;
}

Rules Rules::parse(std::string_view text) {
  // Editors on Windows may begin the file with a byte-order mark; it is no part of the first line.
  // Anywhere else the same bytes are an ordinary character of a name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Rules rules;
  while (auto rule = next_rule(text)) {
    rules.has_negated_ = rules.has_negated_ || rule->negated;
    rules.rules_.push_back(std::move(*rule));
  }
  return rules;
}

bool Rules::is_ignored(std::string_view path) const {
  bool ignored = false;
  for (const auto& rule : rules_) {
    if (RE2::PartialMatch(path, *rule.expression)) ignored = !rule.negated;
  }
  return ignored;
}

bool classify_path(const Rules& rules, std::string_view folder) {
  if (rules.has_negated()) return false;
  std::string text(folder);
  text += '/';
  return rules.is_ignored(text);
}

}  // namespace norvane::ignore
