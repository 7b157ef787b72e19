/*
 * Looks at many names in one folder, one statx call each, without following links. Results keep
 * the order of the names, and a failed look fills its own slot with the error without stopping the
 * rest.
 */
#include "platform/look_many.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace norvane::platform {
namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;

// The fields are taken whatever the mask says, as stat itself gives them.
std::expected<EntryInfo, std::error_code> look_one(int folder, const char* name) {
  struct ::statx sx {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kWanted, &sx) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return entry_info(sx.stx_mode, static_cast<std::int64_t>(sx.stx_size), sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

}  // namespace

void look_at_names(int folder, std::span<const char* const> names,
                   std::vector<std::expected<EntryInfo, std::error_code>>& out) {
  // Earlier results are dropped but the vector's capacity stays, so a caller can reuse it from
  // folder to folder.
  out.clear();
  out.reserve(names.size());
  for (const char* name : names) out.push_back(look_one(folder, name));
}

}  // namespace norvane::platform
