#include "engine/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_testutil.h"
#include "engine/payload.h"

namespace norvane::desktop::engine {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Kind = FileState::Kind;
using apply::classify;

PlanFileEntry entry(std::string path, std::optional<Kind> kind, bool tracked, bool ignored = false) {
  PlanFileEntry e{std::move(path), std::nullopt, tracked, ignored};
  if (kind) {
    e.state = FileState{};
    e.state->kind = *kind;
    e.state->holder = "@bo";
    e.state->device_name = "Laptop";
  }
  return e;
}

struct Lists {
  std::vector<std::string> checkout, delete_, revert, add, remove_local, blockers;
};

Lists lists_of(const InstallPlan& p) {
  return {p.checkout, p.delete_, p.revert, p.add, p.remove_local, p.blockers};
}

TEST(Classify, EveryRowOfTheTable) {
  struct Case {
    std::optional<Kind> kind;
    bool tracked;
    bool in_payload;
    std::string expect;  // "checkout", "delete", "add", "removeLocal", "revert+removeLocal", "", "P", "H", "D"
  };
  const Case cases[] = {
      {std::nullopt, true, true, "checkout"},
      {std::nullopt, true, false, "delete"},
      {Kind::Modified, true, true, "checkout"},
      {Kind::Modified, true, false, "delete"},
      {Kind::CheckedOutByMe, true, true, ""},
      {Kind::CheckedOutByMe, true, false, "delete"},
      {Kind::MarkedForDelete, true, true, "P"},
      {Kind::MarkedForDelete, true, false, ""},
      {Kind::LockedByOther, true, true, "H"},
      {Kind::LockedByOther, true, false, "H"},
      {Kind::LockedByMeElsewhere, true, true, "D"},
      {Kind::LockedByMeElsewhere, true, false, "D"},
      {Kind::Outdated, true, true, "P"},
      {Kind::MarkedForAdd, true, false, "P"},
      {Kind::NotAdded, true, true, "P"},
      {Kind::NamingIssue, true, false, "P"},
      {Kind::MovedHere, true, true, "P"},
      {Kind::MovedAway, true, false, "P"},
      {std::nullopt, false, true, "add"},
      {std::nullopt, false, false, "removeLocal"},
      {Kind::NotAdded, false, true, "add"},
      {Kind::NotAdded, false, false, "removeLocal"},
      {Kind::MarkedForAdd, false, true, ""},
      {Kind::MarkedForAdd, false, false, "revert+removeLocal"},
      {Kind::LockedByOther, false, true, "P"},
      {Kind::LockedByMeElsewhere, false, false, "P"},
      {Kind::Modified, false, true, "P"},
      {Kind::CheckedOutByMe, false, false, "P"},
  };
  const std::string path = "Game/Plugins/N/a.txt";
  for (const Case& c : cases) {
    const std::set<std::string> payload = c.in_payload ? std::set<std::string>{"a.txt"} : std::set<std::string>{};
    InstallPlan plan =
        classify("Game/Plugins/N", {entry(path, c.kind, c.tracked)}, payload, [](std::string_view) { return false; });
    const std::string label = std::string(c.kind ? state_name(*c.kind) : "none") +
                              (c.tracked ? " tracked" : " untracked") + (c.in_payload ? " in payload" : "");
    Lists expected;
    if (c.expect == "checkout") expected.checkout = {path};
    if (c.expect == "delete") expected.delete_ = {path};
    if (c.expect == "add") expected.add = {path};
    if (c.expect == "removeLocal") expected.remove_local = {path};
    if (c.expect == "revert+removeLocal") expected.revert = expected.remove_local = {path};
    if (c.expect == "P")
      expected.blockers = {path + " has a pending change (" + std::string(state_name(*c.kind)) +
                           "); submit or revert it first."};
    if (c.expect == "H") expected.blockers = {path + " is checked out by @bo."};
    if (c.expect == "D") expected.blockers = {path + " is checked out by you on Laptop."};
    const Lists got = lists_of(plan);
    EXPECT_EQ(got.checkout, expected.checkout) << label;
    EXPECT_EQ(got.delete_, expected.delete_) << label;
    EXPECT_EQ(got.revert, expected.revert) << label;
    EXPECT_EQ(got.add, expected.add) << label;
    EXPECT_EQ(got.remove_local, expected.remove_local) << label;
    EXPECT_EQ(got.blockers, expected.blockers) << label;
    EXPECT_EQ(plan.write.empty(), !c.in_payload || !expected.blockers.empty()) << label;
  }
}

TEST(Classify, IgnoreRulesAndTheIgnoredOnlyFlag) {
  const auto all = [](std::string_view) { return true; };
  const auto none = [](std::string_view) { return false; };
  // Everything under an ignored folder: copied only.
  InstallPlan ignored =
      classify("T", {entry("T/old.txt", Kind::CheckedOutByMe, true, true), entry("T/a", std::nullopt, true, true)},
               {"a", "b"}, all);
  EXPECT_TRUE(ignored.ignored_only);
  EXPECT_EQ(ignored.remove_local, (std::vector<std::string>{"T/old.txt"}));  // tracked and ignored: no delete
  EXPECT_TRUE(ignored.add.empty());
  EXPECT_EQ(ignored.write, (std::vector<std::string>{"a", "b"}));
  // An empty removal is not "ignored only".
  EXPECT_FALSE(classify("T", {}, {}, all).ignored_only);
  // New payload files are added in byte order; entries outside the target are passed over.
  InstallPlan fresh = classify("T", {entry("Tother/x", std::nullopt, true)}, {"b", "B", "a/c"}, none);
  EXPECT_EQ(fresh.add, (std::vector<std::string>{"T/B", "T/a/c", "T/b"}));
  EXPECT_TRUE(fresh.delete_.empty());
  EXPECT_FALSE(fresh.ignored_only);
  // Blockers clear every list.
  InstallPlan blocked = classify(
      "T",
      {entry("T/a", std::nullopt, true), entry("T/b", Kind::LockedByOther, true), entry("T/c", Kind::Outdated, true)},
      {"a"}, none);
  EXPECT_EQ(
      blocked,
      (InstallPlan{{},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {"T/b is checked out by @bo.", "T/c has a pending change (outdated); submit or revert it first."},
                   false}));
}

// A folder below the target holding a descriptor other than ours belongs to that other plug-in: its
// files are left out of the plan, and the payload may not be written into it. A descriptor the
// payload carries itself marks no such folder.
TEST(Classify, AnotherPluginsFolderIsLeftOut) {
  const auto none = [](std::string_view) { return false; };
  InstallPlan removal = classify(
      "P",
      {entry("P/NorvaneIntegration.uplugin", std::nullopt, true), entry("P/Other/Other.uplugin", std::nullopt, true),
       entry("P/Other/New.txt", Kind::MarkedForAdd, false), entry("P/Other/Stray.txt", std::nullopt, false, true)},
      {}, none);
  EXPECT_EQ(removal, (InstallPlan{{}, {"P/NorvaneIntegration.uplugin"}, {}, {}, {}, {}, {}, false}));

  // Only our own file is on the ignore list: what was left out does not count against the flag.
  InstallPlan ignored = classify("P",
                                 {entry("P/NorvaneIntegration.uplugin", std::nullopt, true, true),
                                  entry("P/Other/Other.uplugin", std::nullopt, true)},
                                 {}, none);
  EXPECT_EQ(ignored, (InstallPlan{{}, {}, {}, {}, {}, {"P/NorvaneIntegration.uplugin"}, {}, true}));

  InstallPlan own =
      classify("P", {entry("P/Deps/Dep/Dep.uplugin", std::nullopt, true), entry("P/Deps/Dep/x", std::nullopt, true)},
               {"Deps/Dep/Dep.uplugin", "Deps/Dep/x", "NorvaneIntegration.uplugin"}, none);
  EXPECT_EQ(own.checkout, (std::vector<std::string>{"P/Deps/Dep/Dep.uplugin", "P/Deps/Dep/x"}));
  EXPECT_EQ(own.add, (std::vector<std::string>{"P/NorvaneIntegration.uplugin"}));
  EXPECT_TRUE(own.blockers.empty());

  InstallPlan into_theirs = classify("P", {entry("P/Binaries/Thing.uplugin", std::nullopt, true)},
                                     {"Binaries/x.so", "NorvaneIntegration.uplugin"}, none);
  EXPECT_EQ(into_theirs,
            (InstallPlan{{},
                         {},
                         {},
                         {},
                         {},
                         {},
                         {"P/Binaries/x.so would be written into another plugin's folder P/Binaries; install into "
                          "a folder of its own."},
                         false}));
}

// Our Unity package put straight into a project's Packages folder makes Packages the package's folder.
// The packages embedded below it are each a folder holding its own package.json: a removal or an
// update there leaves their files alone. In an Unreal plug-in a package.json is only a file.
TEST(Classify, AnotherUnityPackageFolderIsLeftOut) {
  const auto none = [](std::string_view) { return false; };
  const std::vector<PlanFileEntry> packages = {
      entry("Packages/Editor/Norvane.cs", std::nullopt, true),
      entry("Packages/com.other.tool/Runtime/Tool.cs", Kind::CheckedOutByMe, true),
      entry("Packages/com.other.tool/Stray.txt", std::nullopt, false, true),
      entry("Packages/com.other.tool/package.json", std::nullopt, true),
      entry("Packages/package.json", std::nullopt, true)};
  struct Case {
    std::set<std::string> payload;
    Lists expect;
  };
  const Case cases[] = {
      {{}, {{}, {"Packages/Editor/Norvane.cs", "Packages/package.json"}, {}, {}, {}, {}}},
      {{"Editor/Norvane.cs", "package.json"},
       {{"Packages/Editor/Norvane.cs", "Packages/package.json"}, {}, {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    const InstallPlan plan = classify("Packages", packages, c.payload, none);
    const Lists got = lists_of(plan);
    EXPECT_EQ(got.checkout, c.expect.checkout);
    EXPECT_EQ(got.delete_, c.expect.delete_);
    EXPECT_EQ(got.remove_local, c.expect.remove_local);
    EXPECT_EQ(got.blockers, c.expect.blockers);
  }

  InstallPlan unreal = classify(
      "P",
      {entry("P/NorvaneIntegration.uplugin", std::nullopt, true), entry("P/Resources/Web/index.js", std::nullopt, true),
       entry("P/Resources/Web/package.json", std::nullopt, true)},
      {}, none);
  EXPECT_EQ(unreal.delete_, (std::vector<std::string>{"P/NorvaneIntegration.uplugin", "P/Resources/Web/index.js",
                                                      "P/Resources/Web/package.json"}));
}

TEST(ReadFileState, NamesAndDetails) {
  auto detail = json::parse_value(
      R"({"holder":"@bo","holderDisplayName":"Bo","deviceName":"PC","headRevision":7,"withChanges":true,"modified":true,"reason":"bad"})");
  ASSERT_TRUE(detail);
  EXPECT_EQ(apply::read_file_state("upToDate", &*detail), std::nullopt);
  EXPECT_EQ(apply::read_file_state("unknown", nullptr), std::nullopt);
  EXPECT_EQ(apply::read_file_state("lockedByOther", &*detail)->holder, "@bo");
  EXPECT_EQ(apply::read_file_state("lockedByOther", &*detail)->holder_display_name, "Bo");
  EXPECT_EQ(apply::read_file_state("lockedByOther", nullptr)->holder, "");
  EXPECT_EQ(apply::read_file_state("outdated", &*detail)->head_revision, 7u);
  EXPECT_EQ(apply::read_file_state("lockedByMeElsewhere", &*detail)->device_name, "PC");
  for (const char* name : {"ignored", "", "namingIssue", "UpToDate", "weird"})
    EXPECT_EQ(apply::read_file_state(name, &*detail)->kind, Kind::NamingIssue) << name;
  EXPECT_EQ(apply::read_file_state("movedAway", nullptr)->kind, Kind::MovedAway);
}

TEST(WorkspaceRelative, Table) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws / "Game/Plugins");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", ws / "Game/out-link");
  fs::create_directory_symlink(ws / "Game", dir / "ws-link");
  const std::string ws_text = ws.string();
  const auto not_inside = [&](const fs::path& t) {
    return t.string() + " is not inside the workspace " + ws_text + ".";
  };
  struct Case {
    fs::path target;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {ws / "Game/Plugins/NorvaneIntegration", "Game/Plugins/NorvaneIntegration"},
      {ws / "Game/Plugins/New/Deeper", "Game/Plugins/New/Deeper"},
      {ws / "Game/Plugins/New/", "Game/Plugins/New"},
      {ws / "Game/Plugins/", "Game/Plugins"},
      {dir / "ws-link/Plugins/N", "Game/Plugins/N"},
      {ws / "Game/Plugins", "Game/Plugins"},
      {ws, std::unexpected(not_inside(ws))},
      {ws / "Game/..", std::unexpected(not_inside(ws / "Game/.."))},
      {ws / "Game/missing/../../..", std::unexpected(not_inside(ws / "Game/missing/../../.."))},
      {ws / "Game/out-link/N", std::unexpected(not_inside(ws / "Game/out-link/N"))},
      {dir / "outside/N", std::unexpected(not_inside(dir / "outside/N"))},
      {"relative/N", std::unexpected(not_inside("relative/N"))},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace_relative(ws, c.target), c.expected) << c.target;
  EXPECT_EQ(workspace_relative(dir / "nope", ws / "Game").error().rfind((dir / "nope").string() + ": ", 0), 0u);
}

// A folder on the way whose name is not text (reached here through a link) cannot be written down as
// text without naming another folder: the plug-in would be written into a new folder beside it, and a
// removal would find nothing to remove and report success.
TEST(WorkspaceRelative, AFolderWhoseNameIsNotTextIsNotRenamed) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  const std::string odd = std::string("Odd") + '\xff';
  write_file(ws / odd / "Plugins/N/NorvaneIntegration.uplugin", "{}");
  fs::create_directories(ws / "Game");
  fs::create_directory_symlink(ws / odd / "Plugins", ws / "Game/Plugins");
  for (const fs::path& target : {ws / "Game/Plugins/N", ws / "Game/Plugins/New"}) {
    auto relative = workspace_relative(ws, target);
    ASSERT_FALSE(relative) << *relative;
    EXPECT_EQ(relative.error(), target.string() + " is not inside the workspace " + ws.string() + ".");
  }
}

TEST(FileWork, CopyStaysInsideAndFollowsNoLink) {
  TempDir dir;
  const fs::path ws = dir / "ws", package = dir / "pkg";
  write_file(package / "a.txt", "new a");
  write_file(package / "sub/b.txt", "new b");
  write_file(ws / "T/a.txt", "old a");
  fs::permissions(ws / "T/a.txt", fs::perms::owner_read);  // read-only: replaced, left writable
  ASSERT_TRUE(copy_files(package, ws, "T", {"a.txt", "sub/b.txt"}));
  EXPECT_EQ(read_file(ws / "T/a.txt"), "new a");
  EXPECT_EQ(read_file(ws / "T/sub/b.txt"), "new b");
  EXPECT_NE(fs::status(ws / "T/a.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  // A link below the target pointing out of it: refused, nothing written outside.
  fs::create_directories(dir / "outside");
  fs::remove_all(ws / "T/sub");
  fs::create_directory_symlink(dir / "outside", ws / "T/sub");
  auto linked = copy_files(package, ws, "T", {"sub/b.txt"});
  ASSERT_FALSE(linked);
  EXPECT_FALSE(fs::exists(dir / "outside/b.txt"));
  // Paths that climb out are refused before anything is opened.
  write_file(dir / "victim.txt", "keep");
  EXPECT_FALSE(copy_files(package, ws, "T", {"../../victim.txt"}));
  EXPECT_FALSE(copy_files(package, ws, "T/..", {"a.txt"}));
  EXPECT_EQ(read_file(dir / "victim.txt"), "keep");
  for (const auto& e : fs::recursive_directory_iterator(ws))
    EXPECT_EQ(e.path().filename().string().find(".norvane-"), std::string::npos) << e.path();
}

// The program's payload may reach a package folder through a link (a packaged build linking to a shared
// copy): the plan lists its files through the link, so the copy must read them through it too.
TEST(FileWork, APackageFolderReachedThroughALinkIsCopied) {
  TempDir dir;
  write_file(dir / "shared/NorvaneIntegration.uplugin", "descriptor");
  write_file(dir / "shared/Binaries/module.so", "module");
  fs::create_directories(dir / "Plugins/Unreal");
  fs::create_directory_symlink(dir / "shared", dir / "Plugins/Unreal/5.4");
  fs::create_directories(dir / "ws");
  std::vector<std::string> listed;
  list_files_under(dir / "Plugins/Unreal/5.4", "", listed);
  ASSERT_EQ(listed.size(), 2u);
  auto copied = copy_files(dir / "Plugins/Unreal/5.4", dir / "ws", "T", listed);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read_file(dir / "ws/T/NorvaneIntegration.uplugin"), "descriptor");
  EXPECT_EQ(read_file(dir / "ws/T/Binaries/module.so"), "module");
}

// Each payload file is written beside its destination under a temporary name first. Whatever already
// stands at that name is not the copy: a second name of another file (a hard link) or a link to one
// must not be written through, or that other file is rewritten with the plug-in's bytes.
TEST(FileWork, WhatStandsAtTheTemporaryNameIsNotWrittenThrough) {
  TempDir dir;
  const fs::path ws = dir / "ws", package = dir / "pkg";
  write_file(package / "a.txt", "new a");
  write_file(package / "b.txt", "new b");
  write_file(ws / "notes.txt", "the user's notes");
  write_file(dir / "outside.txt", "outside the workspace");
  const std::string suffix = ".norvane-" + std::to_string(::getpid());
  fs::create_directories(ws / "T");
  fs::create_hard_link(ws / "notes.txt", ws / "T" / (".a.txt" + suffix));
  fs::create_symlink(dir / "outside.txt", ws / "T" / (".b.txt" + suffix));
  auto copied = copy_files(package, ws, "T", {"a.txt", "b.txt"});
  EXPECT_TRUE(copied) << copied.error();
  EXPECT_EQ(read_file(ws / "notes.txt"), "the user's notes");
  EXPECT_EQ(read_file(dir / "outside.txt"), "outside the workspace");
  EXPECT_EQ(read_file(ws / "T/a.txt"), "new a");
  EXPECT_EQ(read_file(ws / "T/b.txt"), "new b");
  EXPECT_EQ(fs::hard_link_count(ws / "T/a.txt"), 1u);
  EXPECT_FALSE(fs::is_symlink(ws / "T/b.txt"));
}

// Two installs into the same folder at once, carried out by one desktop program: the second reaches
// its first rename while the first still waits at its own. Each must write its whole payload through
// a temporary copy of its own; the later one's files are what stays, and neither reports a failure
// nor leaves one install's files beside the other's.
TEST(FileWork, TwoCopiesAtOnceInOneProgramEachWriteTheirWholePayload) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  for (const char* side : {"first", "second"}) {
    write_file(dir / side / "a.txt", std::string(side) + " a");
    write_file(dir / side / "Binaries/b.so", std::string(side) + " b");
  }
  fs::create_directories(ws / "T");

  std::mutex lock;
  std::condition_variable changed;
  bool first_waits = false, second_waits = false, first_done = false;
  std::thread::id first_thread;
  bool first_paused = false, second_paused = false;
  const auto wait_for = [&](std::unique_lock<std::mutex>& held, const bool& flag) {
    return changed.wait_for(held, std::chrono::seconds(30), [&] { return flag; });
  };
  set_before_rename_for_testing([&](const std::string&) {
    std::unique_lock held(lock);
    if (std::this_thread::get_id() == first_thread) {
      if (first_paused) return;
      first_paused = first_waits = true;
      changed.notify_all();
      wait_for(held, second_waits);  // the second copy has written its own temporary file
    } else {
      if (second_paused) return;
      second_paused = second_waits = true;
      changed.notify_all();
      wait_for(held, first_done);
    }
  });
  std::expected<void, std::string> first, second;
  std::thread first_run([&] {
    {
      std::lock_guard held(lock);
      first_thread = std::this_thread::get_id();
    }
    first = copy_files(dir / "first", ws, "T", {"Binaries/b.so", "a.txt"});
    std::lock_guard held(lock);
    first_done = true;
    changed.notify_all();
  });
  {
    std::unique_lock held(lock);
    ASSERT_TRUE(wait_for(held, first_waits));
  }
  std::thread second_run([&] { second = copy_files(dir / "second", ws, "T", {"Binaries/b.so", "a.txt"}); });
  first_run.join();
  second_run.join();
  set_before_rename_for_testing({});

  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(ws / "T/a.txt"), "second a");
  EXPECT_EQ(read_file(ws / "T/Binaries/b.so"), "second b");
  for (const auto& e : fs::recursive_directory_iterator(ws))
    EXPECT_EQ(e.path().filename().string().find(".norvane-"), std::string::npos) << e.path();
}

