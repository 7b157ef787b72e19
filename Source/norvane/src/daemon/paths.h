// The names through which the service and every program that talks to it find each other, all derived
// from one settings folder: the service folder, its lock, address and token files, and the pipe name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace norvane::daemon::paths {

struct ServicePaths {
  std::filesystem::path dir;  // the settings folder joined with `daemon`
  std::string hash;           // 16 hex characters of the settings folder's SHA-256
  std::string pipe_name;      // `\\.\pipe\norvane-` HASH `-` 32 random hex characters, new at every derivation
  std::filesystem::path lock_file;
  std::filesystem::path frontend_token_file;

  std::filesystem::path address_file() const { return dir / "address"; }
  std::filesystem::path tokens_dir() const { return dir / "tokens"; }
  std::filesystem::path plugin_token_file(std::string_view workspace_id) const {
    return tokens_dir() / std::string(workspace_id);
  }
};

// The first 8 bytes of the SHA-256 of the folder's path text, as hex.
std::string folder_hash(const std::filesystem::path& settings_folder);

// Derives the names and creates the service folder and its tokens folder (owner-only, with every missing
// parent). A folder that cannot be made, or one that is not ours, ends it with that error.
std::expected<ServicePaths, std::error_code> service_paths(const std::filesystem::path& settings_folder);

// The pipe name published in the address file with surrounding white space removed, or the candidate
// `pipe_name` when the file is missing, unreadable, not UTF-8 or blank.
std::string read_address(const ServicePaths& paths);

// Publishes the pipe name, replacing the address file atomically. The error's text names the file.
struct AddressError {
  std::string message;  // "Couldn't use PATH: REASON."
};
std::expected<void, AddressError> write_address(const ServicePaths& paths, std::string_view name);

}  // namespace norvane::daemon::paths
