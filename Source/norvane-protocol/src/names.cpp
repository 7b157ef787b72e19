/*
 * Checks paths against the wire and Windows rules, repairs and composes Unicode text, and finds
 * recorded paths that differ only in case or composition. Both rule checks split the path at "/"
 * and return the first broken rule as a message, so an empty result means the path passed.
 * FoldIndex keeps two trees over one text buffer, one of segments as written and one of folded
 * segments, each with a hash table for lookup. Inserting walks both trees in step and links each
 * new spelling to its folded key; the clash search walks them the same way without changing them.
 */
#include "names.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace norvane::protocol::names {

namespace {

// The message in validate_path spells this number out, so the two must change together.
constexpr std::size_t kMaxPathBytes = 1024;
// Counted in UTF-16 units over the whole path, unlike the two byte limits beside it.
constexpr std::size_t kWindowsPathBudget = 200;
// Counts UTF-8 bytes, not characters: 85 euro signs of 3 bytes each make 255 and pass, 86 make 258
// and fail.
constexpr std::size_t kMaxSegmentBytes = 255;

constexpr std::string_view kOpenQuote = "\u201C";
constexpr std::string_view kCloseQuote = "\u201D";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes one UTF-8 character at text[i]; gives the code point and its length, or none
// (length 1) for an ill-formed sequence.
struct Decoded {
  std::optional<char32_t> code_point;
  std::size_t length;
};

// Needs i < text.size(). The length is at least 1 even on failure, so a caller's loop that adds it
// to i always moves on.
Decoded decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and leads above 0xF4 would pass
  // U+10FFFF, so they fall through to the ill-formed case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  // Must come before the loop, which would otherwise read past the end when the text stops inside
  // a character.
  if (i + length > text.size()) return {std::nullopt, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {std::nullopt, 1};
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives
    // 0xE9.
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // Rejects what the lead byte alone can't: E0 80 80 decodes to 0, below the 0x800 minimum; F4 90
  // 80 80 gives 0x110000; and surrogates are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, length};
}

const icu::Normalizer2& nfc() {
  // Set up once on first use. ICU owns the instance, so it is never deleted here.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFCInstance(status);
  }();
  return *instance;
}

bool text_is_nfc(std::string_view path) {
  // ASCII has no combining marks and no composable characters, so it is in NFC already.
  if (is_ascii(path)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UBool normalized = nfc().isNormalizedUTF8(icu::StringPiece(path.data(), std::int32_t(path.size())), status);
  return U_SUCCESS(status) && normalized;
}

std::size_t utf16_units(std::string_view text) {
  if (is_ascii(text)) return text.size();
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    // Characters above U+FFFF take a surrogate pair. An ill-formed byte counts as one unit.
    units += d.code_point && *d.code_point > 0xFFFF ? 2 : 1;
    i += d.length;
  }
  return units;
}

