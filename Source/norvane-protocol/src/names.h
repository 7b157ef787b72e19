#pragma once
// Project path rules: the wire rules every path meets, the rules a path must also meet to
// exist in a Windows workspace, and the index of names that clash when case or accents are
// ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::protocol::names {

// The first wire rule the path breaks, as a fixed message, or none.
std::optional<std::string_view> validate_path(std::string_view path);

// The first Windows rule the path breaks, as a message naming the offending segment, or none.
std::optional<std::string> check_windows_name(std::string_view path);

// Whether the path meets the wire rules and then the Windows rules: usable in any workspace.
bool is_valid_path(std::string_view path);

// Whether `path` is `prefix` or lies beneath it: an empty prefix, the path itself, or a proper
// prefix followed by '/'. Bytes are compared exactly.
bool is_within(std::string_view path, std::string_view prefix);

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

// The spellings of a set of paths under the folded key of every prefix. Each prefix is kept as a
// node under its parent's node, so the index grows with the paths' total length (a path's
// prefixes share its text instead of each holding a copy).
class FoldIndex {
 public:
  void insert(std::string_view path);
  // A message naming the first recorded spelling of the path's shortest clashing prefix.
  std::optional<std::string> find_clash(std::string_view path) const;

 private:
  // Node ids count from 1; 0 is the root (the empty prefix) or "none".
  struct Spelling {  // a prefix as written: its parent's spelling, then "/" and one segment
    std::uint32_t parent;
    std::uint32_t folded;  // the node of its folded key
    std::uint32_t next;    // the next spelling recorded under that key
    std::uint32_t offset;  // the segment, in text_
    std::uint32_t length;
  };
  struct Folded {  // a folded key: its parent's key, then "/" and one folded segment
    std::uint32_t parent;
    std::uint32_t first;  // the spellings recorded under it, in the order first recorded
    std::uint32_t last;
    std::uint32_t offset;
    std::uint32_t length;
  };

  std::uint32_t find_spelling(std::uint32_t parent, std::string_view segment) const;
  std::uint32_t find_folded(std::uint32_t parent, std::string_view segment) const;
  std::string spelling_text(std::uint32_t spelling) const;

  std::string text_;  // every recorded segment, back to back
  std::vector<Spelling> spellings_;
  std::vector<Folded> folded_;
  // Open-addressing tables of node ids by (parent, segment); 0 marks a free slot.
  std::vector<std::uint32_t> spelling_slots_;
  std::vector<std::uint32_t> folded_slots_;
};

}  // namespace norvane::protocol::names
