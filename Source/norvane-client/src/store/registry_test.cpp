/*
 * Runs the workspace list against real folders on disk: the tests link, move and look up folders,
 * then compare the returned entries, the text of workspaces.json and the state folders next to it.
 * The fixture sets up one settings folder and one canonical work folder for each test. Its helpers
 * load the list anew at each call, so what they report has been through the file and isn't an
 * object's memory of it. Further on, tests make a write fail on purpose, and let threads and child
 * processes change one list at the same time.
 */
#include "store/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "platform/replace.h"
#include "store/testutil.h"

namespace norvane::store {
namespace {

using testing::TempFolder;
using ErrorKind = RegistryError::Kind;

class WorkspaceRegistry : public ::testing::Test {
 protected:
  // Must stay ahead of config and file: members are initialised in declaration order, and those
  // two are built from it.
  TempFolder temp;
  fs::path config = temp / "config";
  fs::path file = config / "workspaces.json";
  fs::path work;  // canonical folder holding the workspace folders

  // The work folder has to exist before fs::canonical can resolve it. Stored roots are canonical,
  // so comparing them with these paths as text only works when the temporary folder's own links
  // are resolved here too.
  void SetUp() override {
    fs::create_directories(config);
    fs::create_directories(temp / "work");
    work = fs::canonical(temp / "work");
  }

  // Calling this again for an existing folder does no harm, which lets a test use the same name in
  // every round of a loop.
  fs::path folder(const std::string& name) {
    fs::create_directories(work / name);
    return work / name;
  }

  // Uses EXPECT, because ASSERT can't be used in a function that returns a value. After a failure
  // the test goes on with an empty registry. The error text is evaluated only on failure, so
  // error() isn't called on a good result.
  Registry load() {
    auto registry = load_registry(config);
    EXPECT_TRUE(registry) << registry.error().text();
    return registry ? *registry : Registry{};
  }

  // The origin is the same for every link, so two links differ only by folder, project, handle or
  // name. A refused link fails the test and gives an entry with an empty id.
  WorkspaceEntry link(const fs::path& at, const std::string& project, const std::string& handle = "@artist",
                      const std::string& name = "Game") {
    auto entry = load().upsert_workspace(at, "https://s:443", project, name, handle);
    EXPECT_TRUE(entry) << entry.error().text();
    return entry ? *entry : WorkspaceEntry{};
  }

  // Puts a state database (only its text) in the workspace's state folder; answers the folder.
  fs::path put_state(const std::string& id, const std::string& text) {
    // The path is spelled out rather than taken from state_folder(), so the tests hold the layout
    // <settings folder>/workspaces/<id> on their own.
    const fs::path state = config / "workspaces" / id;
    fs::create_directories(state);
    testing::write_text(state / "state.db", text);
    return state;
  }

  // Keeps the order of the list, since several tests check where an entry ends up and not just
  // that it is there.
  std::vector<std::string> roots() {
    std::vector<std::string> out;
    for (const auto& entry : load().file.workspaces) out.push_back(entry.root);
    return out;
  }
};

TEST_F(WorkspaceRegistry, MissingFileIsEmptyUntilTheFirstLink) {
  const Registry empty = load();
  // Zero is the default of RegistryFile and shows that nothing was read; the first write below
  // stores 1.
  EXPECT_EQ(empty.file.formatVersion, 0u);
  EXPECT_TRUE(empty.file.workspaces.empty());
  EXPECT_FALSE(fs::exists(file));

  const fs::path game = folder("Game");
  const WorkspaceEntry entry = link(game, "p1");
  EXPECT_EQ(entry.id, workspace_id(game));
  // Compares the whole text, which pins the key order, the two-space indent, null for an absent
  // value and the lack of a final line feed. The doubled braces are fmt's way to write single
  // ones.
  EXPECT_EQ(testing::read_text(file), fmt::format(R"({{
  "formatVersion": 1,
  "current": null,
  "active": null,
  "workspaces": [
    {{
      "id": "{}",
      "root": "{}",
      "origin": "https://s:443",
      "projectId": "p1",
      "projectName": "Game",
      "handle": "@artist"
    }}
  ]
}})",
                                                  entry.id, game.string()));
}

