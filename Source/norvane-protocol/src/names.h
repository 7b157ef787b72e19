#pragma once
// Project path rules: the wire rules every path meets, the rules a path must also meet to
// exist in a Windows workspace, and the index of names that clash when case or accents are
// ignored.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvane::protocol::names {

// The first wire rule the path breaks, as a fixed message, or none.
std::optional<std::string_view> validate_path(std::string_view path);

// The first Windows rule the path breaks, as a message naming the offending segment, or none.
std::optional<std::string> check_windows_name(std::string_view path);

// ASCII letters lowered byte by byte; any other segment composed (NFC) and lower-cased by the
// full Unicode mapping.
std::string fold_segment(std::string_view segment);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Whether valid UTF-8 text is in composed Unicode form (NFC); ill-formed text is not.
bool is_nfc(std::string_view text);
// The composed form (NFC) of UTF-8 text; ill-formed sequences become U+FFFD.
std::string to_nfc(std::string_view text);

// The spellings of a set of paths under the folded key of every prefix.
class FoldIndex {
 public:
  void insert(std::string_view path);
  // A message naming the first recorded spelling of the path's shortest clashing prefix.
  std::optional<std::string> find_clash(std::string_view path) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> spellings_;
};

}  // namespace norvane::protocol::names