// An update whose copy fails part-way leaves the old descriptor, so the folder still shows the old
// release and the status asks for the update again; the descriptor is written once the rest is.
TEST(FileWork, AFailedCopyLeavesTheOldDescriptor) {
  const struct Case {
    std::string descriptor, old_text;
  } cases[] = {{"NorvaneIntegration.uplugin", R"({"Version":3})"}, {"package.json", R"({"version":"3.0.0"})"}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path ws = dir / "ws", package = dir / "pkg";
    write_file(package / c.descriptor, "release 4");
    write_file(package / "Binaries/module.so", "module 4");
    write_file(package / "Resources/Icon128.png", "icon 4");
    write_file(package / "zz/late.txt", "late 4");
    write_file(ws / "T" / c.descriptor, c.old_text);
    write_file(ws / "T/zz", "a file where the payload has a folder");
    std::vector<std::string> listed;
    list_files_under(package, "", listed);
    std::sort(listed.begin(), listed.end());
    EXPECT_FALSE(copy_files(package, ws, "T", listed)) << c.descriptor;
    EXPECT_EQ(read_file(ws / "T" / c.descriptor), c.old_text);
    // With nothing in the way, every file is written, the descriptor too.
    fs::remove(ws / "T/zz");
    auto copied = copy_files(package, ws, "T", listed);
    ASSERT_TRUE(copied) << copied.error();
    for (const std::string& path : listed) EXPECT_EQ(read_file(ws / "T" / path), read_file(package / path)) << path;
  }
}

