// Game projects inside a workspace folder: Unreal projects (a folder holding a .uproject file) and Unity
// projects (ProjectSettings/ProjectVersion.txt beside Assets), their engine versions, and the release of
// this system's editor plug-in installed in them. Reads files only; changes nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::desktop::engine {

enum class EngineKind { Unreal, Unity };

// An engine or editor version reduced to major and minor; patch levels and suffixes are dropped.
struct MajorMinor {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend constexpr auto operator<=>(const MajorMinor&, const MajorMinor&) = default;
};

struct InstalledPlugin {
  std::filesystem::path dir;  // the folder holding the plug-in's descriptor
  std::uint32_t release = 0;
  std::optional<MajorMinor> engine_version;  // never set for Unity
  bool operator==(const InstalledPlugin&) const = default;
};

struct DetectedProject {
  EngineKind kind = EngineKind::Unreal;
  std::filesystem::path root;
  std::string name;  // empty when the name is not valid Unicode
  std::optional<MajorMinor> version;
  std::optional<InstalledPlugin> installed;
  bool operator==(const DetectedProject&) const = default;
};

// Maps an engine build identifier to the folder of the registered engine build, if any.
using BuildResolver = std::function<std::optional<std::filesystem::path>(const std::string&)>;

// Deepest level whose subfolders are still visited (projects are found down to six levels below the top).
inline constexpr int kMaxScanDepth = 5;

// Appends every project found in `folder` (which lies `depth` levels below the scanned top) and below it.
void scan_projects(const std::filesystem::path& folder, int depth, const BuildResolver& resolve,
                   std::vector<DetectedProject>& out);

// The folder of the engine source build registered under `build_id`: the engine's own list of
// registered builds (section [Installations] of UnrealEngine/Install.ini under the engine maker's folder
// in the user's config folder), read in-process with an exact key match.
std::optional<std::filesystem::path> registered_engine_dir(const std::string& build_id);
// As above, with the config folder given ($XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> registered_engine_dir_in(const std::filesystem::path& config_home,
                                                              const std::string& build_id);

// <engine folder>/Engine/Build/Build.version's MajorVersion and MinorVersion.
std::optional<MajorMinor> read_build_version(const std::filesystem::path& engine_dir);

// The shared version-text rule: "5.4", " 5.4.2 ", "2022.3.10f1", "6000.0.23f1"; not "5", "5.", "5.x", "UE5.4".
std::optional<MajorMinor> parse_major_minor(std::string_view text);

// The m_EditorVersion of a Unity ProjectVersion.txt.
std::optional<MajorMinor> read_unity_editor_version(std::string_view text);

// The first file named `name` in `folder` or up to `depth` folder levels below it (no link followed).
std::optional<std::filesystem::path> find_file_below(const std::filesystem::path& folder, std::string_view name,
                                                     int depth);

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> split_lines(std::string_view text);
// ASCII white space removed at both ends.
std::string_view trim(std::string_view text);

}  // namespace norvane::desktop::engine