// Calls f(segment) for each "/"-separated segment until it gives a value.
template <typename F>
auto first_segment(std::string_view path, F f) -> decltype(f(path)) {
  while (true) {
    const std::size_t slash = path.find('/');
    // Without a slash, substr(0, npos) is the whole rest. An empty path still gives one empty
    // segment, and "a/" gives "a" and then "", which is how the checks notice leading, trailing
    // and doubled slashes.
    if (auto result = f(path.substr(0, slash))) return result;
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
}

std::string quoted_segment(std::string_view segment) {
  std::string out;
  out.append(kOpenQuote).append(segment).append(kCloseQuote);
  return out;
}

bool is_forbidden(char c) {
  return std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos;
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  std::string lower(stem);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(kPlain.begin(), kPlain.end(), lower) != kPlain.end()) return true;
  // The digit must be 1 to 9 and the last character: "com1" matches, "com0" and "lpt10" don't.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

// The order of the tests decides which message a name with several faults gets. The dot segments
// go first, or they would be reported as ending with a dot, and the empty test must precede
// front() and back(), which need a character.
std::optional<std::string> check_windows_segment(std::string_view segment) {
  if (segment == "." || segment == "..") return "contains a \"" + std::string(segment) + "\" path segment";
  if (segment.empty()) return "has an empty folder or file name";
  // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
  // and count as control characters.
  if (std::any_of(segment.begin(), segment.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return quoted_segment(segment) + " contains a control character";
  }
  std::string forbidden;
  // Repeats are listed as often as they occur: "a**b" reports "* *".
  for (char c : segment) {
    if (!is_forbidden(c)) continue;
    if (!forbidden.empty()) forbidden += ' ';
    forbidden += c;
  }
  if (!forbidden.empty()) return quoted_segment(segment) + " uses " + forbidden + " \u2014 not allowed on Windows";
  if (segment.back() == '.' || segment.back() == ' ') return quoted_segment(segment) + " ends with a dot or space";
  if (segment.front() == ' ') return quoted_segment(segment) + " starts with a space";
  // Only the part before the first dot counts, so "aux.tar.gz" is reserved and "a.con" is not.
  if (is_reserved_device_name(segment.substr(0, segment.find('.')))) {
    return quoted_segment(segment) + " is a reserved device name on Windows";
  }
  if (segment.size() > kMaxSegmentBytes) return std::string("a folder or file name is too long");
  return std::nullopt;
}

}  // namespace

// The messages are string literals, so the returned views stay valid after the call.
std::optional<std::string_view> validate_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return "Paths are 1 to 1024 bytes.";

  // Ill-formed text is only noted here, not returned at once, so that a control character later in
  // the path still decides the message.
  bool well_formed = true;
  for (std::size_t i = 0; i < path.size();) {
    const Decoded d = decode_utf8(path, i);
    if (!d.code_point) {
      well_formed = false;
    } else if (const char32_t cp = *d.code_point; cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      return "Paths can't contain control characters.";
    }
    i += d.length;
  }
  // Ill-formed UTF-8 is no Unicode text at all, so not composed text either.
  if (!well_formed || !text_is_nfc(path)) return "Paths are in composed Unicode form (NFC).";

  const bool bad_segment = first_segment(path, [](std::string_view s) { return s.empty() || s == "." || s == ".."; });
  if (bad_segment) return "Paths are relative, separated by single /, without . or .. segments.";
  return std::nullopt;
}

std::optional<std::string> check_windows_name(std::string_view path) {
  if (utf16_units(path) > kWindowsPathBudget) {
    return "the whole path is longer than " + std::to_string(kWindowsPathBudget) +
           " characters (Windows path-length budget)";
  }
  return first_segment(path, check_windows_segment);
}

bool is_valid_path(std::string_view path) {
  return !validate_path(path) && !check_windows_name(path);
}

bool is_within(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || path == prefix) return true;
  // The byte after the prefix must be a slash: "Textures2/a.png" is not within "Textures". A
  // prefix that itself ends in a slash, such as "a/", therefore does not contain "a/b".
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