TEST_F(WorkspaceRegistry, FileShapes) {
  struct Case {
    const char* text;
    bool damaged;
  };
  // The damaged ones, in order: no workspaces, an object where the list belongs, an entry without
  // projectName, a current without handle, and a number as id. The last case loads although it has
  // unknown keys at three levels, format version 0 and an id that isn't hex.
  const Case cases[] = {
      {R"({"formatVersion": 1, "current": null})", true},
      {R"({"formatVersion": 1, "workspaces": {}})", true},
      {R"({"formatVersion": 1, "workspaces": [{"id": "a", "root": "/r", "origin": "o", "projectId": "p",
          "handle": "h"}]})",
       true},
      {R"({"formatVersion": 1, "current": {"origin": "o"}, "workspaces": []})", true},
      {R"({"formatVersion": 1, "workspaces": [{"id": 5, "root": "/r", "origin": "o", "projectId": "p",
          "projectName": "n", "handle": "h"}]})",
       true},
      {R"({"formatVersion": 1, "workspaces": []})", false},
      {R"({"formatVersion": 0, "x": 1, "current": {"origin": "o", "handle": "h", "y": 2}, "active": null,
          "workspaces": [{"id": "not-hex", "root": "/r", "origin": "o", "projectId": "p", "projectName": "n",
          "handle": "h", "z": [3]}]})",
       false},
  };
  for (const auto& c : cases) {
    testing::write_text(file, c.text);
    auto registry = load_registry(config);
    EXPECT_EQ(!registry, c.damaged) << c.text;
    if (!registry) {
      EXPECT_EQ(registry.error().kind, StoreError::Kind::Corrupt);
      EXPECT_TRUE(registry.error().text().starts_with("The workspace list at ")) << registry.error().text();
    }
  }
  // Leaving out an optional key is as good as null: the list loads and both values are empty.
  testing::write_text(file, R"({"formatVersion": 1, "workspaces": []})");
  EXPECT_FALSE(load().file.current);
  EXPECT_FALSE(load().file.active);
  // This text also lacks the required workspaces, yet the answer is Newer and not Corrupt: the
  // version is judged before the shape, as a newer format may well have another shape.
  testing::write_text(file, R"({"formatVersion": 3})");
  EXPECT_EQ(load_registry(config).error().kind, StoreError::Kind::Newer);
}

TEST_F(WorkspaceRegistry, CurrentAndActiveReplaceTheirValue) {
  // One object makes all three changes, so each has to build on the one before it. The second
  // set_current replaces the first value and must leave the active project alone.
  Registry registry = load();
  ASSERT_TRUE(registry.set_current("https://s:443", "@artist"));
  ASSERT_TRUE(registry.set_active("https://s:443", "p1"));
  ASSERT_TRUE(registry.set_current("https://t:443", "@rigger"));
  const Registry back = load();
  EXPECT_EQ(back.file.current, (Current{"https://t:443", "@rigger"}));
  EXPECT_EQ(back.file.active, (Active{"https://s:443", "p1"}));
}

TEST_F(WorkspaceRegistry, LinkRefusals) {
  const fs::path game = folder("Game");
  link(game, "p1");
  testing::write_text(work / "file.txt", "x");
  fs::create_directories(game / "Content");
  const fs::path outer = work;
  struct Case {
    fs::path folder;
    ErrorKind kind;
    std::string text;
  };
  // Overlap is refused in both directions, for a folder inside the workspace and for one around
  // it. The path with ".." is reported in its resolved form, while a path that doesn't exist is
  // reported as it was given.
  const Case cases[] = {
      {"does/not/exist", ErrorKind::NotAFolder, "does/not/exist isn't a folder."},
      {work / "file.txt", ErrorKind::NotAFolder, (work / "file.txt").string() + " isn't a folder."},
      {game / "Content", ErrorKind::Overlap,
       fmt::format("{} overlaps the workspace at {}, and a folder can belong to only one workspace.",
                   (game / "Content").string(), game.string())},
      {game / ".." / "Game" / "Content", ErrorKind::Overlap,
       fmt::format("{} overlaps the workspace at {}, and a folder can belong to only one workspace.",
                   (game / "Content").string(), game.string())},
      {outer, ErrorKind::Overlap,
       fmt::format("{} overlaps the workspace at {}, and a folder can belong to only one workspace.", outer.string(),
                   game.string())},
  };
  // Taken after the good link, so the comparison below shows that no refusal touched the file.
  const std::string before = testing::read_text(file);
  for (const auto& c : cases) {
    auto entry = load().upsert_workspace(c.folder, "https://s:443", "p2", "Other", "@artist");
    ASSERT_FALSE(entry) << c.folder;
    EXPECT_EQ(entry.error().kind, c.kind) << c.folder;
    EXPECT_EQ(entry.error().text(), c.text);
  }
  EXPECT_EQ(testing::read_text(file), before);
  // The same project and account may link a folder inside its old one: it moves there.
  auto moved = load().upsert_workspace(game / "Content", "https://s:443", "p1", "Game", "@ARTIST");
  // The old entry gives way to the new one and so doesn't count as an overlap. "@ARTIST" stands
  // for the same account as "@artist".
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(roots(), std::vector<std::string>{(game / "Content").string()});
}

