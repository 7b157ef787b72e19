#pragma once
// Replacing a file whole: a temporary file beside it, flushed, renamed over it with the in-use retry,
// and the folder flushed; and creating a file whole without ever replacing one.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace norvane::platform {

// A failure with the path it concerns.
struct PathError {
  std::filesystem::path path;
  std::error_code code;
};

// The retry of the replacing rename: 10 attempts, sleeping 5 ms and doubling up to 200 ms.
InUseRetry replace_retry();

struct ReplaceOptions {
  mode_t mode = 0600;  // given to the temporary file, which becomes the target: owner-only unless asked
  InUseRetry retry = replace_retry();
};

// The temporary name the next write of `target` in this process uses beside it:
// "." + file name + "." + process id + "-" + a process-wide counter + ".tmp".
std::filesystem::path next_temp_path(const std::filesystem::path& target);

// Renames `from` over `to`, repeating while the target is in use.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const InUseRetry& retry);

// Writes `bytes` to `target` so that it holds its old or its new content, never a mixture. Missing
// folders on the way are created owner-only (an error then names the folder). Other errors name the
// target; the temporary file is removed.
std::expected<void, PathError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                            const ReplaceOptions& options = {});

// Removes the temporary files of `target` (by the name above) that no writer holds: every writer
// keeps an exclusive lock on its temporary file until it is renamed or removed, and a process killed
// halfway loses it. One whose process, by its id, still runs here goes once untouched for longer than
// `age`; on file systems without locks, only those of processes that no longer run, untouched that
// long. This process's own are kept. Returns how many went. It lists the folder, so it is for the
// writers of small folders that they own.
int remove_stale_temps(const std::filesystem::path& target, std::chrono::seconds age);

// Creates `target` holding `bytes` (mode `mode`) whole or not at all, never replacing a file: false
// when a file of that name was there first (it is left as it is).
std::expected<bool, PathError> create_file_whole(const std::filesystem::path& target, std::string_view bytes,
                                                 mode_t mode);

}  // namespace norvane::platform
