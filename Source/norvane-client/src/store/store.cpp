/*
 * Gives the settings files their common ground: errors with texts for the user, text helpers that
 * work on whole UTF-8 characters, and checked reading and atomic writing. A read takes the bytes
 * through JSON parsing, the format version and a search for repeated keys before the caller gets
 * the text. A write hands the bytes to the platform layer to replace the file, then clears old
 * temporary files. Failures from the platform come out as StoreError values.
 */
#include "store/store.h"
#include "store/files.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "platform/settings_folder.h"
#include "platform/system.h"

namespace norvane::store {
namespace {
// What a writer killed halfway left behind, when its process id is in use again (or where files take
// no locks); a minute is far longer than any write takes.
constexpr std::chrono::minutes kStaleTempAge{1};
}  // namespace

StoreError StoreError::io(fs::path path, std::error_code ec) {
  return io(std::move(path), ec.message());
}

// The detail is followed by a full stop in text(), so it should come without one.
StoreError StoreError::io(fs::path path, std::string source) {
  return {.kind = Kind::Io, .path = std::move(path), .detail = std::move(source)};
}

// `what` is kept as given and gets its capital letter only in text(), where it starts the
// sentence.
StoreError StoreError::newer(std::string_view what, fs::path path, std::uint64_t version) {
  return {.kind = Kind::Newer, .path = std::move(path), .what = std::string(what), .version = version};
}

StoreError StoreError::corrupt(std::string_view what, fs::path path, std::string message) {
  return {.kind = Kind::Corrupt, .path = std::move(path), .what = std::string(what), .detail = std::move(message)};
}

StoreError StoreError::no_config_dir() {
  return {.kind = Kind::NoConfigDir};
}

// The case without a settings folder leaves the switch and shares the final return, which also
// gives the function a result for any other value of kind.
std::string StoreError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("Couldn't use {}: {}.", path_text(path), detail);
    case Kind::Newer:
      return fmt::format("{} at {} was written by a newer Norvane (format {}); update Norvane to read it.",
                         upper_first(what), path_text(path), version);
    case Kind::Corrupt:
      return fmt::format("{} at {} is damaged: {}.", upper_first(what), path_text(path), detail);
    case Kind::NoConfigDir:
      break;
  }
  return std::string(platform::kNoSettingsFolderText);
}

