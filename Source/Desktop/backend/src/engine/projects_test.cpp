/*
 * Checks the version parsers, the lookup of registered engine builds and the project scan against
 * files written into temporary folders. The parser tests pass text straight in, while the Scan
 * fixture holds one workspace folder in which its tests lay out projects, scan them and compare
 * the DetectedProject values that come back. Several table tests rewrite the same file before each
 * row, so a row passes only if the scan reads the disk afresh. The memory test does its scan in a
 * child process, because it caps that process's memory and then ends it.
 */
#include "engine/projects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/engine_testutil.h"

namespace norvane::desktop::engine {
namespace {

namespace fs = std::filesystem;

using testing::cap_memory_to_little_more;
using testing::make_unity_project;
using testing::make_unreal_project;
using testing::TempDir;
using testing::write_file;

// Both numbers must fit in 32 bits: 4294967296 is one more than the largest such value and gives
// nothing instead of wrapping to 0. The part after the dot is a whole number and not a decimal
// fraction, so "5.10" is minor 10. A leading plus is accepted, a minus is not.
TEST(ParseMajorMinor, Table) {
  struct Case {
    std::string text;
    std::optional<MajorMinor> expected;
  };
  const Case cases[] = {
      {"5.4", MajorMinor{5, 4}},
      {" 5.4.2 ", MajorMinor{5, 4}},
      {"2022.3.10f1", MajorMinor{2022, 3}},
      {"6000.0.23f1", MajorMinor{6000, 0}},
      {"5.10", MajorMinor{5, 10}},
      {"+5.4", MajorMinor{5, 4}},
      {"5", std::nullopt},
      {"5.", std::nullopt},
      {"5.x", std::nullopt},
      {"UE5.4", std::nullopt},
      {"", std::nullopt},
      {"4294967296.1", std::nullopt},
      {"5.4294967296", std::nullopt},
      {"-5.4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_major_minor(c.text), c.expected) << c.text;
}

TEST(UnityEditorVersion, FirstMatchingLineDecides) {
  EXPECT_EQ(read_unity_editor_version("m_EditorVersion: 6000.0.23f1\r\n"), (MajorMinor{6000, 0}));
  // The longer key begins with the same letters, so matching by prefix alone would give 2022.3
  // here. Indentation before the right key does no harm.
  EXPECT_EQ(read_unity_editor_version("m_EditorVersionWithRevision: 2022.3.1f1 (x)\n  m_EditorVersion: 2021.3.5f1\n"),
            (MajorMinor{2021, 3}));
  // The first line with the exact key settles the answer even when its value can't be parsed; the
  // good line after it is not tried.
  EXPECT_EQ(read_unity_editor_version("m_EditorVersion: junk\nm_EditorVersion: 2021.3.5f1\n"), std::nullopt);
  EXPECT_EQ(read_unity_editor_version("m_EditorVersionWithRevision: 2022.3.1f1\n"), std::nullopt);
}

// There is no partial result: a missing, quoted or negative number makes the whole version absent,
// so a caller never sees 5.0 for a file that names only the major version.
TEST(BuildVersion, NeedsBothIntegers) {
  TempDir dir;
  // Overwrites the one file on each call and passes the engine folder, since read_build_version
  // adds Engine/Build/Build.version itself.
  const auto at = [&](const std::string& text) {
    write_file(dir / "Engine/Build/Build.version", text);
    return read_build_version(dir.path());
  };
  EXPECT_EQ(at(R"({"MajorVersion":5,"MinorVersion":3,"PatchVersion":2})"), (MajorMinor{5, 3}));
  EXPECT_EQ(at(R"({"MajorVersion":5})"), std::nullopt);
  EXPECT_EQ(at(R"({"MajorVersion":5,"MinorVersion":"3"})"), std::nullopt);
  EXPECT_EQ(at(R"({"MajorVersion":-5,"MinorVersion":3})"), std::nullopt);
  EXPECT_EQ(at("not json"), std::nullopt);
}

TEST(RegisteredEngine, ExactKeyInTheInstallationsSection) {
  TempDir config;
  // The same key stands in [Other] first, so a lookup that ignored sections would return /wrong.
  // The two keys that differ only in case must stay apart, and the header's carriage return must
  // not hide the section.
  write_file(config / "Epic/UnrealEngine/Install.ini",
             "[Other]\n{ABC}=/wrong\n[Installations]\r\n{ABC}=/engines/source\n{abc}=/lower\nempty=\n");
  EXPECT_EQ(registered_engine_dir_in(config.path(), "{ABC}"), fs::path("/engines/source"));
  EXPECT_EQ(registered_engine_dir_in(config.path(), "{abc}"), fs::path("/lower"));
  // The start of a key is not a match, and the next checks show that an empty value or a missing
  // file counts as not registered, without an error.
  EXPECT_EQ(registered_engine_dir_in(config.path(), "{AB"), std::nullopt);
  EXPECT_EQ(registered_engine_dir_in(config.path(), "empty"), std::nullopt);
  EXPECT_EQ(registered_engine_dir_in(config.path() / "nowhere", "{ABC}"), std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so projects laid out in `ws` by one test
// are not seen by another.
class Scan : public ::testing::Test {
 protected:
  // The empty default resolver suits tests whose projects name a plain version such as "5.4",
  // which is used without asking the resolver.
  std::vector<DetectedProject> scan(const BuildResolver& resolve = {}) {
    std::vector<DetectedProject> out;
    scan_projects(ws.path(), 0, resolve, out);
    return out;
  }
  // Gives roots relative to the workspace, so expectations don't depend on where the temporary
  // folder lies, and keeps the order in which the scan reported them.
  std::vector<std::string> roots(const std::vector<DetectedProject>& projects) {
    std::vector<std::string> out;
    for (const auto& p : projects) out.push_back(fs::relative(p.root, ws.path()).string());
    return out;
  }
  // In a child of the test: the scan with room for its own needs and far less than one huge file; exits
  // 0 when every value those files would give is absent.
  [[noreturn]] void scan_within_little_memory() {
    // The cap holds for the whole process, so this must run in a child and come before the scan.
    cap_memory_to_little_more();
    const auto found = scan();
    // Both projects must still be reported; only the values that the huge files would have
    // supplied may be missing.
    const bool unreadable =
        found.size() == 2 && !found[0].version && !found[0].installed && !found[1].version && !found[1].installed;
    // _Exit leaves at once, without destructors or exit handlers, and its code is what EXPECT_EXIT
    // checks.
    std::_Exit(unreadable ? 0 : 1);
  }
  TempDir ws;
};

TEST_F(Scan, WhereProjectsAreFound) {
  const std::string v54 = "5.4";
  // With kMaxScanDepth at 5, folder e (level 5) still has its subfolders visited, so f at level 6
  // is found. f2 is also at level 6, but its own subfolders are not visited, so g is missed.
  make_unreal_project(ws / "a/b/c/d/e/f", "Deep6", &v54);     // six levels: found
  make_unreal_project(ws / "a/b/c/d/e/f2/g", "Deep7", &v54);  // seven: not
  for (const char* skipped : {"Saved", "Intermediate", "Library", "node_modules", ".hidden", "Binaries"})
    make_unreal_project(ws / skipped / "P", "Skipped", &v54);
  make_unreal_project(ws / "saved/P", "Lower", &v54);    // lower-case is scanned
  make_unreal_project(ws / ".\xff" / "P", "Odd", &v54);  // a name that is not valid text is never skipped
  make_unity_project(ws / "Game", "2022.3.1f1");
  // A ProjectVersion.txt without an Assets folder beside it does not make a Unity project, so the
  // walk goes on into this folder.
  write_file(ws / "NoAssets/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.1f1\n");
  make_unreal_project(ws / "NoAssets/Inner", "Inner", &v54);  // subfolders of a non-project are scanned
  write_file(ws / "Upper/Thing.UPROJECT", "{}");              // the extension is case-sensitive
  fs::create_directories(ws / "elsewhere");
  make_unreal_project(ws / "elsewhere/Linked", "Linked", &v54);
  // The target is also reachable directly, so a scan that followed the link would report one
  // project twice.
  fs::create_directory_symlink(ws / "elsewhere/Linked", ws / "Link");
  ::mkfifo((ws / "Trap.uproject").c_str(), 0600);  // not a file: neither a project nor a hang

  const auto found = roots(scan());
  // The comparison is order-sensitive, so it also fixes that siblings are visited in byte order:
  // the dot, then capitals, then lower case.
  EXPECT_EQ(found, (std::vector<std::string>{".\xff/P", "Game", "NoAssets/Inner", "a/b/c/d/e/f", "elsewhere/Linked",
                                             "saved/P"}));
}

// The top folder qualifies as both kinds but gives a single Unreal entry, and once a folder is a
// project nothing below it is searched.
TEST_F(Scan, UnrealWinsAndStopsTheWalk) {
  const std::string v54 = "5.4";
  make_unreal_project(ws.path(), "Top", &v54);
  make_unity_project(ws.path(), "2022.3.1f1");
  make_unreal_project(ws / "Below", "Below", &v54);
  const auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, EngineKind::Unreal);
  EXPECT_EQ(found[0].name, "Top");
  EXPECT_EQ(found[0].version, (MajorMinor{5, 4}));
}

TEST_F(Scan, EngineAssociationRules) {
  struct Case {
    std::optional<std::string> association;
    std::optional<MajorMinor> expected;
    std::vector<std::string> resolved;  // what the resolver was asked
  };
  // A registered build at <ws>/engine reports 5.2; the ancestors of the project hold 5.1.
  write_file(ws / "engine/Engine/Build/Build.version", R"({"MajorVersion":5,"MinorVersion":2})");
  // The project lies in <ws>/p/Game, so the search has to climb past p to reach this file.
  write_file(ws / "Engine/Build/Build.version", R"({"MajorVersion":5,"MinorVersion":1})");
  // Text that parses as a version is used as it is. Other non-blank text, "5" included, goes to
  // the resolver, and its failure is final even though 5.1 could be found above. Only a blank or
  // absent association leads to the search through the ancestors.
  const Case cases[] = {
      {"5.4", MajorMinor{5, 4}, {}},
      {" 5.3 ", MajorMinor{5, 3}, {}},
      {"{GUID-1}", MajorMinor{5, 2}, {"{GUID-1}"}},
      {"5", MajorMinor{5, 2}, {"5"}},
      {"{UNKNOWN}", std::nullopt, {"{UNKNOWN}"}},
      {"{NOVERSION}", std::nullopt, {"{NOVERSION}"}},  // registered, no Build.version: no ancestor search
      {"", MajorMinor{5, 1}, {}},
      {"  ", MajorMinor{5, 1}, {}},
      {std::nullopt, MajorMinor{5, 1}, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(ws / "p");
    make_unreal_project(ws / "p/Game", "Game", c.association ? &*c.association : nullptr);
    std::vector<std::string> asked;
    std::vector<DetectedProject> out;
    // Starting at p keeps the walk to this row's project, while the 5.1 file in <ws> stays above
    // it for the ancestor search.
    scan_projects(
        ws / "p", 1,
        [&](const std::string& id) -> std::optional<fs::path> {
          asked.push_back(id);
          if (id == "{GUID-1}" || id == "5") return ws / "engine";
          if (id == "{NOVERSION}") return ws / "p";
          return std::nullopt;
        },
        out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].version, c.expected) << c.association.value_or("<none>");
    EXPECT_EQ(asked, c.resolved) << c.association.value_or("<none>");
  }
}

TEST_F(Scan, InstalledPluginVersions) {
  struct Case {
    std::string descriptor;
    std::optional<InstalledPlugin> expected;
  };
  // The vendor folder puts the descriptor two levels below Plugins, so the search must descend,
  // and the reported folder must be the descriptor's own.
  const fs::path dir = ws / "Game/Plugins/Vendor/NorvaneIntegration";
  // Version must be a non-negative JSON integer, or the plug-in counts as not installed; even 3.0
  // is refused. A missing or wrongly typed EngineVersion costs only the engine version, and the
  // release is kept.
  const Case cases[] = {
      {R"({"Version":3,"EngineVersion":"5.4.0"})", InstalledPlugin{dir, 3, MajorMinor{5, 4}}},
      {R"({"Version":3})", InstalledPlugin{dir, 3, std::nullopt}},
      {R"({"Version":3,"EngineVersion":5.4})", InstalledPlugin{dir, 3, std::nullopt}},
      {R"({"Version":3.0})", std::nullopt},
      {R"({"Version":"3"})", std::nullopt},
      {R"({"Version":-1})", std::nullopt},
      {"not json", std::nullopt},
  };
  const std::string v54 = "5.4";
  make_unreal_project(ws / "Game", "Game", &v54);
  for (const Case& c : cases) {
    write_file(dir / "NorvaneIntegration.uplugin", c.descriptor);
    auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].installed, c.expected) << c.descriptor;
  }
  // Four levels below Plugins is too deep.
  fs::remove_all(ws / "Game/Plugins");
  write_file(ws / "Game/Plugins/a/b/c/d/NorvaneIntegration.uplugin", R"({"Version":3})");
  EXPECT_EQ(scan()[0].installed, std::nullopt);
}

TEST_F(Scan, UnityPackageRelease) {
  struct Case {
    std::string version;
    std::optional<std::uint32_t> release;
  };
  // Only the number before the first dot matters, so "2" is enough here although parse_major_minor
  // refuses "5". Without a usable number the whole installed record is absent, not a record with
  // release 0.
  const Case cases[] = {{"2.1.0", 2},
                        {"2", 2},
                        {"+2.0", 2},
                        {"v2.0", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"4294967296.0", std::nullopt}};
  make_unity_project(ws / "U", "6000.0.23f1");
  for (const Case& c : cases) {
    write_file(ws / "U/Packages/com.velstrom.norvane/package.json", "{\"version\":\"" + c.version + "\"}");
    auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].version, (MajorMinor{6000, 0}));
    EXPECT_EQ(found[0].name, "U");
    if (c.release) {
      ASSERT_TRUE(found[0].installed) << c.version;
      EXPECT_EQ(found[0].installed->release, *c.release);
      EXPECT_EQ(found[0].installed->engine_version, std::nullopt);
    } else {
      EXPECT_EQ(found[0].installed, std::nullopt) << c.version;
    }
  }
}

// A Unity project is named after its folder. For these endings std::filesystem gives an empty or
// "." last component, so filename() on the path as given would not yield "Town".
TEST_F(Scan, AUnityWorkspaceGivenWithATrailingSeparatorKeepsItsName) {
  make_unity_project(ws / "Town", "2022.3.1f1");
  for (const char* ending : {"/", "/.", "/./", "//"}) {
    std::vector<DetectedProject> out;
    // The ending is appended as text so that it reaches the scan exactly as written.
    scan_projects((ws / "Town").string() + ending, 0, {}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "Town") << ending;
  }
}

// A project's files are read whole: one far larger than such a file could be (here sparse, so the disk
// holds nothing) must not be taken into memory, or the scan runs the program out of it.
TEST_F(Scan, HugeFilesAreUnreadableNotReadWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit below allows";
#endif
  // 2 shifted left by 30 bits is 2 GiB.
  constexpr std::uintmax_t kHuge = std::uintmax_t{2} << 30;
  // resize_file needs an existing file, so an empty one is written first; this also clears the
  // valid content that make_unity_project put there.
  const auto sparse = [](const fs::path& path) {
    write_file(path, "");
    fs::resize_file(path, kHuge);
  };
  sparse(ws / "Game/Game.uproject");
  sparse(ws / "Game/Plugins/NorvaneIntegration/NorvaneIntegration.uplugin");
  // Lies where the ancestor search for Game would look, so that route meets a huge file too.
  sparse(ws / "Engine/Build/Build.version");
  make_unity_project(ws / "Town", "2022.3.1f1");
  sparse(ws / "Town/ProjectSettings/ProjectVersion.txt");
  sparse(ws / "Town/Packages/com.velstrom.norvane/package.json");

  // In this style the child starts the test program again and repeats the set-up above, instead of
  // going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scan_within_little_memory(), ::testing::ExitedWithCode(0), "");
}

// A folder that doesn't exist gives an empty result and no exception.
TEST_F(Scan, MissingWorkspaceHoldsNothing) {
  std::vector<DetectedProject> out;
  scan_projects(ws / "missing", 0, {}, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace norvane::desktop::engine
