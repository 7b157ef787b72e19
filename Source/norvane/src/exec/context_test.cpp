// Typed paths as project paths, and the lexical path forms they go through.
#include "exec/context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testserver_harness.h"

namespace norvane::exec {
namespace {

namespace fs = std::filesystem;

TEST(ProjectPaths, FromTheTopOfTheProject) {
  const fs::path root = "/w/game";
  const std::pair<const char*, const char*> ok[] = {
      {"//Content//a.png", "Content/a.png"}, {"//a/./b/../c", "a/c"}, {"//a\\b", "a\\b"}};
  for (const auto& [typed, project] : ok) {
    auto r = resolve_cli_path(typed, "/elsewhere", root);
    ASSERT_TRUE(r) << typed << ": " << r.error();
    EXPECT_EQ(*r, project) << typed;
  }
  for (const char* typed : {"//", "//.", "//a/.."})
    EXPECT_EQ(resolve_cli_path(typed, root, root).error(),
              std::string(typed) + " doesn't name a file or folder; add one after the //.");
  EXPECT_EQ(resolve_cli_path("//..", root, root).error(), "//.. goes above the top of the project.");
  EXPECT_EQ(resolve_cli_path("//a/../..", root, root).error(), "//a/../.. goes above the top of the project.");
}

TEST(ProjectPaths, FromTheFolderTyped) {
  const fs::path root = "/w/game";
  const std::tuple<const char*, const char*, const char*> ok[] = {
      {".", "/w/game", ""},
      {"a/b.txt", "/w/game", "a/b.txt"},
      {"../b.txt", "/w/game/a", "b.txt"},
      {"/w/game/x/./y", "/anywhere", "x/y"},
  };
  for (const auto& [typed, folder, project] : ok) {
    auto r = resolve_cli_path(typed, folder, root);
    ASSERT_TRUE(r) << typed << ": " << r.error();
    EXPECT_EQ(*r, project) << typed;
  }
  EXPECT_EQ(resolve_cli_path("../x", root, root).error(),
            "../x is /w/x, which is outside the workspace at /w/game; name a path inside it, or one starting with "
            "// from its top.");
  // An empty word names nothing (a script's unset variable), not the folder it was typed in.
  EXPECT_EQ(resolve_cli_path("", "/w/game/a", root).error(),
            "An empty path names no file or folder; to mean the folder you're in, type '.'.");
  // A NUL (from a list file or a request) is in no name; it is refused, whichever road the path takes.
  const std::pair<std::string, const char*> nul[] = {{std::string("a\0b.png", 7), "a\\0b.png"},
                                                     {std::string("//Content/a\0", 12), "//Content/a\\0"}};
  for (const auto& [typed, shown] : nul) {
    EXPECT_EQ(resolve_cli_path(typed, "/w/game", root).error(),
              std::string(shown) + " holds a NUL character, which no file or folder name can hold.");
  }
  // The second path fails: its message, and no paths.
  auto both = resolve_cli_paths({"a", "/w/other"}, root, root);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().starts_with("/w/other is /w/other, which is outside"));
}

TEST(ProjectPaths, ThroughALinkIntoTheWorkspace) {
  const fs::path tmp = testserver::harness::make_temp_dir("norvane-paths-");
  const fs::path root = fs::canonical(tmp) / "ws";
  fs::create_directories(root / "art");
  fs::create_directory_symlink(root / "art", tmp / "shortcut");
  // An existing file through the link, and one that doesn't exist yet under it.
  EXPECT_EQ(resolve_cli_path("shortcut/hero.png", tmp, root).value_or("?"), "art/hero.png");
  EXPECT_EQ(resolve_cli_path("shortcut/new/deep.png", tmp, root).value_or("?"), "art/new/deep.png");
  fs::remove_all(tmp);
}

TEST(ProjectPaths, VerbatimPrefixesAndLexicalForm) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(strip_verbatim_prefix("/plain"), "/plain");
  EXPECT_EQ(normalise_path("/a/./b/../../c/"), fs::path("/c"));
  EXPECT_EQ(normalise_path("/../a"), fs::path("/a"));
}

}  // namespace
}  // namespace norvane::exec
