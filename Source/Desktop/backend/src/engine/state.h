// The plug-in state of a workspace's game projects: which of them this program carries a plug-in build
// for, the one overall state with its reason for the user, and the install choices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/payload.h"
#include "engine/projects.h"
#include "json.h"

namespace norvane::desktop::engine {

// One plug-in build the user can pick. The id is the same text that EngineProject::choice holds,
// which ties a project to its entry.
struct InstallChoice {
  std::string id;
  std::string label;
  std::string engine;
  static constexpr std::string_view json_name = "InstallChoice";
  // Pairs each JSON key with a member, in the order the keys are written, so renaming a member
  // leaves the output unchanged but reordering the entries does not.
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &InstallChoice::id), json::required("label", &InstallChoice::label),
                      json::required("engine", &InstallChoice::engine)};
  }
  bool operator==(const InstallChoice&) const = default;
};

// The form of InstalledPlugin meant for output, with path and engine version as text. Its JSON
// name differs from the C++ type name.
struct InstalledRecord {
  std::string dir;
  std::uint32_t release = 0;
  std::optional<std::string> engine_version;
  static constexpr std::string_view json_name = "InstalledPlugin";
  static constexpr auto json_fields() {
    return std::tuple{json::required("dir", &InstalledRecord::dir),
                      json::required("release", &InstalledRecord::release),
                      json::optional("engineVersion", &InstalledRecord::engine_version)};
  }
  bool operator==(const InstalledRecord&) const = default;
};

// One project as shown to the user; project_status fills it from a DetectedProject and the
// manifest.
struct EngineProject {
  std::string engine;
  std::string root;
  // Empty when the project's name is not valid Unicode.
  std::string name;
  // For display only: Unity 6000.0 becomes "6.0", which would fall below a minimum of 2021.3 if it
  // were parsed and compared again.
  std::optional<std::string> version;
  // True exactly when `choice` is set.
  bool supported = false;
  std::optional<std::string> choice;
  // Written as null when absent, not left out.
  std::optional<InstalledRecord> installed;
  static constexpr std::string_view json_name = "EngineProject";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("engine", &EngineProject::engine),       json::required("root", &EngineProject::root),
        json::required("name", &EngineProject::name),           json::optional("version", &EngineProject::version),
        json::required("supported", &EngineProject::supported), json::optional("choice", &EngineProject::choice),
        json::optional("installed", &EngineProject::installed)};
  }
  bool operator==(const EngineProject&) const = default;
};

struct EngineStatus {
  std::string state;  // "none", "available", "installed", "outdated"
  // Text for the user. Set with "outdated" and with some "installed" results, absent with "none"
  // and "available".
  std::optional<std::string> reason;
  // In the order given to plugin_status, which status_job sorts by root.
  std::vector<EngineProject> projects;
  std::uint32_t bundled_release = 0;
  std::vector<InstallChoice> choices;
  static constexpr std::string_view json_name = "EngineStatus";
  static constexpr auto json_fields() {
    return std::tuple{json::required("state", &EngineStatus::state), json::optional("reason", &EngineStatus::reason),
                      json::required("projects", &EngineStatus::projects),
                      json::required("bundledRelease", &EngineStatus::bundled_release),
                      json::required("choices", &EngineStatus::choices)};
  }
};

using MinimumRelease = std::function<std::optional<std::uint32_t>(std::string_view engine)>;

std::optional<std::uint32_t> minimum_plugin_release(std::string_view engine);
// Text for display; Unity majors from 6000 up are divided by 1000.
std::string unity_version_text(const MajorMinor& version);
std::vector<InstallChoice> unreal_choices(const Manifest& manifest);
std::vector<InstallChoice> install_choices(const Manifest& manifest);
EngineProject project_status(const DetectedProject& project, const Manifest& manifest);
// `minimum` must hold a function: it is called once an installed release is at least the carried
// one, and calling an empty std::function throws.
EngineStatus plugin_status(const std::vector<DetectedProject>& projects, const Manifest& manifest,
                           const MinimumRelease& minimum);
// Scans the workspace (registered builds through `resolve`), sorts the projects by root, decides.
EngineStatus status_job(const std::filesystem::path& workspace, const Manifest& manifest,
                        const BuildResolver& resolve = registered_engine_dir);

}  // namespace norvane::desktop::engine
