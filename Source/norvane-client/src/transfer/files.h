// Writing pulled files: each is assembled in a partial file beside its target, beneath the workspace
// root with no link followed, and put in place by a replacing rename. Blocking steps.
#pragma once

#include <optional>
#include "content.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "transfer/buffers.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace norvane::transfer {

// Names of 229 bytes or more: the first 215 bytes (never cutting a character), "~", 12 hex digits of
// the name's SHA-256.
std::string shorten_name(std::string_view name);
// "." + shortened name + "." + the content id's first 12 characters + ".norvane-part".
std::string part_name(std::string_view name, std::string_view content_id);
// The partial file beside a target ('/'-separated, beneath the root).
std::string part_path(std::string_view target, std::string_view content_id);
// The name part of a partial file's name, when it is one.
std::optional<std::string_view> partial_name_part(std::string_view entry);

// Deletes partial files left for other contents of the same targets; keeps those of the versions named
// in `pairs` (target, content id). Each folder is listed once.
void sweep_stale_parts(int root, std::vector<std::pair<std::string_view, std::string_view>> pairs);

// Folders whose entries a pull changed, flushed at its end.
struct TouchedFolders {
  std::mutex m;
  std::vector<std::string> folders;  // '/'-separated beneath the root, "" for the root
  void add(std::string folder) {
    std::lock_guard lock(m);
    folders.push_back(std::move(folder));
  }
};

// The open folder of a run of targets that share it, opened again only when the next target's folder
// differs: a pull's files come in path order, so most of a folder's files are worked with one opening.
class FolderRun {
 public:
  // `create`: missing folders are made (each made one's parent noted in `touched`, when given).
  FolderRun(int root, bool create, TouchedFolders* touched = nullptr)
      : root_(root), create_(create), touched_(touched) {}
  // The folder of `target` ('/'-separated beneath the root).
  std::expected<int, std::error_code> folder_of(std::string_view target);

 private:
  int root_;
  bool create_;
  TouchedFolders* touched_;
  std::optional<std::string> parent_;
  std::expected<platform::UniqueFd, std::error_code> fd_ = std::unexpected(std::error_code());
};

struct Prepared {
  std::vector<bool> in_place;  // per chunk; empty when none is
  bool chunk_in_place(std::size_t k) const { return k < in_place.size() && in_place[k]; }
  std::uint64_t bytes_in_place = 0;
};

// Creates the target's folders, opens (never truncating) and sizes the partial file, and finds the chunks
// already in it or in the current target; every such chunk is verified by its hash.
std::expected<Prepared, std::error_code> prepare_partial(int root, const std::string& target,
                                                         const std::string& partial,
                                                         const std::vector<protocol::ChunkRef>& chunks,
                                                         TouchedFolders& touched);
// The same in the open folder of the target and the partial file, which the caller made (of `target`
// and `partial` only the last segments are used).
std::expected<Prepared, std::error_code> prepare_partial_in(int folder, std::string_view target,
                                                            std::string_view partial,
                                                            const std::vector<protocol::ChunkRef>& chunks);

// Writes the chunk into each partial file at its offset; per target, its error (or none). The bytes
// may be moved within their buffer to line up with a place's blocks.
std::vector<std::error_code> write_chunk_to_targets(int root, ChunkBuffer& chunk,
                                                    const std::vector<std::pair<std::string, std::uint64_t>>& targets);

// Writes the bytes into each partial file at its offset through the page cache; per target, its error
// (or none).
std::vector<std::error_code> write_bytes_to_targets(int root, protocol::content::ByteView bytes,
                                                    const std::vector<std::pair<std::string, std::uint64_t>>& targets);

// Flushes what is written of a partial file to the disk.
std::error_code flush_partial(int root, const std::string& partial);

// What the caller of a pull saw at a target before the download: nothing there, or a file of this
// size and time. A placement that finds anything else there (the user saved over the file, or made
// one, while its download ran) leaves the target alone and fails with `target_changed()`.
struct SeenTarget {
  bool present = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};
// Whether `now` is the very file that was seen: a file of the size and time seen.
bool is_seen_file(const platform::EntryInfo& now, const SeenTarget& seen);
// The error of a placement whose target is no longer what the caller saw.
std::error_code target_changed();
// The error of settling a placed file that is no longer the one put there: someone replaced it just
// after the rename. Their file is left as it is and nothing is recorded for it.
std::error_code target_replaced();

// The file a placement put in place (its device and inode), read from the partial file just before the
// rename, so that what is settled afterwards is known to be that very file.
struct PlacedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Flushes the partial file and renames it over the target. `placed`, when given, receives the file put
// in place.
std::error_code place_pulled_file(int root, const std::string& partial, const std::string& target,
                                  const std::optional<SeenTarget>& seen = std::nullopt, PlacedFile* placed = nullptr);
// Renames the partial file over the target, its bytes already flushed.
std::error_code put_flushed_file(int root, const std::string& partial, const std::string& target,
                                 const std::optional<SeenTarget>& seen = std::nullopt, PlacedFile* placed = nullptr);
// The same in the open folder of both, which the caller holds for a run of files of that folder.
std::error_code put_flushed_file_in(int folder, std::string_view partial, std::string_view target,
                                    const std::optional<SeenTarget>& seen = std::nullopt, PlacedFile* placed = nullptr);
// Makes the placed file at `relative` beneath `folder` read-only or writable (none: leaves its mode) and
// reads its size and time, through one descriptor opened without following a link. When what stands
// there is not the file `placed` names, it is left untouched and the answer is `target_replaced()`.
std::expected<platform::EntryInfo, std::error_code> settle_placed_file(int folder, std::string_view relative,
                                                                       std::optional<bool> read_only,
                                                                       const PlacedFile& placed);
// Runs on the placing thread after a pulled file is renamed over its target and before it is reopened
// to be settled (given the name it is settled by); for tests, which change the workspace meanwhile.
// Empty: none.
void set_before_settle_for_testing(std::function<void(const std::string& relative)> hook);
// Runs on the placing thread before each pulled file is renamed over its target (given as its path
// beneath the root); for tests, which hold a placement back or change the workspace meanwhile. Empty:
// none.
void set_placement_observer(std::function<void(const std::string& target)> observer);

// The file system an open descriptor is on (its device number), and the flush of that whole file
// system: the system's own, or what a test gave in their place (it tells of a file system mounted
// inside the workspace without mounting one). Empty members: the system's own.
struct FileSystemCalls {
  std::function<std::expected<std::uint64_t, std::error_code>(int fd)> device;
  std::function<std::error_code(int fd)> flush;
};
void set_file_system_calls(FileSystemCalls calls);
std::expected<std::uint64_t, std::error_code> file_system_of(int fd);
std::error_code flush_file_system(int fd);

// Flushes the entries of each folder (sorted, once each).
std::error_code flush_folders(int root, std::vector<std::string> folders);

// Removes a file beneath the root; a failure is ignored.
void remove_beneath(int root, const std::string& path);

}  // namespace norvane::transfer
