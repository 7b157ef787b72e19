/*
 * Reads a file's size and last-write time with `stat` and compares them with those recorded before
 * an upload. A difference becomes `ChangedSource` and a failed `stat` becomes `Message`, so
 * callers can tell the two apart before `text` turns either into a sentence.
 */
#include "transfer/transfer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "store/store.h"

namespace norvane::transfer {

std::string Error::text() const {
  if (const auto* changed = std::get_if<ChangedSource>(&detail))
    return changed->path + " changed while it was being sent; try again once it's saved.";
  return std::get<Message>(detail).text;
}

// Seconds are widened to 64 bits before the multiplication: 5 s and 7 ns give 5'000'000'007.
FileTime file_time_of(const struct ::stat& info) {
  return static_cast<FileTime>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::expected<SourceStamp, std::string> source_stamp(const std::filesystem::path& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return SourceStamp{static_cast<std::uint64_t>(info.st_size), file_time_of(info)};
}

std::expected<void, Error> check_source_unchanged(std::optional<FileTime> recorded, const std::filesystem::path& path,
                                                  std::uint64_t size) {
  if (!recorded) return {};
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // `errno` is saved first because building the path text may overwrite it.
    const int error = errno;
    return std::unexpected(Error{Message{store::path_text(path) + ": " + std::strerror(error)}});
  }
  if (static_cast<std::uint64_t>(info.st_size) == size && file_time_of(info) == *recorded) return {};
  return std::unexpected(Error{ChangedSource{store::path_text(path)}});
}

}  // namespace norvane::transfer
