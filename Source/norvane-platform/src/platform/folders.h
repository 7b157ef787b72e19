#pragma once
// Listing folders and looking at entries without following links, relative to open folders, so that
// a walk stays inside the folder it started from even while others rename things beneath it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace norvane::platform {

enum class EntryKind { File, Folder, Link, Other };

// What a look at one entry gives. `writable`: the owner may write (the read-only state is clear).
struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool writable = false;
};

struct FolderEntry {
  std::string name;  // the name's bytes as the file system holds them
  EntryInfo info;
};

// Every entry of an open folder but "." and "..", each looked at without following a link. An
// entry that disappears before it is looked at is left out; one that may not be looked at (a folder
// that can be read but not searched) fails the listing.
// With `look` false only the names are read (every kind is Other).
std::expected<std::vector<FolderEntry>, std::error_code> list_folder(int folder, bool look = true);

// Opens the subfolder `name` of an open folder; a link is refused (ELOOP or ENOTDIR).
std::expected<UniqueFd, std::error_code> open_subfolder(int folder, const std::string& name);

// Looks at `relative` beneath `root` without following any link, the last segment included (a link
// there is reported as a Link). An empty `relative` looks at the root itself.
std::expected<EntryInfo, std::error_code> look_beneath(int root, std::string_view relative);

// Looks at a path, following links.
std::expected<EntryInfo, std::error_code> look_at(const std::string& path);

// Opens a regular file beneath `root` for reading, following no link. Anything else (a pipe, a
// socket, a device, a folder) is refused with EINVAL, without waiting for a writer.
std::expected<UniqueFd, std::error_code> open_regular_beneath(int root, std::string_view relative);

// The same for a path given whole; only its last segment must not be a link.
std::expected<UniqueFd, std::error_code> open_regular(const std::string& path);

// Creates (or truncates) the file `name` in an open folder for writing; a link there is refused.
std::expected<UniqueFd, std::error_code> create_file_at(int folder, const std::string& name);

// Renames `from` to `to`, both names in the same open folder, replacing what `to` names (a file, or
// an empty folder).
std::error_code rename_at(int folder, std::string_view from, std::string_view to);
// Renames an entry of one open folder to a name in another, never replacing what is there.
std::error_code rename_between(int from_folder, std::string_view from, int to_folder, std::string_view to);

// Removes the entry `name` of an open folder: a folder with everything in it, anything else (a
// link included) by itself. Links inside are removed, never followed.
std::error_code remove_tree_at(int folder, const std::string& name);

// Removes the entry `name` of an open folder when it is not a folder (a link by itself).
std::error_code remove_file_at(int folder, const std::string& name);
// Removes the subfolder `name` of an open folder when it is empty (ENOTEMPTY otherwise).
std::error_code remove_empty_folder_at(int folder, const std::string& name);

// An operating-system error as users see it: the system's message, " (os error ", the code, ")".
std::string error_text(const std::error_code& error);

// Nanoseconds since 1970 of a file time given as seconds and nanoseconds, saturated to 64 bits.
std::int64_t time_ns(std::int64_t seconds, std::int64_t nanoseconds);

// What a status answer says of an entry: its mode bits, size and modification time.
EntryInfo entry_info(unsigned mode, std::int64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds);

}  // namespace norvane::platform