TEST_F(WorkspaceRegistry, RelinkingTheSameProjectMovesItToTheEnd) {
  const fs::path a = folder("A"), b = folder("B");
  const WorkspaceEntry first = link(a, "p1");
  link(b, "p2");
  const WorkspaceEntry again = link(a, "p1", "@artist", "Renamed");
  // Same project, account and folder, so the link continues the old one and keeps its id.
  EXPECT_EQ(again.id, first.id);
  // A relinked entry is taken out and added at the end: A, B becomes B, A.
  EXPECT_EQ(roots(), (std::vector<std::string>{b.string(), a.string()}));
  EXPECT_EQ(load().file.workspaces.back().projectName, "Renamed");
  // The same project and account (handle in other case) in another folder: the old entry goes.
  const fs::path c = folder("C");
  const WorkspaceEntry elsewhere = link(c, "p1", "@Artist");
  // The id belongs to a link in one folder; the same project in another folder begins under a new
  // one.
  EXPECT_NE(elsewhere.id, first.id);
  EXPECT_EQ(roots(), (std::vector<std::string>{b.string(), c.string()}));
  // Another account for the same project is another workspace.
  const fs::path d = folder("D");
  link(d, "p1", "@rigger");
  // B with p2, C with p1 for the artist, and D with p1 for the rigger.
  EXPECT_EQ(roots().size(), 3u);
}

TEST_F(WorkspaceRegistry, FolderLinkedToAnotherProjectOrAccountStartsWithoutTheOldState) {
  struct Case {
    const char* project;
    const char* handle;
    bool state_kept;
  };
  const Case cases[] = {
      {"p1", "@ARTIST", true},   // the same project and account: its state stays
      {"p2", "@artist", false},  // another project
      {"p1", "@rigger", false},  // another account
  };
  for (const auto& c : cases) {
    // Each case starts from an empty list; in the first one there is no file yet, and removing a
    // missing file isn't an error.
    fs::remove(file);
    const fs::path game = folder("Game");
    const WorkspaceEntry old = link(game, "p1");
    const fs::path state = put_state(old.id, "old project's state");
    const WorkspaceEntry now = link(game, c.project, c.handle);
    // When the state isn't kept, the new link can't get the old id either: the old state folder is
    // still there when the id is picked, as it goes only after the list is written.
    EXPECT_EQ(now.id == old.id, c.state_kept) << c.project << " " << c.handle;
    EXPECT_EQ(fs::exists(state / "state.db"), c.state_kept) << c.project << " " << c.handle;
    // Whatever id the new link got, a state database must not be waiting under it unless the link
    // continues the old one.
    EXPECT_FALSE(fs::exists(config / "workspaces" / now.id / "state.db") && !c.state_kept);
    ASSERT_EQ(load().file.workspaces.size(), 1u);
    EXPECT_EQ(load().file.workspaces[0].projectId, c.project);
    // A state folder left behind would hold the first id of Game and push the next case's first
    // link to a later one.
    fs::remove_all(config / "workspaces");
  }
}

