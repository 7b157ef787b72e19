// The ignore rules of a workspace: the lines of ignore.txt translated once into regular expressions
// (RE2, so matching stays linear in the path whatever the shared file holds), the last matching
// rule deciding.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace norvane::ignore {

struct IgnoreRule {
  std::shared_ptr<const re2::RE2> expression;
  bool negated = false;  // the line began with "!"

  const std::string& pattern() const;  // the expression's text
};

// Translates one trimmed, non-empty, non-comment line; none when it yields no rule.
std::optional<IgnoreRule> compile_pattern(std::string_view line);

// The expression text a line translates to, before compiling; none for "!" alone.
std::optional<std::string> translate_pattern(std::string_view line, bool* negated = nullptr);

// The next rule of the remaining text (which it advances past the lines it read), or none at the end.
std::optional<IgnoreRule> next_rule(std::string_view& text);

// An ordered, immutable rule set. Shared read-only between threads.
class Rules {
 public:
  static Rules parse(std::string_view text);

  bool is_ignored(std::string_view path) const;
  bool has_negated() const { return has_negated_; }
  const std::vector<IgnoreRule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<IgnoreRule> rules_;
  bool has_negated_ = false;
};

using IgnoreRules = Rules;

// Whether a folder may be skipped whole: no rule is negated and "path/" is ignored.
bool classify_path(const Rules& rules, std::string_view folder);

}  // namespace norvane::ignore
