#include "store/store.h"
#include "store/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace norvane::store {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

StoreError StoreError::io(fs::path path, std::error_code ec) {
  return io(std::move(path), ec.message());
}

StoreError StoreError::io(fs::path path, std::string source) {
  return {.kind = Kind::Io, .path = std::move(path), .detail = std::move(source)};
}

StoreError StoreError::newer(std::string_view what, fs::path path, std::uint64_t version) {
  return {.kind = Kind::Newer, .path = std::move(path), .what = std::string(what), .version = version};
}

StoreError StoreError::corrupt(std::string_view what, fs::path path, std::string message) {
  return {.kind = Kind::Corrupt, .path = std::move(path), .what = std::string(what), .detail = std::move(message)};
}

StoreError StoreError::no_config_dir() {
  return {.kind = Kind::NoConfigDir};
}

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
  return "This system has no folder for Norvane's settings; set NORVANE_CONFIG_DIR to one.";
}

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
  if (c < 0) return std::string(text);
  // The full mapping of one character can be several (e.g. "ß" → "SS").
  UChar in[2];
  std::int32_t in_length = 0;
  U16_APPEND_UNSAFE(in, in_length, c);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_length = u_strToUpper(upper, 8, in, in_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  char first[32];
  std::int32_t first_length = 0;
  u_strToUTF8(first, sizeof first, &first_length, upper, upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return std::string(first, static_cast<std::size_t>(first_length)) +
         std::string(text.substr(static_cast<std::size_t>(i)));
}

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
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  u_strFromUTF8WithSub(wide.data(), length, nullptr, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  const std::int32_t lower_length =
      u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
  std::int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::expected<std::string, std::error_code> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::error_code create_folders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto parent_ec = create_folders(parent)) return parent_ec;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::expected<fs::path, StoreError> config_dir() {
  fs::path folder;
  if (const char* explicit_dir = std::getenv("NORVANE_CONFIG_DIR")) {
    if (*explicit_dir == '\0') return std::unexpected(StoreError::no_config_dir());
    folder = explicit_dir;
  } else {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
      base = xdg;
    } else {
      const char* home = std::getenv("HOME");
      if (!home || !*home) {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry ? entry->pw_dir : nullptr;
      }
      if (!home || !*home) return std::unexpected(StoreError::no_config_dir());
      base = fs::path(home) / ".config";
    }
    folder = base / "Norvane" / "client-1";
  }
  if (auto ec = create_folders(folder)) return std::unexpected(StoreError::io(folder, ec));
  return folder;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  close();
}

std::error_code File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code File::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code File::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::expected<File, std::error_code> open_for_write_preset(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

RenameHooks default_rename_hooks() {
  return {
      .rename =
          [](const fs::path& from, const fs::path& to) {
            return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
          },
      .is_temporary = [](const std::error_code&) { return false; },
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

std::error_code rename_with_retry(const fs::path& from, const fs::path& to, const RenameHooks& hooks) {
  constexpr int kAttempts = 10;
  std::chrono::milliseconds pause{5};
  for (int attempt = 1;; ++attempt) {
    const std::error_code ec = hooks.rename(from, to);
    if (!ec || attempt == kAttempts || !hooks.is_temporary(ec)) return ec;
    hooks.sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{200});
  }
}

fs::path next_temp_path(const fs::path& path) {
  const std::uint64_t number = temp_counter.fetch_add(1);
  const std::string name = fmt::format(".{}.{}-{}.tmp", path_text(path.filename()), ::getpid(), number);
  return path.parent_path() / name;
}

// Some file systems refuse to flush a folder; nothing is lost then but the early flush.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {}
  ::close(fd);
}

std::expected<void, StoreError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                      const WriteOptions& options) {
  const fs::path parent = path.parent_path();
  if (auto ec = create_folders(parent)) return std::unexpected(StoreError::io(parent, ec));

  const fs::path temp = next_temp_path(path);
  auto file = open_for_write_preset(temp, options.mode);
  if (!file) return std::unexpected(StoreError::io(path, file.error()));

  const RenameHooks defaults = options.hooks ? RenameHooks{} : default_rename_hooks();
  const RenameHooks& hooks = options.hooks ? *options.hooks : defaults;
  std::error_code ec = file->write_all(bytes);
  if (!ec) ec = file->sync();
  if (!ec) ec = rename_with_retry(temp, path, hooks);
  if (ec) {
    file->close();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(StoreError::io(path, ec));
  }
  file->close();
  sync_folder(parent);
  return {};
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  File file(fd);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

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

namespace detail {

std::expected<std::optional<std::string>, StoreError> read_checked(const fs::path& path, std::string_view what,
                                                                   std::uint64_t highest) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto value = json::parse_value(*bytes);
  if (!value) return std::unexpected(StoreError::corrupt(what, path, value.error().text()));
  if (const json::Value* version = value->find("formatVersion")) {
    if (const std::uint64_t* number = version->if_u64(); number && *number > highest) {
      return std::unexpected(StoreError::newer(what, path, *number));
    }
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace detail

}  // namespace norvane::store