// The temporary name the next atomic write of the list will use, taken by a folder: the write fails
// after the list was read.
void block_next_write(const fs::path& list) {
  // Asking for a name uses up its number, so the coming write will take the one after it. With a
  // name that ends in "-7.tmp", stoull reads 7 and stops at the dot, and the folder is made with
  // "-8.tmp".
  const std::string taken = platform::next_temp_path(list).filename().string();
  const auto dash = taken.rfind('-');
  const auto next = std::stoull(taken.substr(dash + 1)) + 1;
  fs::create_directories(list.parent_path() / fmt::format("{}{}.tmp", taken.substr(0, dash + 1), next));
}

TEST_F(WorkspaceRegistry, AFailedWriteRemovesNoState) {
  const fs::path a = folder("A"), b = folder("B");
  const struct {
    const char* what;
    fs::path folder;
    const char* project;
  } cases[] = {
      {"the folder linked to another project", a, "p2"},
      {"the project linked to another folder", b, "p1"},
  };
  // In both cases p1's entry would give way and its state would be removed if the write worked.
  for (const auto& c : cases) {
    fs::remove(file);
    // The first round leaves its state folder in place, so in the second round this link takes a
    // later id. That is why the state is put under old.id and not under a computed one.
    const WorkspaceEntry old = link(a, "p1");
    const fs::path state = put_state(old.id, "p1's state");
    const std::string list = testing::read_text(file);
    // Has to come directly before the change: another atomic write in between would run into the
    // blocked name first, and the one under test would succeed.
    block_next_write(file);
    auto relinked = load().upsert_workspace(c.folder, "https://s:443", c.project, "G", "@artist");
    ASSERT_FALSE(relinked) << c.what;
    EXPECT_EQ(relinked.error().kind, ErrorKind::Write) << c.what;
    // The list and the state must agree after the failure: the entry is still listed, so its state
    // must still be there. Removing the state before writing would break the next check.
    EXPECT_EQ(testing::read_text(file), list) << c.what;
    EXPECT_EQ(testing::read_text(state / "state.db"), "p1's state") << c.what;
    // Takes away the folder that blocked the write before the next round.
    for (const auto& name : testing::names_in(config)) {
      if (name.ends_with(".tmp")) fs::remove_all(config / name);
    }
  }
}

TEST_F(WorkspaceRegistry, ANewLinkNeverTakesTheIdOfAnotherWorkspace) {
  const fs::path a = folder("A"), b = folder("B");
  const WorkspaceEntry first = link(a, "p1");
  const fs::path p1_state = put_state(first.id, "p1's state");
  // From here on the id computed from A's path belongs to the workspace in B, so an id can't be
  // assumed to match its entry's root.
  ASSERT_TRUE(load().move_workspace(a, b));  // p1 keeps its id in B
  const WorkspaceEntry second = link(a, "p2");
  EXPECT_NE(second.id, first.id);
  // The first id is held by p1's entry, so the second attempt, number 1, is used.
  EXPECT_EQ(second.id, workspace_id(a, 1));
  // Linking only reserves the id in the list; it makes no state folder.
  EXPECT_FALSE(fs::exists(config / "workspaces" / second.id));
  // Relinking A to a third project removes p2's state only.
  fs::create_directories(config / "workspaces" / second.id);
  // Attempt 0 is held by p1 in B, and attempt 1 still has p2's state folder at this moment, so p3
  // gets neither.
  const WorkspaceEntry third = link(a, "p3");
  EXPECT_NE(third.id, first.id);
  EXPECT_NE(third.id, second.id);
  // Only the replaced entry's folder goes; p1's, whose id was computed from this same path, must
  // survive.
  EXPECT_FALSE(fs::exists(config / "workspaces" / second.id));
  EXPECT_EQ(testing::read_text(p1_state / "state.db"), "p1's state");
  // Ids already stored stay as they are, also when their workspace is linked again in place.
  EXPECT_EQ(link(a, "p3").id, third.id);
  EXPECT_EQ(link(b, "p1").id, first.id);
  EXPECT_EQ(load().file.workspaces.size(), 2u);
}

TEST_F(WorkspaceRegistry, AStateFolderNamedByNoEntryIsNeverOpenedAgain) {
  const fs::path a = folder("A");
  put_state(workspace_id(a), "someone's state");  // a removal cut short
  // No entry holds the first id, but a folder with that name is enough to pass it over. Otherwise
  // p1 would open a state that isn't its own.
  EXPECT_EQ(link(a, "p1").id, workspace_id(a, 1));
}