TEST(FileWork, RemoveAndPrune) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  write_file(ws / "T/a.txt", "a");
  write_file(ws / "T/deep/b.txt", "b");
  write_file(dir / "outside/c.txt", "c");
  fs::create_directory_symlink(dir / "outside", ws / "T/link");
  fs::permissions(ws / "T/a.txt", fs::perms::owner_read);
  // A link on the way is never followed; a missing file is skipped; climbing out is refused.
  EXPECT_FALSE(remove_files(ws, {"T/link/c.txt"}));
  EXPECT_TRUE(fs::exists(dir / "outside/c.txt"));
  EXPECT_FALSE(remove_files(ws, {"T/../../outside/c.txt"}));
  ASSERT_TRUE(remove_files(ws, {"T/a.txt", "T/gone.txt", "T/deep/b.txt", "T/link"}));
  EXPECT_FALSE(fs::exists(ws / "T/a.txt"));
  EXPECT_TRUE(fs::exists(dir / "outside/c.txt"));
  prune_empty_folders(ws, "T");
  EXPECT_FALSE(fs::exists(ws / "T"));
  EXPECT_TRUE(fs::exists(ws));
}

// Answers requests from a script, recording them.
class ScriptedService : public ServiceRequester {
 public:
  std::expected<json::Value, std::string> request(json::Value op) override {
    sent.push_back(json::to_json(op));
    if (replies.empty()) return std::unexpected("no reply scripted");
    auto reply = std::move(replies.front());
    replies.pop_front();
    if (!reply) return std::unexpected(reply.error());
    auto value = json::parse_value(*reply);
    return value ? std::expected<json::Value, std::string>(*value) : std::unexpected("bad script");
  }
  std::deque<std::expected<std::string, std::string>> replies;
  std::vector<std::string> sent;
};

