#pragma once
// Work on open descriptors: positioned reads and writes, length, and removing an entry of an open folder
// by name, so that nothing is resolved through a path again. Flushing is `sync_file` (files.h), listing
// and renaming are in folders.h.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvane::platform {

// Writes every byte at `offset`, repeating short writes; a write of nothing fails.
std::error_code write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Starts writing that range to disk without waiting, so that a later sync_file has less left to wait
// for. Only a hint: where the system cannot, nothing happens.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// Switches writes through the descriptor to go past the page cache (O_DIRECT) or back through it.
std::error_code set_direct_writes(int fd, bool direct);
// Reads exactly the span's length at `offset`; a file that ends earlier fails (ENODATA).
std::error_code read_exact_at(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);
std::expected<std::uint64_t, std::error_code> file_length(int fd);
std::error_code set_length(int fd, std::uint64_t length);
// Whether the descriptor is a regular file.
std::expected<bool, std::error_code> is_regular_file(int fd);
// Whether the descriptor is a regular file that this user owns and that has no other name (a hard
// link elsewhere would see every write to it).
std::expected<bool, std::error_code> is_own_regular_file(int fd);
// Removes a file (not a folder) of the folder.
std::error_code remove_file_in(int folder, std::string_view name);
// Removes an empty subfolder of the folder (a folder with anything in it stays; a link is not a folder).
std::error_code remove_empty_folder_in(int folder, std::string_view name);

}  // namespace norvane::platform
