// The file reading and folder walking shared by the installer's parts: whole files as UTF-8 text, and
// folder entries classified without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace norvane::desktop::engine {

// A folder entry by what it is itself (a link is a link, whatever it points to).
enum class EntryKind { Folder, File, Link, Other };  // Other: FIFOs, sockets, devices

struct FolderEntry {
  std::filesystem::path path;
  std::string name;  // the last segment's bytes
  EntryKind kind = EntryKind::Other;
};

// The folder's entries in the order the file system gives them; empty when it cannot be listed.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// The most read_text reads: the files it is for (project files, plug-in descriptors, version files, the
// engine's list of builds) are a few kilobytes.
inline constexpr std::uint64_t kMaxTextBytes = std::uint64_t{16} << 20;

// The whole file as text, none when it cannot be read, is larger than kMaxTextBytes or is not valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path);
// The whole file as a JSON value, none when it cannot be read or parsed.
std::optional<json::Value> read_json(const std::filesystem::path& path);

// A path's text for people: ill-formed UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace norvane::desktop::engine
