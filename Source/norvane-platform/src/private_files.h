#pragma once
// Folders and files that only their owner may use: owner-only (0700) folders that are checked to be ours,
// files created exclusively (0600), whole-file reads and writes, and the atomic replacement of a small
// file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "files.h"

namespace norvane::platform {

// Makes `folder` (and its missing parents, owner-only too) and checks it: a real folder, not a link,
// owned by this user, with no access for others (an own folder with more rights is tightened). A link
// fails with ELOOP, a folder of another user or something else in its place with EPERM.
std::error_code ensure_private_folder(const std::filesystem::path& folder);

// Removes a file (a link itself, never its target); a missing file is no error.
std::error_code remove_file(const std::filesystem::path& path);

// The whole content of a file, never through a link in its last segment.
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Replaces `path` with `bytes` (the platform's one atomic replace), so that readers see the old or the
// new content, never a part.
std::error_code replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace norvane::platform
