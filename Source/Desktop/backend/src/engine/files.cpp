#include "engine/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "names.h"
#include "platform/files.h"

namespace norvane::desktop::engine {

namespace fs = std::filesystem;

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    FolderEntry entry{it->path(), it->path().filename().string(), EntryKind::Other};
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0) continue;  // an entry that cannot be read is passed over
    if (S_ISLNK(st.st_mode))
      entry.kind = EntryKind::Link;
    else if (S_ISDIR(st.st_mode))
      entry.kind = EntryKind::Folder;
    else if (S_ISREG(st.st_mode))
      entry.kind = EntryKind::File;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  // Only regular files: opening a FIFO someone left in a project would wait forever, and a device is
  // not opened at all. The open does not wait either, should the file be swapped in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  const platform::UniqueFd file(raw);
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file far larger than any of these is taken as unreadable rather than held whole in memory.
  auto bytes = platform::read_all(file.get(), kMaxTextBytes);
  if (!bytes || bytes->size() > kMaxTextBytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!protocol::names::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<json::Value> read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto value = json::parse_value(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string display(const fs::path& path) {
  return protocol::names::to_valid_utf8(path.native());
}

}  // namespace norvane::desktop::engine