bool is_valid_utf8(std::string_view text) {
  if (is_ascii(text)) return true;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (!d.code_point) return false;
    i += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (d.code_point) {
      out.append(text.substr(i, d.length));
    } else {
      // The decoder steps one byte past a failure, so a three-byte character cut to two bytes
      // gives two replacement characters.
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

bool is_nfc(std::string_view text) {
  return text_is_nfc(text);
}

std::string to_nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decoded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
  const icu::UnicodeString composed = nfc().normalize(decoded, status);
  // If ICU fails, the input comes back unchanged.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::string fold_segment(std::string_view segment) {
  if (is_ascii(segment)) {
    std::string out(segment);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(segment.data(), std::int32_t(segment.size())));
  icu::UnicodeString composed = nfc().normalize(text, status);
  // The failed status stays set, so the last step below picks this text instead of the second
  // composition.
  if (U_FAILURE(status)) composed = text;
  composed.toLower(icu::Locale::getRoot());
  // Lower-casing can leave a letter and a mark that compose (J and a caron become j and a caron,
  // which is the one character U+01F0), so the folded text is composed once more.
  const icu::UnicodeString folded = nfc().normalize(composed, status);
  std::string out;
  (U_SUCCESS(status) ? folded : composed).toUTF8String(out);
  return out;
}

namespace {

// Used for both trees, with the parent id taken from the tree being searched. The same segment
// under different parents thus usually starts at different slots.
std::uint64_t node_hash(std::uint32_t parent, std::string_view segment) {
  std::uint64_t h = std::hash<std::string_view>{}(segment) ^ (std::uint64_t{parent} * 0x9E3779B97F4A7C15ull);
  h ^= h >> 31;  // spread the parent's bits over the low bits the table uses
  return h * 0xBF58476D1CE4E5B9ull;
}

// The id in slots whose node matches, or 0.
template <typename Matches>
std::uint32_t table_find(const std::vector<std::uint32_t>& slots, std::uint64_t hash, Matches matches) {
  if (slots.empty()) return 0;
  // The mask works because table sizes are powers of two, starting at 16 and doubling.
  const std::size_t mask = slots.size() - 1;
  // Linear probing. It ends because table_add leaves at least half the slots free, and a free slot
  // proves absence because ids are never removed.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots[i] == 0 || matches(slots[i])) return slots[i];
  }
}

void table_place(std::vector<std::uint32_t>& slots, std::uint32_t id, std::uint64_t hash) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = id;
}

// Adds id, the count-th node, keeping the table at most half full.
template <typename HashOf>
void table_add(std::vector<std::uint32_t>& slots, std::size_t count, std::uint32_t id, HashOf hash_of) {
  // The first node makes 16 slots; the ninth, with 18 > 16, doubles them to 32. Slots hold no
  // hashes, so hash_of recomputes each one and every id's node must be stored before this call.
  if (count * 2 > slots.size()) {
    std::vector<std::uint32_t> old = std::move(slots);
    slots.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    for (const std::uint32_t kept : old) {
      if (kept != 0) table_place(slots, kept, hash_of(kept));
    }
  }
  table_place(slots, id, hash_of(id));
}

}  // namespace

std::uint32_t FoldIndex::find_spelling(std::uint32_t parent, std::string_view segment) const {
  return table_find(spelling_slots_, node_hash(parent, segment), [&](std::uint32_t id) {
    // Different nodes can share a slot sequence, so the parent and the text are both compared.
    const Spelling& node = spellings_[id - 1];
    return node.parent == parent && std::string_view(text_).substr(node.offset, node.length) == segment;
  });
}

std::uint32_t FoldIndex::find_folded(std::uint32_t parent, std::string_view segment) const {
  return table_find(folded_slots_, node_hash(parent, segment), [&](std::uint32_t id) {
    const Folded& node = folded_[id - 1];
    return node.parent == parent && std::string_view(text_).substr(node.offset, node.length) == segment;
  });
}

std::string FoldIndex::spelling_text(std::uint32_t spelling) const {
  std::vector<std::string_view> segments;
  // Climbs from the last segment to the root, so the segments are collected backwards and joined
  // in reverse below.
  for (std::uint32_t id = spelling; id != 0; id = spellings_[id - 1].parent) {
    segments.push_back(std::string_view(text_).substr(spellings_[id - 1].offset, spellings_[id - 1].length));
  }
  std::string out;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (it != segments.rbegin()) out += '/';
    out.append(*it);
  }
  return out;
}

