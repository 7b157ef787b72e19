// The editor plug-ins this program ships: the payload folder `Plugins` among the program's resources (or
// under NORVANE_PACKAGED_DIR), its manifest, the package folder of an install choice, the test for a
// folder holding one of this system's plug-in packages, and the file lister shared by plans and copies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json.h"

namespace norvane::desktop::engine {

struct UnrealBuild {
  std::string engine;
  std::string path;
  std::string built_on;
  static constexpr std::string_view json_name = "UnrealBuild";
  static constexpr auto json_fields() {
    return std::tuple{json::required("engine", &UnrealBuild::engine), json::required("path", &UnrealBuild::path),
                      json::required("builtOn", &UnrealBuild::built_on)};
  }
  bool operator==(const UnrealBuild&) const = default;
};

struct UnityRange {
  std::string min;
  std::string max;
  std::string label;
  std::string path;
  static constexpr std::string_view json_name = "UnityRange";
  static constexpr auto json_fields() {
    return std::tuple{json::required("min", &UnityRange::min), json::required("max", &UnityRange::max),
                      json::required("label", &UnityRange::label), json::required("path", &UnityRange::path)};
  }
  bool operator==(const UnityRange&) const = default;
};

// Plugins/manifest.json.
struct Manifest {
  std::uint32_t plugin_release = 0;
  std::vector<UnrealBuild> unreal;
  UnityRange unity;
  static constexpr std::string_view json_name = "Manifest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("pluginRelease", &Manifest::plugin_release),
                      json::required("unreal", &Manifest::unreal), json::required("unity", &Manifest::unity)};
  }
  bool operator==(const Manifest&) const = default;
};

struct PluginPayload {
  std::filesystem::path dir;  // the Plugins folder
  Manifest manifest;
};

struct EngineCapabilities {
  bool enabled = false;
  std::optional<std::string> reason;
  static constexpr std::string_view json_name = "EngineCapabilities";
  static constexpr auto json_fields() {
    return std::tuple{json::required("enabled", &EngineCapabilities::enabled),
                      json::optional("reason", &EngineCapabilities::reason)};
  }
};

inline constexpr std::string_view kPackagedDirVariable = "NORVANE_PACKAGED_DIR";

// The payload under NORVANE_PACKAGED_DIR when set (even empty), else under the resources folder.
std::expected<PluginPayload, std::string> load_payload(const std::optional<std::filesystem::path>& resources_dir);
std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& payload_dir);
// The manifest's text read as a Manifest; the error is the reader's text.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);
std::expected<std::filesystem::path, std::string> package_dir(const std::filesystem::path& payload_dir,
                                                              const Manifest& manifest, std::string_view choice_id);
bool is_plugin_package(const std::filesystem::path& folder);

// Appends the '/'-separated relative paths of the regular files under `folder`, depth first. Links are
// neither listed nor entered; FIFOs, sockets and devices are skipped; so is every ".DS_Store".
void list_files_under(const std::filesystem::path& folder, const std::string& prefix, std::vector<std::string>& out);

EngineCapabilities capabilities(const std::optional<std::filesystem::path>& resources_dir);

}  // namespace norvane::desktop::engine
