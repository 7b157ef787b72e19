#include "engine/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_testutil.h"
#include "platform/files.h"

namespace norvane::desktop::engine {
namespace {

namespace fs = std::filesystem;

using testing::cap_memory_to_little_more;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A stand-in program that prints what it is given.
void write_program(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(CliSearchDirs, Table) {
  struct Case {
    std::string system;
    std::map<std::string, std::string> env;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {"linux",
       {{"PATH", "/opt/a:/usr/bin:/home/u/.local/bin/::relative/bin:.:/opt/a/:/opt/b"}},
       {"/usr/local/bin", "/usr/bin", "/home/u/.local/bin", "/opt/a", "/opt/b"}},
      {"linux", {}, {"/usr/local/bin", "/usr/bin", "/home/u/.local/bin"}},
      {"macos", {{"PATH", "/usr/local/bin"}}, {"/usr/local/bin", "/opt/homebrew/bin", "/home/u/.local/bin"}},
      {"windows",
       {{"LOCALAPPDATA", "/l"}, {"ProgramFiles", "/pf"}, {"PATH", "/x;/l/Programs/Norvane/;;/y"}},
       {"/l/Programs/Norvane", "/pf/Norvane", "/home/u/.local/bin", "/x", "/y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cli_search_dirs(c.system, "/home/u", env_of(c.env)), c.expected) << c.system;
  // Without a home folder, nothing relative to wherever the program runs.
  EXPECT_EQ(cli_search_dirs("linux", "", env_of({{"PATH", "bin"}})),
            (std::vector<fs::path>{"/usr/local/bin", "/usr/bin"}));
  EXPECT_EQ(cli_install_dir("windows", "/home/u", env_of({})), fs::path("/home/u/.local/bin"));
  EXPECT_EQ(cli_install_dir("windows", "/home/u", env_of({{"LOCALAPPDATA", "/l"}})), fs::path("/l/Programs/Norvane"));
  EXPECT_EQ(cli_install_dir("linux", "/home/u", env_of({{"LOCALAPPDATA", "/l"}})), fs::path("/home/u/.local/bin"));
}

TEST(ParseVersionOutput, Table) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"norvane 0.5.1\n", "0.5.1"},
      {"\n   norvane    0.5.1   \r\nmore\n", "0.5.1"},
      {"Norvane 0.5.1\n", std::nullopt},
      {"norvane \n", std::nullopt},
      {"norvane v0.5.1", "v0.5.1"},
      {"other\nnorvane 1.0.0\nnorvane 2.0.0", "1.0.0"},
      // White space beyond ASCII: a no-break space before, an ideographic space after.
      {"\u00A0norvane 0.5.1\u3000\n", "0.5.1"},
      {"norvane \u00A0\nnorvane 0.5.1\n", "0.5.1"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_output(c.output), c.expected) << c.output;
}

TEST(LocateCli, CompatibilityAndShadowing) {
  TempDir dir;
  const fs::path install = dir / "home/.local/bin", path_dir = dir / "path", own_dir = dir / "app";
  std::map<fs::path, std::string> versions;
  const VersionProbe probe = [&](const fs::path& p) -> std::optional<std::string> {
    auto it = versions.find(p);
    return it == versions.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(locate_cli({install, path_dir}, install, std::nullopt, "0.5.1", probe),
            (CliStatus{std::nullopt, false, install.string(), std::nullopt}));

  write_program(own_dir / "norvane", "");
  fs::create_directories(install);
  fs::create_symlink(own_dir / "norvane", install / "norvane");  // the own copy itself: skipped
  EXPECT_EQ(locate_cli({install}, install, own_dir / "norvane", "0.5.1", probe).found, std::nullopt);
  fs::remove(install / "norvane");

  struct Case {
    std::string version;
    bool compatible;
  };
  for (const Case& c : {Case{"0.5.7", true}, Case{"0.6.0", false}, Case{"1.0.0", false}, Case{"v0.5.1", false}}) {
    write_program(path_dir / "norvane", "");
    versions[path_dir / "norvane"] = c.version;
    CliStatus s = locate_cli({install, path_dir}, install, own_dir / "norvane", "0.5.1", probe);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.found->version, c.version);
    EXPECT_EQ(s.compatible, c.compatible) << c.version;
    EXPECT_EQ(s.shadowed_by, c.compatible ? std::nullopt : std::optional((path_dir / "norvane").string()));
  }
  // An old program in the install folder is not shadowing: installing replaces it.
  write_program(install / "norvane", "");
  versions[install / "norvane"] = "0.4.9";
  CliStatus old = locate_cli({install, path_dir}, install / "", own_dir / "norvane", "0.5.1", probe);
  EXPECT_EQ(old.found->version, "0.4.9");
  EXPECT_FALSE(old.compatible);
  EXPECT_EQ(old.shadowed_by, std::nullopt);
}

// A PATH entry that goes up through a link names the folder above the link's target, not the one its
// text would give with ".." taken away: it is its own search folder, and the program in it is found.
TEST(LocateCli, AnEntryGoingUpThroughALinkIsItsOwnFolder) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directories(dir / "bin");
  fs::create_directory_symlink(dir / "real/sub", dir / "link");
  write_program(dir / "real/bin/norvane", "echo norvane 0.4.0");
  const fs::path up = dir / "link/../bin";
  const auto dirs = cli_search_dirs("linux", "/home/u", env_of({{"PATH", (dir / "bin").string() + ":" + up.string()}}));
  EXPECT_EQ(dirs, (std::vector<fs::path>{"/usr/local/bin", "/usr/bin", "/home/u/.local/bin", dir / "bin", up}));
  const VersionProbe probe = [](const fs::path&) { return std::optional<std::string>("0.4.0"); };
  CliStatus s = locate_cli({dir / "bin", up}, dir / "bin", std::nullopt, "0.5.1", probe);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.found->path, (up / "norvane").string());
  EXPECT_EQ(s.shadowed_by, (up / "norvane").string());
  // Separators, "." and a trailing separator still make no other folder.
  EXPECT_TRUE(same_dir("/opt//a/./b/", "/opt/a/b"));
  EXPECT_FALSE(same_dir("/opt/a/../b", "/opt/b"));
}

TEST(ProbeCliVersion, RunsByFullPathWithinItsLimit) {
  TempDir dir;
  write_program(dir / "norvane", "echo \"norvane 0.5.3\"; echo \"$1\" > \"$(dirname \"$0\")/args\"");
  EXPECT_EQ(probe_cli_version(dir / "norvane"), "0.5.3");
  EXPECT_EQ(read_file(dir / "args"), "--version\n");
  // A program that never ends is stopped at the limit.
  write_program(dir / "norvane", "exec sleep 1000");
  EXPECT_EQ(probe_cli_version(dir / "norvane", std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(probe_cli_version("relative/norvane"), std::nullopt);
}

// A program that prints its version and ends, leaving a helper in the background that keeps its output
// open (a wrapper script starting something): its version is read when it ends, not lost at the limit.
TEST(ProbeCliVersion, AHelperLeftHoldingTheOutputDoesNotHideTheVersion) {
  TempDir dir;
  write_program(dir / "norvane", "sleep 1000 &\necho $! > \"$(dirname \"$0\")/helper\"\necho \"norvane 0.5.3\"");
  const auto version = probe_cli_version(dir / "norvane");
  const pid_t helper = static_cast<pid_t>(std::stol(read_file(dir / "helper")));
  ::kill(helper, SIGKILL);
  EXPECT_EQ(version, "0.5.3");
}

// A program of that name that floods its output (another program that ignores the argument and streams
// on) is stopped once it has written far more than a version line, not read until memory runs out.
TEST(ProbeCliVersion, AProgramFloodingItsOutputIsStoppedWithinLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit below allows";
#endif
  TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* flood : {"exec yes", "exec yes >&2"}) {
    write_program(dir / "norvane", std::string("echo \"norvane 0.5.3\"\n") + flood);
    const auto probe_within_little_memory = [&] {
      cap_memory_to_little_more();
      const auto version = probe_cli_version(dir / "norvane", std::chrono::minutes(10));
      std::_Exit(version ? 1 : 0);
    };
    EXPECT_EXIT(probe_within_little_memory(), ::testing::ExitedWithCode(0), "") << flood;
  }
}

// A profile that is no regular file is refused, not read: a named pipe would keep the install waiting
// for a writer that never comes. What is there is left as it was.
TEST(EnsureOnPath, AProfileThatIsNoRegularFileIsRefused) {
  const EnvReader env = env_of({{"PATH", "/usr/bin:/bin"}});
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  for (const Case& c : {
           Case{"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
           Case{"folder", [](const fs::path& p) { fs::create_directory(p); }},
           Case{"pipe behind a link",
                [](const fs::path& p) {
                  ASSERT_EQ(::mkfifo((p.parent_path() / "dotfiles-profile").c_str(), 0644), 0);
                  fs::create_symlink("dotfiles-profile", p);
                }},
       }) {
    TempDir home;
    const fs::path profile = home / ".profile";
    c.make(profile);
    const fs::path target = fs::canonical(profile);
    const fs::file_type before = fs::status(target).type();
    auto result = ensure_on_path(home / ".local/bin", profile, env);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "Updating PATH failed: " + target.string() + " isn't a regular file.") << c.name;
    EXPECT_EQ(fs::status(target).type(), before) << c.name;
  }
}

// A PATH entry that reaches the install folder through ".." already holds it: the profile is left alone.
TEST(EnsureOnPath, AnEntryReachingTheFolderThroughDotDotHoldsIt) {
  TempDir home;
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".local/share");
  write_file(home / ".profile", "# mine\n");
  const EnvReader env = env_of({{"PATH", "/usr/bin:" + (home / ".local/share/../bin").string()}});
  auto result = ensure_on_path(home / ".local/bin", home / ".profile", env);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(home / ".profile"), "# mine\n");
}

// The profile is replaced whole, and the new file keeps the old one's permission bits whatever the
// program's umask: a group-readable profile stays so, a read-only one stays read-only.
TEST(EnsureOnPath, TheProfileKeepsItsPermissionBits) {
  const EnvReader env = env_of({{"PATH", "/usr/bin:/bin"}});
  for (const mode_t mode : {mode_t{0664}, mode_t{0644}, mode_t{0444}}) {
    TempDir home;
    write_file(home / ".profile", "# mine\n");
    ASSERT_EQ(::chmod((home / ".profile").c_str(), mode), 0);
    const mode_t old_mask = ::umask(077);
    auto result = ensure_on_path(home / ".local/bin", home / ".profile", env);
    ::umask(old_mask);
    ASSERT_TRUE(result) << std::oct << mode << ": " << result.error();
    EXPECT_EQ(read_file(home / ".profile"), "# mine\n" + std::string(kProfileBlock)) << std::oct << mode;
    struct stat st {};
    ASSERT_EQ(::stat((home / ".profile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

// The program is copied under a staging name beside its place first. Whatever already stands at that
// name is not the copy: a link there (to the user's shell set-up, say) or a second name of another file
// must not be written through.
TEST(InstallCliCopy, WhatStandsAtTheStagingNameIsNotWrittenThrough) {
  TempDir dir;
  const fs::path own = dir / "app/norvane", bin = dir / "home/.local/bin";
  write_program(own, "echo norvane 0.5.1");
  write_file(dir / "home/.bashrc", "# the user's shell set-up\n");
  write_file(dir / "home/notes.txt", "the user's notes");
  const fs::path staging = bin / (".norvane.norvane-" + std::to_string(::getpid()));
  struct Case {
    std::string name;
    fs::path other;
    std::function<void()> make;
  };
  for (const Case& c : {
           Case{"link", dir / "home/.bashrc", [&] { fs::create_symlink(dir / "home/.bashrc", staging); }},
           Case{"hard link", dir / "home/notes.txt", [&] { fs::create_hard_link(dir / "home/notes.txt", staging); }},
       }) {
    const std::string before = read_file(c.other);
    fs::create_directories(bin);
    c.make();
    auto installed = install_cli_copy(own, bin);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error().message();
    EXPECT_EQ(read_file(c.other), before) << c.name;
    EXPECT_FALSE(fs::is_symlink(bin / "norvane")) << c.name;
    EXPECT_EQ(read_file(bin / "norvane"), read_file(own)) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << c.name;
    fs::remove_all(bin);
  }
}

// The page may start a second install while the first is still copying (a second click): both copy
// under the same staging name, as they run in one process. Each must still install a whole program and
// say so, rather than one renaming or removing the other's half-written copy.
TEST(InstallCliCopy, InstallsRunningTogetherEachInstallTheWholeProgram) {
  TempDir dir;
  const fs::path own = dir / "app/norvane", bin = dir / "home/.local/bin";
  // Large enough that one copy is still being written while another starts.
  write_program(own, "echo norvane 0.5.1\n#" + std::string(std::size_t{8} << 20, 'x'));
  const std::string program = read_file(own);
  constexpr int kInstalls = 6;
  std::vector<std::optional<std::string>> failures(kInstalls);
  std::vector<std::thread> installs;
  for (int i = 0; i < kInstalls; ++i)
    installs.emplace_back([&, i] {
      if (auto installed = install_cli_copy(own, bin); !installed) failures[i] = installed.error().message();
    });
  for (std::thread& t : installs) t.join();
  for (int i = 0; i < kInstalls; ++i) EXPECT_FALSE(failures[i]) << "install " << i << ": " << *failures[i];
  EXPECT_TRUE(read_file(bin / "norvane") == program);
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / (".norvane.norvane-" + std::to_string(::getpid())))));
}

// The installed program's name is made durable: its folder is flushed once the rename is made.
TEST(InstallCliCopy, TheRenameIsFlushedToDisk) {
  TempDir dir;
  const fs::path own = dir / "app/norvane", bin = dir / "home/.local/bin";
  write_program(own, "echo norvane 0.5.1");
  std::vector<fs::path> synced;
  platform::set_folder_sync_observer([&](const fs::path& folder) { synced.push_back(folder); });
  auto installed = install_cli_copy(own, bin);
  platform::set_folder_sync_observer({});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(synced, std::vector<fs::path>{bin});
}

// The commands with HOME in a temporary folder: the real command-line program is this program's copy.
class CliCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed folders come first in the search; a program installed there would be found instead.
    for (const char* fixed : {"/usr/local/bin/norvane", "/usr/bin/norvane"})
      if (fs::exists(fixed)) GTEST_SKIP() << fixed << " is installed on this machine";
    fs::create_directories(home / "");
    fs::create_directories(app / "");
    fs::create_symlink(NORVANE_BIN, app / "norvane");
    context.program_dir = app;
    context.env = env_of({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
  }
  TempDir dir;
  fs::path home = dir / "home", app = dir / "app";
  CliContext context;
};

TEST_F(CliCommands, InstallFindsACompatibleCopyAndWritesOnePathBlock) {
  CliStatus before = cli_status(context);
  EXPECT_EQ(before.install_dir, (home / ".local/bin").string());
  if (before.found) {
    EXPECT_NE(before.found->path, (home / ".local/bin/norvane").string());
  }

  write_file(home / ".profile", "# my profile\nexport EDITOR=vi");
  auto installed = cli_install(context);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(installed->found);
  EXPECT_EQ(installed->found->path, (home / ".local/bin/norvane").string());
  EXPECT_EQ(installed->found->version, "0.5.1");
  EXPECT_TRUE(installed->compatible);
  EXPECT_EQ(installed->shadowed_by, std::nullopt);
  EXPECT_FALSE(fs::is_symlink(home / ".local/bin/norvane"));

  ASSERT_TRUE(cli_install(context));
  const std::string profile = read_file(home / ".profile");
  EXPECT_EQ(profile, "# my profile\nexport EDITOR=vi\n" + std::string(kProfileBlock));

  // Already on PATH: the profile is left alone.
  fs::remove(home / ".profile");
  context.env = env_of({{"HOME", home.string()}, {"PATH", "/usr/bin:" + (home / ".local/bin/").string()}});
  ASSERT_TRUE(cli_install(context));
  EXPECT_FALSE(fs::exists(home / ".profile"));
  for (const auto& entry : fs::directory_iterator(home / ".local/bin"))
    EXPECT_EQ(entry.path().filename(), "norvane");  // no staging file left
}

// A home folder reached through a link (HOME=/home/u with /home/u a link to /data/u): the profile is
// written in the folder the link names.
TEST_F(CliCommands, AHomeFolderThatIsALinkGetsItsPathBlock) {
  const fs::path linked = dir / "linked-home";
  fs::create_directory_symlink(home, linked);
  write_file(home / ".profile", "# mine\n");
  context.env = env_of({{"HOME", linked.string()}, {"PATH", "/usr/bin:/bin"}});
  auto installed = cli_install(context);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(home / ".profile"), "# mine\n" + std::string(kProfileBlock));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::is_regular_file(home / ".local/bin/norvane"));
}

TEST_F(CliCommands, WithoutItsOwnCopyInstallFails) {
  context.program_dir = dir / "empty";
  EXPECT_EQ(cli_install(context).error(), "This build of Norvane doesn't carry the CLI.");
}

TEST_F(CliCommands, EntryPointsAnswerTheRecord) {
  ::setenv("HOME", home.c_str(), 1);
  AppResources resources{std::nullopt, app};
  auto status = engine_cli_status(resources);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->find("installDir"));
  EXPECT_EQ(*status->find("installDir")->if_string(), (home / ".local/bin").string());
  auto installed = engine_cli_install(resources);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed->find("compatible")->if_bool(), true);
}

}  // namespace
}  // namespace norvane::desktop::engine
