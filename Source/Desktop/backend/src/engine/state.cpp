/*
 * Turns the projects found in a workspace into the status shown to the user. status_job scans and
 * sorts, then plugin_status converts each project through project_status and settles one overall
 * state, which it works out only when there is exactly one project. Its checks run in a fixed
 * order and the first that applies decides: release numbers come before engine versions. No state
 * is kept between calls.
 */
#include "engine/state.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/files.h"

namespace norvane::desktop::engine {

namespace fs = std::filesystem;

namespace {

std::string text_of(const MajorMinor& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// Differs from comparing the optionals directly: two unknown versions do not count as equal.
bool same_major_minor(const std::optional<MajorMinor>& a, const std::optional<MajorMinor>& b) {
  return a && b && *a == *b;
}

// Component by component, each component's bytes in order: a parent sorts before its children.
bool path_less(const fs::path& a, const fs::path& b) {
  // Comparing whole strings would put "Game 2" before "Game/Sub", because a space sorts below a
  // slash. By component, "Game" is a prefix of "Game 2" and comes first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

// The names are those project_status writes into `engine`; for another name there is no minimum,
// and plugin_status skips that check.
std::optional<std::uint32_t> minimum_plugin_release(std::string_view engine) {
  if (engine == "unreal" || engine == "unity") return 2;
  return std::nullopt;
}

std::string unity_version_text(const MajorMinor& version) {
  // Integer division turns 6000 into 6, so 6000.2 reads "6.2", while 2022.3 lies below the limit
  // and stays as it is.
  const std::uint32_t major = version.major >= 6000 ? version.major / 1000 : version.major;
  return std::to_string(major) + "." + std::to_string(version.minor);
}

// The id keeps the manifest's engine text, patch level included. project_status builds the same id
// for its choice, so the two must change together.
std::vector<InstallChoice> unreal_choices(const Manifest& manifest) {
  std::vector<InstallChoice> out;
  for (const UnrealBuild& build : manifest.unreal)
    out.push_back({"unreal-" + build.engine, "Unreal Engine " + build.engine, "unreal"});
  return out;
}

std::vector<InstallChoice> install_choices(const Manifest& manifest) {
  std::vector<InstallChoice> out = unreal_choices(manifest);
  out.push_back({"unity", manifest.unity.label, "unity"});
  return out;
}

EngineProject project_status(const DetectedProject& p, const Manifest& manifest) {
  EngineProject out;
  if (p.version) {
    if (p.kind == EngineKind::Unity) {
      auto min = parse_major_minor(manifest.unity.min), max = parse_major_minor(manifest.unity.max);
      // Compares the unshortened versions with both ends included: for 2021.3 to 6000.2, 6000.0
      // fits while 2021.2 and 6000.3 don't. If either bound can't be parsed, no version fits.
      if (min && max && *min <= *p.version && *p.version <= *max) out.choice = "unity";
    } else {
      for (const UnrealBuild& build : manifest.unreal) {
        // p.version is set here, so a manifest entry that can't be parsed never matches. The first
        // build with the same major and minor wins.
        if (parse_major_minor(build.engine) == p.version) {
          out.choice = "unreal-" + build.engine;
          break;
        }
      }
    }
  }
  out.engine = p.kind == EngineKind::Unity ? "unity" : "unreal";
  out.root = display(p.root);
  out.name = p.name;
  if (p.version) out.version = p.kind == EngineKind::Unity ? unity_version_text(*p.version) : text_of(*p.version);
  out.supported = out.choice.has_value();
  if (p.installed) {
    out.installed = InstalledRecord{display(p.installed->dir), p.installed->release, std::nullopt};
    if (p.installed->engine_version) out.installed->engine_version = text_of(*p.installed->engine_version);
  }
  return out;
}

EngineStatus plugin_status(const std::vector<DetectedProject>& projects, const Manifest& manifest,
                           const MinimumRelease& minimum) {
  EngineStatus status;
  for (const DetectedProject& p : projects) status.projects.push_back(project_status(p, manifest));
  status.choices = install_choices(manifest);
  status.bundled_release = manifest.plugin_release;
  // The lists and the bundled release are filled by now, so a workspace with no project or several
  // still returns them, with "none" as its state.
  status.state = "none";
  if (projects.size() != 1) return status;

  const DetectedProject& detected = projects.front();
  const EngineProject& shown = status.projects.front();
  const auto decide = [&](std::string state, std::optional<std::string> reason = std::nullopt) {
    status.state = std::move(state);
    status.reason = std::move(reason);
    return status;
  };
  if (!detected.installed) return decide(shown.supported ? "available" : "none");

  const std::uint32_t release = detected.installed->release;
  if (release < manifest.plugin_release)
    return decide("outdated", fmt::format("This project has plugin release {}, and this app carries release {}.",
                                          release, manifest.plugin_release));
  // Reached only when the release is at least the carried one, so it applies when the app itself
  // carries less than the minimum: carried 1, installed 1, minimum 2.
  if (auto min = minimum(shown.engine); min && release < *min)
    return decide(
        "outdated",
        fmt::format("This Norvane needs plugin release {} or newer, and this project has release {}.", *min, release));
  // Unity plug-ins have no engine version, so going on would treat them as built for another
  // release.
  if (detected.kind == EngineKind::Unity) return decide("installed");

  const std::optional<MajorMinor>& built_for = detected.installed->engine_version;
  const std::optional<MajorMinor>& uses = detected.version;
  if (same_major_minor(built_for, uses)) return decide("installed");
  // Without the project's version no mismatch can be shown, so the state stays "installed".
  if (!uses) {
    if (built_for)
      return decide("installed", fmt::format("The installed plugin was built for Unreal {}. Norvane couldn't tell "
                                             "which engine version this project uses.",
                                             text_of(*built_for)));
    return decide("installed");
  }
  const std::string built_text = built_for ? text_of(*built_for) : "another release";
  // "outdated" is reserved for a mismatch this app has a build for; otherwise the state stays
  // "installed" and the reason explains.
  if (shown.supported)
    return decide("outdated", fmt::format("The installed plugin was built for Unreal {}, and this project uses {}.",
                                          built_text, text_of(*uses)));
  return decide("installed", fmt::format("The installed plugin was built for Unreal {}; this project uses {}, which "
                                         "this app has no build for.",
                                         built_text, text_of(*uses)));
}

EngineStatus status_job(const fs::path& workspace, const Manifest& manifest, const BuildResolver& resolve) {
  std::vector<DetectedProject> projects;
  scan_projects(workspace, 0, resolve, projects);
  // Must come before plugin_status, which lists the projects in the order it receives them.
  std::stable_sort(projects.begin(), projects.end(),
                   [](const DetectedProject& a, const DetectedProject& b) { return path_less(a.root, b.root); });
  return plugin_status(projects, manifest, minimum_plugin_release);
}

}  // namespace norvane::desktop::engine
