/*
 * Derives the service's names from a settings folder and passes the pipe name between programs
 * through the address file. A caller starts with service_paths, which makes the folders and draws
 * a fresh candidate name. write_address publishes a name, and read_address returns the published
 * one or falls back to the candidate held in the ServicePaths it was given.
 */
#include "daemon/paths.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "content.h"
#include "daemon/text.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/replace.h"

namespace norvane::daemon::paths {

namespace {
// Far longer than any write of the address takes: one of a process that still runs is left till then.
constexpr std::chrono::minutes kStaleAddressTempAge{1};
}  // namespace

// Paths that are not UTF-8 and turn into the same lossy text share one hash.
std::string folder_hash(const std::filesystem::path& settings_folder) {
  const std::string text = text::lossy_utf8(settings_folder.native());
  const protocol::content::Digest digest = protocol::content::sha256(protocol::content::as_bytes(text));
  return protocol::content::to_hex(protocol::content::ByteView(digest.data(), 8));
}

std::expected<ServicePaths, std::error_code> service_paths(const std::filesystem::path& settings_folder) {
  ServicePaths p;
  p.dir = settings_folder / "daemon";
  p.hash = folder_hash(settings_folder);
  // The service folder is checked first, so a refused one ends the call before the tokens folder
  // is made inside it.
  if (auto error = platform::ensure_private_folder(p.dir)) return std::unexpected(error);
  if (auto error = platform::ensure_private_folder(p.tokens_dir())) return std::unexpected(error);
  std::array<std::uint8_t, 16> random{};
  if (auto drawn = platform::random_bytes(random); !drawn) return std::unexpected(drawn.error());
  p.pipe_name = "\\\\.\\pipe\\norvane-" + p.hash + "-" + protocol::content::to_hex(random);
  p.lock_file = p.dir / "daemon.lock";
  p.frontend_token_file = p.dir / "frontend-token";
  return p;
}

std::string read_address(const ServicePaths& paths) {
  auto content = platform::read_whole_file(paths.address_file(), platform::LastSegment::not_link);
  if (content && text::valid_utf8(*content)) {
    const std::string_view name = text::trim(*content);
    if (!name.empty()) return std::string(name);
  }
  return paths.pipe_name;
}

std::expected<void, AddressError> write_address(const ServicePaths& paths, std::string_view name) {
  const std::filesystem::path file = paths.address_file();
  // The folder may have gone since service_paths made it, so it is ensured again before the write.
  std::error_code error = platform::ensure_private_folder(paths.dir);
  if (!error) {
    auto replaced = platform::replace_file(file, name, {.mode = 0600});
    if (!replaced) error = replaced.error().code;
    // A service killed halfway through its write left its temporary file; no one else removes it.
    if (replaced) platform::remove_stale_temps(file, kStaleAddressTempAge);
  }
  // Either step's error ends up here, under the file's name; the clean-up of old temporary files
  // doesn't affect the result.
  if (error)
    return std::unexpected(
        AddressError{"Couldn't use " + text::lossy_utf8(file.native()) + ": " + error.message() + "."});
  return {};
}

}  // namespace norvane::daemon::paths
