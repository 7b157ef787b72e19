#include "names.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace norvane::protocol::names {

namespace {

constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kWindowsPathBudget = 200;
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

Decoded decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  if (i + length > text.size()) return {std::nullopt, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, length};
}

const icu::Normalizer2& nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFCInstance(status);
  }();
  return *instance;
}

bool text_is_nfc(std::string_view path) {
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
    if (auto result = f(path.substr(0, slash))) return result;
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
}

std::string quoted(std::string_view segment) {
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
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

std::optional<std::string> check_windows_segment(std::string_view segment) {
  if (segment == "." || segment == "..") return "contains a \"" + std::string(segment) + "\" path segment";
  if (segment.empty()) return "has an empty folder or file name";
  if (std::any_of(segment.begin(), segment.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return quoted(segment) + " contains a control character";
  }
  std::string forbidden;
  for (char c : segment) {
    if (!is_forbidden(c)) continue;
    if (!forbidden.empty()) forbidden += ' ';
    forbidden += c;
  }
  if (!forbidden.empty()) return quoted(segment) + " uses " + forbidden + " \u2014 not allowed on Windows";
  if (segment.back() == '.' || segment.back() == ' ') return quoted(segment) + " ends with a dot or space";
  if (segment.front() == ' ') return quoted(segment) + " starts with a space";
  if (is_reserved_device_name(segment.substr(0, segment.find('.')))) {
    return quoted(segment) + " is a reserved device name on Windows";
  }
  if (segment.size() > kMaxSegmentBytes) return std::string("a folder or file name is too long");
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> validate_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return "Paths are 1 to 1024 bytes.";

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
  if (U_FAILURE(status)) composed = text;
  composed.toLower(icu::Locale::getRoot());
  std::string out;
  composed.toUTF8String(out);
  return out;
}

namespace {

// Walks the prefixes of a path: f(folded key, spelling) for each, until f gives a value.
template <typename F>
auto each_prefix(std::string_view path, F f) -> decltype(f(std::string(), path)) {
  std::string key;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (!key.empty() || start != 0) key += '/';
    key += fold_segment(path.substr(start, end - start));
    if (auto result = f(key, path.substr(0, end))) return result;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace

void FoldIndex::insert(std::string_view path) {
  each_prefix(path, [this](const std::string& key, std::string_view spelling) {
    auto& list = spellings_[key];
    if (std::find(list.begin(), list.end(), spelling) == list.end()) list.emplace_back(spelling);
    return false;
  });
}

std::optional<std::string> FoldIndex::find_clash(std::string_view path) const {
  if (spellings_.empty()) return std::nullopt;
  return each_prefix(path, [this](const std::string& key, std::string_view spelling) -> std::optional<std::string> {
    const auto found = spellings_.find(key);
    if (found == spellings_.end()) return std::nullopt;
    for (const std::string& recorded : found->second) {
      if (recorded != spelling) return "clashes with " + quoted(recorded) + " when case or accents are ignored";
    }
    return std::nullopt;
  });
}

}  // namespace norvane::protocol::names