TEST(RunCommand, EnvelopeRules) {
  ScriptedService service;
  service.replies = {R"({"id":1,"ok":true,"data":{"code":0,"ok":true,"data":{"text":"x"},"error":null}})",
                     R"({"id":2,"ok":true,"data":{"code":1,"ok":false,"data":null,"error":"No such file."}})",
                     R"({"id":3,"ok":false,"error":"the daemon failed"})",
                     std::unexpected("the Norvane daemon closed the connection")};
  EXPECT_EQ(json::to_json(*apply::run_command(service, "/ws", {"print", "//ignore.txt"})), R"({"text":"x"})");
  EXPECT_EQ(service.sent[0], R"({"argv":["print","//ignore.txt"],"cwd":"/ws","env":{},"op":"command"})");
  EXPECT_EQ(apply::run_command(service, "/ws", {"print"}).error(), "No such file.");
  EXPECT_EQ(apply::run_command(service, "/ws", {"print"}).error(), "the command failed");
  EXPECT_EQ(apply::run_command(service, "/ws", {"print"}).error(), "the Norvane daemon closed the connection");
  EXPECT_TRUE(apply::run_on_paths(service, "/ws", "add", {}));  // nothing sent
  EXPECT_EQ(service.sent.size(), 4u);
}

TEST(RunOnPaths, ACheckOutWithConflictsFails) {
  ScriptedService service;
  service.replies = {
      R"({"id":1,"ok":true,"data":{"code":0,"ok":true,"error":null,"data":{"paths":["T/a"],"conflicts":[{"path":"T/b","username":"@bo","deviceName":"PC"}],"missing":["T/c"],"outdated":["T/d"]}}})",
      R"({"id":2,"ok":true,"data":{"code":0,"ok":true,"error":null,"data":{"paths":["T/a","T/b"],"conflicts":[],"missing":[]}}})"};
  auto failed = apply::run_on_paths(service, "/ws", "checkout", {"T/a", "T/b", "T/c", "T/d"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "checkout failed: T/b is checked out by @bo.\nT/c isn't on the server.\nT/d has a newer revision on the "
            "server; get it first.");
  EXPECT_EQ(service.sent[0],
            R"({"argv":["checkout","//T/a","//T/b","//T/c","//T/d"],"cwd":"/ws","env":{},"op":"command"})");
  EXPECT_TRUE(apply::run_on_paths(service, "/ws", "checkout", {"T/a", "T/b"}));
}

TEST(BuildPlan, AFailedOrIncompleteTreeFailsThePlan) {
  TempDir dir;
  write_file(dir / "ws/T/tracked.txt", "on disk, tracked on the server");
  const std::string refresh = R"({"id":1,"ok":true,"data":{}})";
  struct Case {
    std::string tree;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":2,"ok":false,"error":"the workspace can't be opened"})", "the workspace can't be opened"},
      {R"({"id":2,"ok":true,"data":{}})", "The service's list of the workspace's files came back without its files."},
      {R"({"id":2,"ok":true,"data":{"files":{}}})",
       "The service's list of the workspace's files came back without its files."},
      {R"({"id":2,"ok":true,"data":{"files":[{"path":"T/../../etc/passwd","state":"upToDate","revision":1}]}})",
       "The service listed T/../../etc/passwd, which isn't a plain path inside T."},
  };
  for (const Case& c : cases) {
    ScriptedService service;
    service.replies = {refresh, c.tree};
    auto plan = apply::build_plan(service, dir / "ws", "T", std::nullopt);
    ASSERT_FALSE(plan) << c.tree;
    EXPECT_EQ(plan.error(), c.error);
    // A failed tree stops before the rules are asked for; a bad path is found after.
    EXPECT_EQ(service.sent.size(), c.error.starts_with("The service listed") ? 3u : 2u);
  }
  ScriptedService unreachable;
  unreachable.replies = {std::unexpected("Norvane's background service isn't running.")};
  EXPECT_EQ(apply::build_plan(unreachable, dir / "ws", "T", std::nullopt).error(),
            "Norvane's background service isn't running.");
}

TEST(BuildPlan, TreeRulesAndDiskMakeThePlan) {
  TempDir dir;
  const fs::path ws = dir / "ws", package = dir / "pkg";
  write_file(ws / "T/kept.txt", "1");
  write_file(ws / "T/old.txt", "2");
  write_file(ws / "T/stray.log", "3");
  write_file(package / "kept.txt", "new");
  write_file(package / "fresh.txt", "new");
  write_file(package / "skip.log", "new");
  ScriptedService service;
  service.replies = {
      R"({"id":1,"ok":true,"data":{}})",
      R"({"id":2,"ok":true,"data":{"files":[{"path":"Other/x","state":"upToDate","revision":1},{"path":"T/kept.txt","state":"upToDate","detail":null,"revision":3},{"path":"T/old.txt","state":"modified","detail":null,"revision":2},{"path":"T/stray.log","state":"ignored","detail":null,"revision":null}]}})",
      R"({"id":3,"ok":true,"data":{"code":0,"ok":true,"error":null,"data":{"text":"*.log\n"}}})"};
  auto plan = apply::build_plan(service, ws, "T", package);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->checkout, (std::vector<std::string>{"T/kept.txt"}));
  EXPECT_EQ(plan->delete_, (std::vector<std::string>{"T/old.txt"}));
  EXPECT_EQ(plan->add, (std::vector<std::string>{"T/fresh.txt"}));
  EXPECT_EQ(plan->write, (std::vector<std::string>{"fresh.txt", "kept.txt", "skip.log"}));
  EXPECT_EQ(plan->remove_local, (std::vector<std::string>{"T/stray.log"}));
  EXPECT_EQ(service.sent[0], R"({"op":"refresh","workspace":")" + ws.string() + R"("})");
  EXPECT_EQ(service.sent[1], R"({"op":"tree","workspace":")" + ws.string() + R"("})");
}

TEST(ApplyPlan, BlockersStopEverything) {
  TempDir dir;
  ScriptedService service;
  InstallPlan plan;
  plan.blockers = {"one", "two"};
  plan.checkout = {"T/a"};
  EXPECT_EQ(apply::apply_plan(service, dir.path(), "T", plan, std::nullopt).error(), "one\ntwo");
  EXPECT_TRUE(service.sent.empty());
}

TEST(ApplyPlan, AConflictingCheckOutWritesNothing) {
  TempDir dir;
  write_file(dir / "pkg/a.txt", "new");
  write_file(dir / "ws/T/a.txt", "someone else's");
  ScriptedService service;
  service.replies = {
      R"({"id":1,"ok":true,"data":{"code":0,"ok":true,"error":null,"data":{"paths":[],"conflicts":[{"path":"T/a.txt","username":"@bo","deviceName":"PC"}],"missing":[]}}})"};
  InstallPlan plan;
  plan.checkout = {"T/a.txt"};
  plan.write = {"a.txt"};
  auto applied = apply::apply_plan(service, dir / "ws", "T", plan, dir / "pkg");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "checkout failed: T/a.txt is checked out by @bo.");
  EXPECT_EQ(read_file(dir / "ws/T/a.txt"), "someone else's");
  EXPECT_EQ(service.sent.size(), 1u);
}

// A build whose manifest names a package folder that is missing, or empty: an install from it has
// nothing to write, so the plan would mark every file of the plug-in already there for delete, remove
// the rest from the disk and answer "Installed". It must fail before anything changes.
TEST(InstallCommand, APackageWithNoFilesInstallsNothingAndRemovesNothing) {
  for (const bool folder_exists : {false, true}) {
    TempDir dir;
    const fs::path ws = dir / "ws";
    testing::make_payload(dir.path(), 3);
    fs::remove_all(dir / "Plugins/Unreal/5.4");
    if (folder_exists) fs::create_directories(dir / "Plugins/Unreal/5.4");
    write_file(ws / "Game/Plugins/N/NorvaneIntegration.uplugin", "submitted");
    write_file(ws / "Game/Plugins/N/Notes.txt", "the user's own, never added");
    ScriptedService service;
    service.replies = {
        R"({"id":1,"ok":true,"data":{}})",
        R"({"id":2,"ok":true,"data":{"files":[{"path":"Game/Plugins/N/NorvaneIntegration.uplugin","state":"upToDate","revision":1},{"path":"Game/Plugins/N/Notes.txt","state":"notAdded","revision":null}]}})",
        R"({"id":3,"ok":false,"error":"no ignore file"})",
        R"({"id":4,"ok":true,"data":{"code":0,"ok":true,"error":null,"data":{"files":[],"folders":[]}}})",
        R"({"id":5,"ok":true,"data":{}})"};
    const AppResources app{dir.path(), {}};
    auto installed = install_command(app, service, ws.string(), "unreal-5.4", (ws / "Game/Plugins/N").string());
    EXPECT_FALSE(installed && installed->ok) << "answered: " << installed->message;
    if (!installed) {
      EXPECT_EQ(installed.error(), "The plugin package " + (dir / "Plugins/Unreal/5.4").string() + " holds no files.");
    }
    EXPECT_EQ(read_file(ws / "Game/Plugins/N/Notes.txt"), "the user's own, never added");
    EXPECT_EQ(read_file(ws / "Game/Plugins/N/NorvaneIntegration.uplugin"), "submitted");
    EXPECT_EQ(service.sent.size(), 3u);  // the planning requests, no command line
  }
}

// A build whose package for the chosen engine lacks the plug-in's descriptor: an update from it would
// mark the descriptor already there for delete and write the rest, leaving a folder the editor no
// longer loads and the removal no longer recognises, yet answer "Installed". It must fail before
// anything changes.
TEST(InstallCommand, APackageWithoutItsDescriptorChangesNothing) {
  TempDir dir;
  const fs::path ws = dir / "ws", target = ws / "Game/Plugins/N";
  testing::make_payload(dir.path(), 3);
  fs::remove(dir / "Plugins/Unreal/5.4/NorvaneIntegration.uplugin");
  write_file(target / "NorvaneIntegration.uplugin", R"({"Version":2})");
  write_file(target / "Binaries/Linux/UnrealEditor-NorvaneIntegration.so", "module 2");
  const std::string ok_reply = R"({"id":9,"ok":true,"data":{"code":0,"ok":true,"error":null,"data":{}}})";
  ScriptedService service;
  service.replies = {
      R"({"id":1,"ok":true,"data":{}})",
      R"({"id":2,"ok":true,"data":{"files":[{"path":"Game/Plugins/N/Binaries/Linux/UnrealEditor-NorvaneIntegration.so","state":"upToDate","revision":1},{"path":"Game/Plugins/N/NorvaneIntegration.uplugin","state":"upToDate","revision":1}]}})",
      R"({"id":3,"ok":false,"error":"no ignore file"})",
      ok_reply,
      ok_reply,
      ok_reply,
      ok_reply};
  const AppResources app{dir.path(), {}};
  auto installed = install_command(app, service, ws.string(), "unreal-5.4", target.string());
  EXPECT_FALSE(installed && installed->ok) << "answered: " << installed->message;
  if (!installed) {
    EXPECT_EQ(installed.error(),
              "The plugin package " + (dir / "Plugins/Unreal/5.4").string() + " doesn't hold a Norvane plugin.");
  }
  EXPECT_EQ(read_file(target / "NorvaneIntegration.uplugin"), R"({"Version":2})");
  EXPECT_EQ(read_file(target / "Binaries/Linux/UnrealEditor-NorvaneIntegration.so"), "module 2");
  EXPECT_EQ(service.sent.size(), 3u);  // the planning requests, no command line
}

// A descriptor put by hand straight into a project's Plugins folder makes Plugins itself the plug-in's
// folder. Another plug-in lives below it in a folder of its own (the one holding its descriptor): a
// removal, install or update there must leave that plug-in's files alone, on disk and in the service,
// and plan only ours.
TEST(EngineCommands, AnotherPluginBelowThePluginFolderIsLeftAlone) {
  const std::string ok_reply = R"({"id":9,"ok":true,"data":{"code":0,"ok":true,"error":null,"data":{}}})";
  struct Case {
    bool install;
    std::string command;  // the one command line the apply sends
    std::string message;
  };
  const Case cases[] = {
      {false,
       R"({"argv":["delete","//Game/Plugins/Binaries/Linux/UnrealEditor-NorvaneIntegration.so","//Game/Plugins/NorvaneIntegration.uplugin"],"cwd":"WS","env":{},"op":"command"})",
       "Removed. The changes are waiting in your changelist; submit them to share them with your team."},
      {true,
       R"({"argv":["checkout","//Game/Plugins/Binaries/Linux/UnrealEditor-NorvaneIntegration.so","//Game/Plugins/NorvaneIntegration.uplugin"],"cwd":"WS","env":{},"op":"command"})",
       "Installed. The changes are waiting in your changelist; submit them to share them with your team."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path ws = dir / "ws", plugins = ws / "Game/Plugins";
    testing::make_payload(dir.path(), 3);
    write_file(plugins / "NorvaneIntegration.uplugin", R"({"Version":2})");
    write_file(plugins / "Binaries/Linux/UnrealEditor-NorvaneIntegration.so", "module 2");
    const std::map<std::string, std::string> theirs = {
        {"Other/Other.uplugin", "theirs, submitted"},
        {"Other/Source/Other.cpp", "theirs, checked out"},
        {"Other/Content/New.uasset", "theirs, marked for add"},
        {"Other/Content/Stray.txt", "theirs, on disk only"},
        {"Marketplace/Deep/Deep.uplugin", "deeper, on disk only"},
        {"Marketplace/Deep/Content/a.uasset", "deeper, on disk only"},
    };
    for (const auto& [path, text] : theirs) write_file(plugins / path, text);
    ScriptedService service;
    service.replies = {
        R"({"id":1,"ok":true,"data":{}})",
        R"({"id":2,"ok":true,"data":{"files":[)"
        R"({"path":"Game/Plugins/Binaries/Linux/UnrealEditor-NorvaneIntegration.so","state":"upToDate","revision":1},)"
        R"({"path":"Game/Plugins/NorvaneIntegration.uplugin","state":"upToDate","revision":1},)"
        R"({"path":"Game/Plugins/Other/Content/New.uasset","state":"markedForAdd","revision":null},)"
        R"({"path":"Game/Plugins/Other/Other.uplugin","state":"upToDate","revision":4},)"
        R"({"path":"Game/Plugins/Other/Source/Other.cpp","state":"checkedOutByMe","revision":4}]}})",
        R"({"id":3,"ok":false,"error":"no ignore file"})",
        ok_reply,
        ok_reply,
        ok_reply,
        ok_reply};  // the refresh's reply is not looked at
    const AppResources app{dir.path(), {}};
    auto answered = c.install ? install_command(app, service, ws.string(), "unreal-5.4", plugins.string())
                              : remove_command(service, ws.string(), plugins.string());
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->ok) << answered->message;
    EXPECT_EQ(answered->message, c.message);
    std::string command = c.command;
    command.replace(command.find("WS"), 2, ws.string());
    EXPECT_EQ(service.sent.size(), 5u);
    ASSERT_GE(service.sent.size(), 4u);
    EXPECT_EQ(service.sent[3], command);
    for (const auto& [path, text] : theirs) EXPECT_EQ(read_file(plugins / path), text) << path;
    if (c.install) {
      EXPECT_EQ(read_file(plugins / "NorvaneIntegration.uplugin"), R"({"Version":3,"EngineVersion":"5.4.0"})");
    }
  }
}

}  // namespace
}  // namespace norvane::desktop::engine
