#pragma once
// Opening paths beneath a folder without ever following a link: paths that come from a server or from
// a list are resolved inside the workspace, and a link anywhere on the way is refused.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace norvane::platform {

// Opens a folder (following no link in its last segment) to resolve paths beneath it.
std::expected<UniqueFd, std::error_code> open_root(const std::filesystem::path& folder);

// Whether two open folders are the same folder of the same file system (false when either can't be
// looked at).
bool same_folder(int a, int b);

// Opens `relative` ('/'-separated, no "." or ".." segments, not absolute) beneath the folder `root`
// with open(2) `flags` and `mode`. A link on any segment, the last included, fails with ELOOP; a
// path that would leave the root fails with EXDEV.
std::expected<UniqueFd, std::error_code> open_beneath(int root, std::string_view relative, int flags,
                                                      mode_t mode = 0666);

// Opens the folder `relative` beneath `root`, creating missing folders (mode 0777 less umask) on the way
// when `create` is true. An empty `relative` opens the root itself. When `created` is given, the parent of
// every folder made here ('/'-separated beneath the root, "" for the root) is appended to it, outermost first.
std::expected<UniqueFd, std::error_code> open_folder_beneath(int root, std::string_view relative, bool create,
                                                             std::vector<std::string>* created = nullptr);

// Splits "a/b/c.txt" into "a/b" and "c.txt" ("" and the name for a top-level path).
std::pair<std::string_view, std::string_view> split_parent(std::string_view relative);

// Moves the entry `from` to `to`, both beneath `root`, creating the folders missing above `to`; fails
// with EEXIST when something is at `to` already, so that nothing there is ever replaced.
std::error_code move_beneath(int root, std::string_view from, std::string_view to);

// Sets or clears the read-only state of an open file: read-only removes every write bit, writable adds
// the owner's write bit.
std::error_code set_read_only(int fd, bool read_only);

}  // namespace norvane::platform