// After "Art/a.png", inserting "art/b.png" finds no spelling "art" but does find its key, so "art"
// is linked behind "Art"; "b.png" then gets a new key and a new spelling.
void FoldIndex::insert(std::string_view path) {
  std::uint32_t spelling = 0;
  std::uint32_t folded = 0;
  bool recorded = true;  // the prefix so far is in the index already
  bool new_key = false;  // its folded key was added by this path, so has nothing below it yet
  first_segment(path, [&](std::string_view segment) {
    if (recorded) {
      if (const std::uint32_t id = find_spelling(spelling, segment)) {
        spelling = id;
        folded = spellings_[id - 1].folded;
        return false;
      }
      recorded = false;  // and so is every longer prefix
    }
    // Nodes keep offsets rather than views, because text_ may move when it grows.
    const auto offset = static_cast<std::uint32_t>(text_.size());
    const auto length = static_cast<std::uint32_t>(segment.size());
    text_.append(segment);
    const std::string key = fold_segment(segment);
    std::uint32_t key_id = new_key ? 0 : find_folded(folded, key);
    if (key_id == 0) {
      std::uint32_t key_offset = offset;  // an already lower-case segment is its own key
      if (key != segment) {
        key_offset = static_cast<std::uint32_t>(text_.size());
        text_.append(key);
      }
      folded_.push_back({folded, 0, 0, key_offset, static_cast<std::uint32_t>(key.size())});
      key_id = static_cast<std::uint32_t>(folded_.size());
      new_key = true;
      table_add(folded_slots_, folded_.size(), key_id, [this](std::uint32_t id) {
        const Folded& node = folded_[id - 1];
        return node_hash(node.parent, std::string_view(text_).substr(node.offset, node.length));
      });
    }
    spellings_.push_back({spelling, key_id, 0, offset, length});
    const auto id = static_cast<std::uint32_t>(spellings_.size());
    table_add(spelling_slots_, spellings_.size(), id, [this](std::uint32_t kept) {
      const Spelling& node = spellings_[kept - 1];
      return node_hash(node.parent, std::string_view(text_).substr(node.offset, node.length));
    });
    // Taken only after the push to folded_, which may move its nodes and would leave an earlier
    // reference dangling.
    Folded& key_node = folded_[key_id - 1];
    // Appending at the tail keeps the spellings in insertion order, which decides the one
    // find_clash names.
    if (key_node.last != 0) spellings_[key_node.last - 1].next = id;
    if (key_node.first == 0) key_node.first = id;
    key_node.last = id;
    spelling = id;
    folded = key_id;
    return false;
  });
}

std::optional<std::string> FoldIndex::find_clash(std::string_view path) const {
  if (spellings_.empty()) return std::nullopt;
  std::uint32_t spelling = 0;  // the path's prefix so far among the recorded spellings, while recorded
  std::uint32_t folded = 0;
  bool recorded = true;
  std::optional<std::string> clash;
  // Each step tells whether the walk is over.
  first_segment(path, [&](std::string_view segment) {
    if (recorded) {
      spelling = find_spelling(spelling, segment);
      recorded = spelling != 0;
    }
    // A recorded prefix already knows its key, so nothing is folded until the spellings part. From
    // there the walk ends at this very segment: either the key is missing, or its first spelling
    // is a clash.
    const std::uint32_t key_id =
        recorded ? spellings_[spelling - 1].folded : find_folded(folded, fold_segment(segment));
    if (key_id == 0) return true;  // no longer prefix can be recorded either
    // The first recorded spelling that is not the path's own.
    std::uint32_t other = folded_[key_id - 1].first;
    // With "Art" and then "art" recorded, testing "Art" skips itself and names "art", while
    // testing "art" or "ART" names "Art".
    if (recorded && other == spelling) other = spellings_[other - 1].next;
    if (other != 0) {
      clash = "clashes with " + quoted_segment(spelling_text(other)) + " when case or accents are ignored";
      return true;
    }
    // Reached only when the path's own spelling is the sole one under this key, so a longer prefix
    // may still clash.
    folded = key_id;
    return false;
  });
  return clash;
}

}  // namespace norvane::protocol::names
