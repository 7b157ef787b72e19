// Errors of the transfer pipelines, and the check that a whole-file upload's source did not change
// while it was being sent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <sys/stat.h>

namespace norvane::transfer {

// A file's last-write time at the file system's resolution: nanoseconds since 1970, UTC.
using FileTime = std::int64_t;

struct ChangedSource {
  std::string path;  // the path as text
};
struct Message {
  std::string text;
};

struct Error {
  std::variant<ChangedSource, Message> detail;

  // The sentence shown to the user.
  std::string text() const;
};

// The last-write time in a stat record of the file.
FileTime file_time_of(const struct ::stat& info);

// A file's size and last-write time as its metadata gives them, or the system's error text.
struct SourceStamp {
  std::uint64_t size = 0;
  FileTime modified = 0;
};
std::expected<SourceStamp, std::string> source_stamp(const std::filesystem::path& path);

// Succeeds when no time was recorded, or when the file at `path` still has `size` bytes and the
// recorded last-write time. Reads the metadata only.
std::expected<void, Error> check_source_unchanged(std::optional<FileTime> recorded, const std::filesystem::path& path,
                                                  std::uint64_t size);

}  // namespace norvane::transfer
