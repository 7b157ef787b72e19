/*
 * Checks project paths against the wire rules and the Windows name rules, and folds a path to one
 * spelling for comparing. The two checks are independent: each splits the path with the same
 * segment helper and rejects empty, "." and ".." segments itself, so neither relies on the other
 * having run. ICU does the Unicode work, while reserved names are compared in plain ASCII. Nothing
 * is kept between calls.
 */
#include "path_rules.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <vector>

namespace testserver {

namespace {

// Decodes UTF-8; invalid sequences come back as U+FFFD so they fail nothing by accident.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

// Splits on every slash and keeps empty pieces, so "a//b" gives "a", "", "b" and "a/" gives "a",
// "". The callers rely on this to reject doubled, leading and trailing slashes. The views point
// into the path, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Only the part before the first dot counts, so "con.txt" is reserved just like "CON". "COM1" to
// "COM9" match, but "COM0" and the five-character "COM10" do not.
bool reserved_stem(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
    if (ascii_iequal(stem, name)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return ascii_iequal(stem.substr(0, 3), "COM") || ascii_iequal(stem.substr(0, 3), "LPT");
  return false;
}

}  // namespace

bool wire_path_ok(std::string_view path) {
  if (path.empty() || path.size() > 1024) return false;
  for (char32_t c : code_points(path))
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
  if (U_FAILURE(status) || !nfc->isNormalized(u, status) || U_FAILURE(status)) return false;
  for (std::string_view seg : segments(path))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

bool windows_path_ok(std::string_view path) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
  // The length counts UTF-16 units, so a character outside the basic plane uses two of the 200.
  if (u.length() > 200) return false;
  for (std::string_view seg : segments(path)) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (unsigned char c : seg)
      if (c < 0x20 || std::string_view("<>:\"|?*\\").find(static_cast<char>(c)) != std::string_view::npos) return false;
    // The empty-segment test above must come first, because back() and front() need at least one
    // character.
    if (seg.back() == '.' || seg.back() == ' ' || seg.front() == ' ') return false;
    if (reserved_stem(seg) || seg.size() > 255) return false;
  }
  return true;
}

std::string fold_path(std::string_view path) {
  bool ascii = true;
  for (unsigned char c : path) ascii = ascii && c < 0x80;
  // ASCII text is already in composed form, so lowering A to Z is enough: "Src/A.TXT" becomes
  // "src/a.txt".
  if (ascii) {
    std::string out(path);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
  icu::UnicodeString n = nfc->normalize(u, status);
  if (U_FAILURE(status)) n = u;
  // The root locale keeps the result the same whatever language the machine is set to.
  n.toLower(icu::Locale::getRoot());
  std::string out;
  n.toUTF8String(out);
  return out;
}

}  // namespace testserver