TEST_F(WorkspaceRegistry, ProjectRelinkedElsewhereLeavesNoStateForTheOldFolder) {
  const fs::path a = folder("A"), b = folder("B");
  const WorkspaceEntry first = link(a, "p1");
  const fs::path old_state = put_state(first.id, "p1's state");
  link(b, "p1");  // p1 moves to B under a new id
  EXPECT_FALSE(fs::exists(old_state));
  const WorkspaceEntry other = link(a, "p2");  // A, linked again, must not find p1's state
  // The first id is free again, as no entry holds it and its folder is gone. Using it twice is
  // right only because the removal came first.
  EXPECT_EQ(other.id, first.id);
  EXPECT_FALSE(fs::exists(old_state / "state.db"));
}

TEST_F(WorkspaceRegistry, HandEditedIdsNeverNameAnythingToRemove) {
  const fs::path game = folder("Game");
  // With this id the state folder would be workspaces/.., which is the settings folder itself.
  testing::write_text(file, fmt::format(R"({{"formatVersion": 1, "workspaces": [{{"id": "..", "root": "{}",
    "origin": "https://s:443", "projectId": "p1", "projectName": "G", "handle": "@a"}}]}})",
                                        game.string()));
  testing::write_text(config / "keep.txt", "settings");
  // The hand-edited entry has the same folder and gives way, which is the point where its state
  // folder would be removed.
  link(game, "p2");
  EXPECT_TRUE(fs::exists(config / "keep.txt"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(WorkspaceRegistry, AnEmptyRootHoldsNoFolder) {
  const fs::path game = folder("Game");
  // An empty path has no components, so a plain comparison of leading components would find every
  // folder inside it.
  testing::write_text(file, R"({"formatVersion": 1, "workspaces": [{"id": "0123456789abcdef", "root": "",
    "origin": "https://s:443", "projectId": "p1", "projectName": "G", "handle": "@a"}]})");
  EXPECT_FALSE(load().find_containing(game));
  EXPECT_FALSE(load().find_containing("/"));
  // The entry with the empty root must not block a link as an overlap either; it also stays in the
  // list, ahead of the new one.
  const WorkspaceEntry entry = link(game, "p2");
  EXPECT_EQ(entry.root, game.string());
  EXPECT_EQ(roots(), (std::vector<std::string>{"", game.string()}));
}

