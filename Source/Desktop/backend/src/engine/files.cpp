#include "engine/files.h"

#include <sys/stat.h>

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
  // Only regular files: opening a FIFO someone left in a project would wait forever.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = platform::read_whole_file(path);
  if (!text || !protocol::names::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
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