// File names are plain bytes and needn't be UTF-8, but messages must be. Valid characters are
// copied byte for byte and each malformed sequence becomes U+FFFD: the bytes 61 FF 62 come out as
// "a", the replacement character and "b".
std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  const auto length = static_cast<std::int32_t>(raw.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the character, or past the malformed bytes with a negative c, so start to i is
    // exactly what was read.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(raw, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, length, c);
  // Text that starts with a malformed byte is returned as it is; there is no character to map.
  if (c < 0) return std::string(text);
  // The full mapping of one character can be several (e.g. "ß" → "SS").
  UChar in[2];
  // A character above U+FFFF takes two UTF-16 units, hence the room for two.
  std::int32_t in_length = 0;
  U16_APPEND_UNSAFE(in, in_length, c);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_length = u_strToUpper(upper, 8, in, in_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // A UTF-16 unit needs at most 3 bytes in UTF-8, so the 8 units of `upper` fit in 24 bytes.
  char first[32];
  std::int32_t first_length = 0;
  u_strToUTF8(first, sizeof first, &first_length, upper, upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  // i is the length in bytes of the original first character, which can differ from the length of
  // its upper-case form.
  return std::string(first, static_cast<std::size_t>(first_length)) +
         std::string(text.substr(static_cast<std::size_t>(i)));
}

// Trims Unicode white space from both ends, not just the ASCII kind. A malformed byte counts as
// text and stops the trimming.
std::string trim_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Walks back no further than begin. For text of white space only, begin has reached the end, so
  // this loop doesn't run and the result is empty.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

namespace {

using CaseMapping = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

// The text through one of the full Unicode case mappings; unchanged when it can't be mapped.
std::string map_case(std::string_view text, CaseMapping mapping) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  // Only measures: with no room given, ICU sets the length and reports an overflow.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  // The overflow was expected and must be cleared, since ICU functions do nothing when they are
  // handed a failed status.
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  // The buffer has no room for a terminator, which ICU reports as a warning and U_FAILURE lets
  // pass. Malformed bytes become U+FFFD here, so such text doesn't come back with its own bytes.
  u_strFromUTF8WithSub(wide.data(), length, nullptr, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // One character can grow to three in a full mapping. "ß" is one unit, gets room for 4 and needs
  // 2 for "SS".
  std::u16string mapped(wide.size() * 3 + 1, u'\0');
  const std::int32_t mapped_length =
      mapping(mapped.data(), static_cast<std::int32_t>(mapped.size()), wide.data(), length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // Three bytes for each unit is the most UTF-8 can need; the surplus is cut off below.
  std::string out(static_cast<std::size_t>(mapped_length) * 3, '\0');
  std::int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  return map_case(text, u_strToLower);
}

std::string upper_case(std::string_view text) {
  return map_case(text, u_strToUpper);
}

std::expected<fs::path, StoreError> config_dir() {
  auto folder = platform::settings_folder();
  if (folder) return *folder;
  // An error without a code means that no settings folder could be determined; with a code, using
  // a particular path failed, and that path is reported.
  if (!folder.error().code) return std::unexpected(StoreError::no_config_dir());
  return std::unexpected(StoreError::io(folder.error().path, folder.error().code));
}

std::expected<platform::UniqueFd, std::error_code> open_for_write_preset(const fs::path& path, mode_t mode) {
  return platform::create_new_file(path, mode);
}

std::expected<void, StoreError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                      const WriteOptions& options) {
  auto written = platform::replace_file(path, bytes, options);
  if (!written) return std::unexpected(StoreError::io(std::move(written.error().path), written.error().code));
  // Done only after a good write. The age limit spares the temporary files of other writers still
  // at work.
  platform::remove_stale_temps(path, kStaleTempAge);
  return {};
}

// Covers a fixed set of names. A file missing from it has its leftovers cleared only by its own
// next successful write.
void remove_stale_settings_temps(const fs::path& config_dir) {
  for (const std::string_view name :
       {kRegistryFileName, kSettingsFileName, kTrustFileName, kDeviceFileName, kCredentialsFileName, kKeyFileName}) {
    platform::remove_stale_temps(config_dir / name, kStaleTempAge);
  }
}

// Expects valid JSON without white space between its parts: spaces outside strings would be
// copied, and the depth relies on matching brackets. {"a":[],"b":1} becomes an opening brace, two
// lines indented by two spaces ("a": [], and "b": 1) and a closing brace, with no line feed at the
// end.
std::string pretty_json(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      // Copies an escape as a pair, so the quote in \" doesn't end the string, and in \\" the last
      // quote does.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];  // an empty object or array stays on its line
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Walks one value, failing at the first key given twice in any object of it. The record reader sees
// only its own records' keys, and a map (the trust settings' origins, the remembered sign-ins) keeps
// the later of two values silently.
bool keys_once(json::Reader& r) {
  const int next = r.peek();
  if (next == '{') {
    if (!r.begin_object("an object")) return false;
    // Each object has its own set, so {"a":{"a":1}} passes and {"a":1,"a":2} fails. The set holds
    // copies and doesn't depend on the reader's view of the key.
    std::set<std::string, std::less<>> keys;
    bool first = true, has = false;
    std::string_view key;
    for (;;) {
      if (!r.next_key(first, key, has)) return false;
      if (!has) break;
      if (!keys.emplace(key).second) return r.fail_duplicate(key);
      if (!r.colon() || !keys_once(r)) return false;
    }
    return r.end_object();
  }
  if (next == '[') {
    if (!r.begin_array("an array")) return false;
    bool first = true, has = false;
    for (;;) {
      if (!r.next_element(first, has)) return false;
      if (!has) break;
      if (!keys_once(r)) return false;
    }
    return r.end_array();
  }
  // A string, number, true, false or null has no keys; anything malformed fails in the reader.
  return r.skip_value();
}

}  // namespace

namespace detail {

std::expected<std::optional<std::string>, StoreError> read_checked(const fs::path& path, std::string_view what,
                                                                   std::uint64_t highest) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) {
    // A missing file is a normal result, an empty optional, which the caller can tell from a file
    // that can't be read.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto value = json::parse_value(*bytes);
  if (!value) return std::unexpected(StoreError::corrupt(what, path, value.error().text()));
  // The array form of a record carries the version as its first value.
  const json::Value* version = value->find("formatVersion");
  if (const auto* values = value->if_array(); values && !values->empty()) version = &values->front();
  if (version) {
    // A version that is absent or not an unsigned number isn't refused here. With highest 1, a
    // file of version 1 goes on and one of version 3 ends as Newer.
    if (const std::uint64_t* number = version->if_u64(); number && *number > highest) {
      return std::unexpected(StoreError::newer(what, path, *number));
    }
  }
  // Comes after the version check, so a newer file is reported as newer whatever its keys look
  // like. It goes over the text a second time with a reader of its own.
  if (json::Reader reader(*bytes); !keys_once(reader)) {
    return std::unexpected(StoreError::corrupt(what, path, reader.error().text()));
  }
  // Hands back the text and not the parsed value. The reader above lives only within its if
  // statement, so nothing still reads from the bytes when they are moved.
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace detail

}  // namespace norvane::store