TEST_F(WorkspaceRegistry, MovingAWorkspace) {
  const fs::path game = folder("Game"), other = folder("Other");
  const WorkspaceEntry entry = link(game, "p1");
  link(other, "p2");
  fs::create_directories(game / "Inner");

  // The target lies inside the workspace's present root. That isn't an overlap, because a
  // workspace isn't compared with itself when it moves.
  auto moved = load().move_workspace(game, game / "Inner");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->id, entry.id);
  EXPECT_EQ(moved->root, (game / "Inner").string());
  EXPECT_EQ(load().file.workspaces[0].root, (game / "Inner").string());  // keeps its place in the list

  struct Case {
    fs::path from, to;
    ErrorKind kind;
    std::string text;
  };
  // The second case is wrong in both paths and shows that the target is checked first. In the
  // third the target exists but lies around both workspaces, and the unlinked source is reported
  // before any overlap.
  const Case cases[] = {
      {game / "Inner", other / "Sub", ErrorKind::NotAFolder, (other / "Sub").string() + " isn't a folder."},
      {work / "Nowhere", "missing", ErrorKind::NotAFolder, "missing isn't a folder."},
      {work / "Nowhere" / "x", work, ErrorKind::NotLinked,
       (work / "Nowhere" / "x").string() + " isn't a linked workspace."},
      {game / "Inner", other, ErrorKind::Overlap,
       fmt::format("{} overlaps the workspace at {}, and a folder can belong to only one workspace.", other.string(),
                   other.string())},
  };
  fs::create_directories(other / "Sub");
  fs::remove(other / "Sub");
  for (const auto& c : cases) {
    auto result = load().move_workspace(c.from, c.to);
    ASSERT_FALSE(result) << c.from << " -> " << c.to;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST_F(WorkspaceRegistry, FindingTheWorkspaceOfAPath) {
  const fs::path game = folder("Game");
  // Its name starts with "Game", so comparing the paths as text would wrongly place it inside the
  // workspace.
  folder("Game2");
  link(game, "p1");
  fs::create_directory_symlink(game, work / "link");
  const Registry registry = load();
  struct Case {
    fs::path path;
    bool found;
  };
  // A path needn't exist to be found: its existing part is resolved and the rest appended. That is
  // also how the path through the link leads to Game. A folder around the workspace isn't in it.
  const Case cases[] = {
      {game, true},
      {game / "Content" / "not" / "there.uasset", true},
      {work / "link" / "Maps", true},
      {work / "Game2" / "x", false},
      {work, false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.find_containing(c.path).has_value(), c.found) << c.path;
}

TEST_F(WorkspaceRegistry, IdsFollowThePathTextExactly) {
  // Fixed values, so a change in the hashing or in the hex form shows up here. The two paths
  // differ in one letter's case and get unrelated ids: case isn't folded.
  EXPECT_EQ(workspace_id("/studio/Game"), "5f5ee8fb9d076305");
  EXPECT_EQ(workspace_id("/studio/game"), "c619c089936c9a7f");
  EXPECT_EQ(lenient_canonical(work / "a" / "b"), work / "a" / "b");
  // No leading part of this path exists, so it comes back as it was, with its ".." unresolved.
  EXPECT_EQ(lenient_canonical("relative/../x"), fs::path("relative/../x"));
}

TEST_F(WorkspaceRegistry, ChangesAtTheSameTimeAreAllKept) {
  constexpr int kThreads = 8;
  std::vector<fs::path> folders;
  for (int i = 0; i < kThreads; ++i) folders.push_back(folder(fmt::format("T{}", i)));
  // All copies hold the empty list. Had a change written its own copy back, the last thread would
  // have wiped out the others' entries; reloading under the lock is what keeps all eight.
  std::vector<Registry> loaded(kThreads, load());  // every task loaded the list before any change
  std::vector<bool> ok(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      ok[i] = loaded[i].upsert_workspace(folders[i], "https://s:443", fmt::format("p{}", i), "G", "@a").has_value();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]);
  EXPECT_EQ(roots().size(), static_cast<std::size_t>(kThreads));
}

TEST_F(WorkspaceRegistry, ChangesFromOtherProcessesAreAllKept) {
  constexpr int kProcesses = 6;
  std::vector<fs::path> folders;
  for (int i = 0; i < kProcesses; ++i) folders.push_back(folder(fmt::format("P{}", i)));
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child reports only through its exit code, since a failed expectation in it wouldn't
      // reach the parent's test run. It leaves by _exit so that it doesn't go on to run the
      // remaining tests.
      bool all = true;
      // Each round links the same folder to the same project again, which replaces the entry
      // instead of adding one. Six processes thus make 60 changes in all and leave six entries.
      for (int round = 0; round < 5; ++round) {
        auto registry = load_registry(config);
        all = all && registry &&
              registry->upsert_workspace(folders[i], "https://s:443", fmt::format("p{}", i), "G", "@a").has_value();
        all = all && registry && registry->set_active("https://s:443", "x").has_value();
      }
      ::_exit(all ? 0 : 1);
    }
    children.push_back(child);
  }
  // All children must have ended before the list is counted. One killed by a signal counts as
  // failed too.
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(roots().size(), static_cast<std::size_t>(kProcesses));
}

TEST_F(WorkspaceRegistry, WriteFailureIsReportedWithTheListsMessage) {
  const fs::path game = folder("Game");
  // Loaded while the list is still missing, so it is the change itself that meets the folder in
  // the list's place.
  Registry registry = load();
  fs::create_directory(file);  // the list's name is taken by a folder
  testing::write_text(file / "x", "");
  auto entry = registry.upsert_workspace(game, "https://s:443", "p1", "Game", "@a");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, ErrorKind::Write);
  // A Write error passes on the store's message unaltered, and the path in it is the list's own
  // and not that of a temporary file.
  EXPECT_EQ(entry.error().text(), entry.error().store.text());
  EXPECT_EQ(entry.error().store.path, file);
}

}  // namespace
}  // namespace norvane::store
