/*
 * Builds the strings that the answer layouts are made of: counted nouns, durations, one-line
 * descriptions, aligned tables and joined sections. Two helpers carry most of it: decode reads
 * UTF-8 for trimming and for terminal_safe, and char_count gives the widths for padding.
 * Descriptions, change texts and JSON values are passed through terminal_safe here, but join, the
 * tables and counted_block insert their items as given, so callers must clean those beforehand.
 */
#include <algorithm>
#include <cstddef>

#include "render/read.h"
#include "render/render.h"

namespace norvane::render {
namespace {

// Unicode scalar values in valid UTF-8: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so "é", stored as C3 A9, counts once. This is a
  // count of characters, not of terminal columns.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The scalar value starting at `at` and its length in bytes; length 0 for a byte that starts no valid
// sequence (a stray continuation, an over-long form, a surrogate, a value past U+10FFFF, a cut end).
struct Decoded {
  char32_t value = 0;
  std::size_t length = 0;
};
// The caller must pass an `at` below the size of `s`, since the lead byte is read without a check.
Decoded decode(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this many bytes. It exposes over-long forms: C0 9B would decode
  // to 0x1B, which is below 0x80 and so is refused.
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  // Has to come before the loop, which would otherwise read past the end of a cut sequence.
  if (at + length > s.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks forward once, since white space may take several bytes and can't be recognised from its
// last byte alone. A broken byte counts as content and is kept. The result is a view into `s` and
// lives no longer than its data.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte that is not white space
  bool seen = false;
  for (std::size_t at = 0; at < s.size();) {
    const Decoded d = decode(s, at);
    const std::size_t length = d.length == 0 ? 1 : d.length;
    if (d.length == 0 || !is_unicode_space(d.value)) {
      if (!seen) begin = at;
      seen = true;
      end = at + length;
    }
    at += length;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  std::string out(n < width ? width - n : 0, ' ');
  out += s;
  return out;
}

// Replaces the first "{}" only and never looks inside the value, so a file name that holds "{}" is
// shown as it is. A pattern without "{}" comes back unchanged.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

std::string join(const Texts& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The result is valid UTF-8 without control characters. Line breaks and tabs are replaced too, so
// this is for single values and not for finished text of several lines.
std::string terminal_safe(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode(text, at);
    if (d.length == 0) {
      out += replacement;
      // Moves on by one byte only, so that the next byte is tried as a start of its own. A cut E2
      // 9C therefore gives two marks.
      ++at;
      continue;
    }
    // The range 0x80 to 0x9F holds the C1 controls, which are valid UTF-8 as two bytes: C2 9B is
    // U+009B, which some terminals take as the start of an escape sequence.
    const bool control = d.value < 0x20 || d.value == 0x7F || (d.value >= 0x80 && d.value <= 0x9F);
    if (control)
      out += replacement;
    else
      out.append(text.substr(at, d.length));
    at += d.length;
  }
  return out;
}

// Only a count of 1 is singular, so zero reads "0 files". Nouns ending in "s" or "sh" take "es",
// and others take a plain "s".
std::string count_noun(std::uint64_t count, std::string_view noun) {
  std::string out = std::to_string(count) + " " + std::string(noun);
  if (count == 1) return out;
  const bool sibilant = noun.ends_with("s") || noun.ends_with("sh");
  return out + (sibilant ? "es" : "s");
}

// Rounds up, so the time shown is never shorter than the real one, and zero reads "1 second". 89
// stays "89 seconds", 90 becomes "2 minutes", 5399 becomes "90 minutes" and 5400 becomes "2
// hours".
std::string format_duration(std::uint64_t seconds) {
  if (seconds < 90) return count_noun(std::max<std::uint64_t>(seconds, 1), "second");
  // Rounded up without adding first, which would wrap for the largest counts.
  if (seconds > 5399) return count_noun(seconds / 3600 + (seconds % 3600 != 0 ? 1 : 0), "hour");
  return count_noun(seconds / 60 + (seconds % 60 != 0 ? 1 : 0), "minute");
}

std::string description_summary(const json::Value& value) {
  const std::string_view whole = value.is_string() ? std::string_view(*value.if_string()) : std::string_view();
  // Trimmed before the first line is cut off, so leading blank lines don't lead to an empty
  // summary. Values that aren't strings arrive here as empty text.
  std::string_view line = trim_unicode_space(whole);
  if (line.empty()) return "(no description)";
  if (const std::size_t newline = line.find('\n'); newline != std::string_view::npos) {
    line = line.substr(0, newline);
    // Drops just the one CR that belongs to the line end; another CR before it is text and becomes
    // a replacement mark.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return terminal_safe(line);
}

// A rollback wins over the kind of change, and revision 0 counts as one. A "revertedTo" that isn't
// an unsigned number, such as -1, is ignored. "renamed" without a source path is shown as the bare
// word.
std::string describe_change(const json::Value& record) {
  const json::Value* reverted_to = record.find("revertedTo");
  if (reverted_to != nullptr && reverted_to->if_u64() != nullptr) {
    return "rolled back to revision " + std::to_string(*reverted_to->if_u64());
  }
  const json::Value* change = record.find("change");
  const json::Value* from = record.find("fromPath");
  if (change != nullptr && change->is_string() && *change->if_string() == "renamed" && from != nullptr &&
      from->is_string()) {
    return "renamed from " + terminal_safe(*from->if_string());
  }
  return change != nullptr && change->is_string() ? terminal_safe(*change->if_string()) : std::string();
}

std::string label_table(const std::vector<LabelRow>& rows, std::string_view indent) {
  std::size_t width = 0;
  for (const LabelRow& row : rows) width = std::max(width, char_count(row.label));
  // Keeps one very long label from pushing all values far to the right. A label over 60 characters
  // isn't cut; only its own value moves further along.
  width = std::min<std::size_t>(width, 60);
  Texts lines;
  for (const LabelRow& row : rows)
    lines.push_back(std::string(indent) + pad_right(row.label, width) + "  " + row.value);
  return join(lines, "\n");
}

// The first column is aligned to the right, for numbers, and later ones to the left. The last cell
// of a row is never padded, so no padding trails the line, but its length still counts towards the
// column's width in longer rows.
std::string column_table(const std::vector<Texts>& rows) {
  std::vector<std::size_t> widths;
  for (const Texts& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], char_count(row[i]));
  }
  Texts lines;
  for (const Texts& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      if (i + 1 == row.size())
        line += row[i];
      else
        line += i == 0 ? pad_left(row[i], widths[i]) : pad_right(row[i], widths[i]);
    }
    lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

std::string indented_list(const Texts& items) {
  Texts lines;
  for (const std::string& item : items) lines.push_back("  " + item);
  return join(lines, "\n");
}

// Only nullopt is skipped; a section that is present but empty still takes a line.
std::string join_sections(const std::vector<std::optional<std::string>>& sections) {
  Texts present;
  for (const auto& section : sections) {
    if (section) present.push_back(*section);
  }
  return join(present, "\n");
}

std::string json_text(const json::Value& value) {
  return terminal_safe(json::to_json(value));
}

// The single form names the item itself, while the other puts the count in the heading and the
// items below it. Nullopt for an empty list lets the caller choose its own text or leave the block
// out.
std::optional<std::string> counted_block(const Texts& items, std::string_view one, std::string_view many,
                                         std::string_view noun) {
  if (items.empty()) return std::nullopt;
  if (items.size() == 1) return fill(one, items.front());
  return fill(many, count_noun(items.size(), noun)) + "\n" + indented_list(items);
}

}  // namespace norvane::render
