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

// Creates `path` for writing only, failing when anything (a link included) is already there:
// std::errc::file_exists.
std::expected<UniqueFd, std::error_code> create_exclusive(const std::filesystem::path& path, mode_t mode = 0600);

// Writes all of `bytes`, repeating interrupted and partial writes; a write that takes nothing fails.
std::error_code write_all(int fd, std::string_view bytes);
// Flushes the file to disk.
std::error_code sync_file(int fd);

// The whole content of a file, never through a link in its last segment.
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Replaces `path` with `bytes` through a new temporary file in the same folder (flushed, then renamed
// over the target), so that readers see the old or the new content, never a part.
std::error_code replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace norvane::platform
