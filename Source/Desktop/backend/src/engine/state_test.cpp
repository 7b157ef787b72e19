/*
 * Checks how a project's state, reason and install choice follow from its versions and the
 * manifest. Most tests build DetectedProject and Manifest values by hand through the three helpers
 * and pass them to plugin_status or project_status, so they need no files. Only the last test lays
 * out real folders, to cover the scan and the sorting in status_job.
 */
#include "engine/state.h"

#include <gtest/gtest.h>

#include "engine/engine_testutil.h"

namespace norvane::desktop::engine {
namespace {

namespace fs = std::filesystem;

// The default release 3 is above the minimum of 2, so the minimum check stays out of the way
// unless a test passes a lower one. The Unity range is 2021.3 to 6000.2.
Manifest manifest_with(std::vector<std::string> engines, std::uint32_t release = 3) {
  Manifest m;
  m.plugin_release = release;
  for (auto& e : engines) m.unreal.push_back({e, "Unreal/" + e, "test"});
  m.unity = {"2021.3", "6000.2", "Unity 2021.3+", "Unity"};
  return m;
}

DetectedProject unreal(std::optional<MajorMinor> version, std::optional<InstalledPlugin> installed = std::nullopt) {
  return DetectedProject{EngineKind::Unreal, "/ws/Game", "Game", version, std::move(installed)};
}

InstalledPlugin plugin(std::uint32_t release, std::optional<MajorMinor> engine = std::nullopt) {
  return InstalledPlugin{"/ws/Game/Plugins/NorvaneIntegration", release, engine};
}

// The rows are numbered in the order in which plugin_status makes its decisions, and the number
// appears in a failure message. Two cases share a number when the same branch decides them.
TEST(PluginStatus, DecisionTable) {
  struct Case {
    int row;
    DetectedProject project;
    Manifest manifest;
    std::string state;
    std::optional<std::string> reason;
  };
  const MajorMinor v53{5, 3}, v54{5, 4};
  // Row 4 needs a manifest that carries release 1: with release 3 the project would already stop
  // at row 3, with the other reason.
  const Case cases[] = {
      {1, unreal(v54), manifest_with({"5.4"}), "available", std::nullopt},
      {2, unreal(v53), manifest_with({"5.4"}), "none", std::nullopt},
      {3, unreal(v54, plugin(2, v54)), manifest_with({"5.4"}, 3), "outdated",
       "This project has plugin release 2, and this app carries release 3."},
      {4, unreal(v54, plugin(1, v54)), manifest_with({"5.4"}, 1), "outdated",
       "This Norvane needs plugin release 2 or newer, and this project has release 1."},
      {5, DetectedProject{EngineKind::Unity, "/ws/U", "U", MajorMinor{6000, 0}, plugin(3)}, manifest_with({}),
       "installed", std::nullopt},
      {6, unreal(v54, plugin(3, v54)), manifest_with({"5.4"}), "installed", std::nullopt},
      {7, unreal(std::nullopt, plugin(3, v54)), manifest_with({"5.4"}), "installed",
       "The installed plugin was built for Unreal 5.4. Norvane couldn't tell which engine version this project uses."},
      {8, unreal(std::nullopt, plugin(3)), manifest_with({"5.4"}), "installed", std::nullopt},
      {9, unreal(v54, plugin(3, v53)), manifest_with({"5.4"}), "outdated",
       "The installed plugin was built for Unreal 5.3, and this project uses 5.4."},
      {9, unreal(v54, plugin(3)), manifest_with({"5.4"}), "outdated",
       "The installed plugin was built for Unreal another release, and this project uses 5.4."},
      {10, unreal(v54, plugin(3, v53)), manifest_with({"5.3"}), "installed",
       "The installed plugin was built for Unreal 5.3; this project uses 5.4, which this app has no build for."},
      // A newer plug-in than the one carried: the engine rows decide.
      {6, unreal(v54, plugin(5, v54)), manifest_with({"5.4"}, 4), "installed", std::nullopt},
  };
  for (const Case& c : cases) {
    EngineStatus s = plugin_status({c.project}, c.manifest, minimum_plugin_release);
    EXPECT_EQ(s.state, c.state) << "row " << c.row;
    EXPECT_EQ(s.reason, c.reason) << "row " << c.row;
    EXPECT_EQ(s.bundled_release, c.manifest.plugin_release);
  }
}

TEST(PluginStatus, SeveralOrNoProjectsGiveNone) {
  const Manifest m = manifest_with({"5.4"});
  EngineStatus none = plugin_status({}, m, minimum_plugin_release);
  EXPECT_EQ(none.state, "none");
  EXPECT_TRUE(none.projects.empty());
  // One Unreal build and the Unity entry, which is there even when no project is.
  EXPECT_EQ(none.choices.size(), 2u);
  // Alone, the second project would be "outdated" with its release 1. With two projects no verdict
  // is given, but its record is still listed.
  EngineStatus two =
      plugin_status({unreal(MajorMinor{5, 4}), unreal(MajorMinor{5, 4}, plugin(1))}, m, minimum_plugin_release);
  EXPECT_EQ(two.state, "none");
  EXPECT_EQ(two.reason, std::nullopt);
  ASSERT_EQ(two.projects.size(), 2u);
  EXPECT_EQ(two.projects[1].installed->release, 1u);
}

TEST(ProjectStatus, ChoicesAndDisplayForms) {
  // "5.4.1" and "5.4" both reduce to 5.4, so the order in the manifest decides between them.
  Manifest m = manifest_with({"5.3", "5.4.1", "5.4"});
  EngineProject p = project_status(unreal(MajorMinor{5, 4}, plugin(3, MajorMinor{5, 4})), m);
  EXPECT_EQ(p.choice, "unreal-5.4.1");  // the first build of that major and minor, as the manifest writes it
  EXPECT_TRUE(p.supported);
  EXPECT_EQ(p.version, "5.4");
  EXPECT_EQ(p.installed->engine_version, "5.4");

  const auto unity = [&](MajorMinor v) {
    return project_status(DetectedProject{EngineKind::Unity, "/ws/U", "U", v, std::nullopt}, m);
  };
  EXPECT_EQ(unity({6000, 0}).version, "6.0");
  EXPECT_EQ(unity({6000, 0}).choice, "unity");
  EXPECT_EQ(unity({2022, 3}).version, "2022.3");
  // 2021.2 is just below the range and 6000.3 just above it, while 6000.0 was accepted under its
  // full number although it is shown as "6.0".
  EXPECT_EQ(unity({2021, 2}).choice, std::nullopt);
  EXPECT_EQ(unity({6000, 3}).choice, std::nullopt);
  // A bound that can't be parsed switches off the whole range, even for 2022.3, which lies well
  // above the minimum.
  m.unity.max = "latest";
  EXPECT_EQ(unity({2022, 3}).choice, std::nullopt);

  EXPECT_EQ(
      json::to_json(install_choices(manifest_with({"5.4"}))),
      R"([{"id":"unreal-5.4","label":"Unreal Engine 5.4","engine":"unreal"},{"id":"unity","label":"Unity 2021.3+","engine":"unity"}])");
}

// As plain strings "Game 2" would come first, since a space sorts below a slash; by component
// "Game" precedes "Game 2", so Sub leads.
TEST(StatusJob, SortsByRootComponentWise) {
  testing::TempDir ws;
  const std::string v54 = "5.4";
  testing::make_unreal_project(ws / "Game 2", "Two", &v54);
  testing::make_unreal_project(ws / "Game/Sub", "Sub", &v54);
  EngineStatus s = status_job(ws.path(), manifest_with({"5.4"}), {});
  ASSERT_EQ(s.projects.size(), 2u);
  EXPECT_EQ(s.projects[0].name, "Sub");
  EXPECT_EQ(s.projects[1].name, "Two");
  // The first 26 characters end just before the root's value, which changes with the temporary
  // folder.
  EXPECT_EQ(json::to_json(s.projects[0]).substr(0, 26), R"({"engine":"unreal","root":)");
  // An absent optional is written as null, and the closing brace in the pattern shows that
  // `installed` is the last key of its object.
  EXPECT_NE(json::to_json(s).find(R"("installed":null})"), std::string::npos);
}

}  // namespace
}  // namespace norvane::desktop::engine
