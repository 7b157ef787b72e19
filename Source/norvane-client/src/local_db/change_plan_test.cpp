/*
 * Checks which changes a snapshot yields, in what order they are sent, and which renames or names
 * are held back. The plan and name tests fill a Snap field by field and call build() for the
 * snapshot handed to the code under test; the ring and waiting tests pass hand-made rename entries
 * instead. Results are flattened to short strings or target paths, so each table can state its
 * expected order as text. Nothing in Snap keeps its parts in step, and several cases depend on
 * that: a path missing from one part is what they test.
 */
#include "local_db/change_plan.h"

#include <gtest/gtest.h>

#include "names.h"

namespace norvane::local_db {
namespace {

using workspace::FileState;

// Holds plain editable copies of what a snapshot shares as const. Adding a file sets neither its
// state nor its changelist entry, so a test has to fill those itself.
struct Snap {
  scan::ScanResult scan;
  ServerFiles server;
  BaseMap base;
  Changelist changelist;
  workspace::FileStates states;

  // A hash of nullopt stands for a local file whose content id is not known. Returns the Snap
  // itself so that calls can be chained.
  Snap& file(const std::string& path, std::optional<std::string> hash, std::uint64_t size = 3) {
    scan.files[path] = scan::LocalFile{size, 1, std::move(hash), true};
    return *this;
  }
  // Copies every part, so a Snap changed after this call leaves the snapshot already built as it
  // was.
  workspace::StatesSnapshot build() const {
    workspace::StatesSnapshot s;
    s.scan = std::make_shared<const scan::ScanResult>(scan);
    s.server_files = std::make_shared<const ServerFiles>(server);
    s.local.base = std::make_shared<const BaseMap>(base);
    s.local.changelist = changelist;
    s.comparison.states = states;
    return s;
  }
};

// For a rename, `path` is the new path: old to moved/new reads "rename moved/new", and the source
// has to be checked separately.
std::vector<std::string> kinds(const std::vector<protocol::ChangeOp>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    std::visit([&](const auto& e) { out.push_back(std::string(e.json_tag) + " " + e.path); }, c);
  }
  return out;
}

// Four paths are set up to yield no entry: "noid" has no content id, "src-added" is also the
// source of a move, "unbased" has neither a base nor a server entry, and "no-longer-on-server" is
// marked for delete but absent from the server files. The move to "elsewhere" has no local file
// and no state, so no rename comes of it either.
TEST(ChangePlan, EntriesByKindAndRequest) {
  Snap s;
  s.file("Art/a.png", "A").file("Artwork/b.png", "B").file("noid", std::nullopt).file("edited", "E2");
  s.file("unbased", "U").file("moved/new", "M").file("src-added", "S");
  s.changelist.add = {"Art/a.png", "Artwork/b.png", "noid", "src-added"};
  s.states = {{"Art/a.png", workspace::MarkedForAdd{}}, {"Artwork/b.png", workspace::MarkedForAdd{}},
              {"noid", workspace::MarkedForAdd{}},      {"src-added", workspace::MarkedForAdd{}},
              {"edited", workspace::Modified{}},        {"unbased", workspace::CheckedOutByMe{true}},
              {"moved/new", workspace::Modified{}}};
  s.base = {{"edited", {4, "E1"}}, {"old", {2, "M"}}, {"gone", {3, "G"}}, {"src-added", {1, "S"}}};
  s.server = {{"edited", {"E1", 3, 4}}, {"old", {"M", 3, 2}}, {"gone", {"G", 3, 3}}};
  s.changelist.del = {"gone", "no-longer-on-server"};
  s.changelist.moves = {{"moved/new", {"old", false}}, {"elsewhere", {"src-added", false}}};
  s.changelist.del_folders = {"Art/old", "Other"};
  const auto snapshot = s.build();

  // An empty request asks for everything.
  auto all = plan_changes(snapshot, {});
  EXPECT_EQ(kinds(all.changes), (std::vector<std::string>{"add Art/a.png", "add Artwork/b.png", "edit edited",
                                                          "delete gone", "rename moved/new"}));
  EXPECT_EQ(all.unbased_edits, (std::vector<std::string>{"unbased"}));
  EXPECT_EQ(all.diverted_adds, (std::vector<std::string>{"src-added"}));
  EXPECT_EQ(all.folders, (std::vector<std::string>{"Art/old", "Other"}));
  // Renames are the last group, so back() is the only rename here; std::get would throw if the
  // group order changed.
  const auto& rename = std::get<protocol::RenameChange>(all.changes.back());
  EXPECT_EQ(rename.from, "old");
  EXPECT_EQ(rename.hash, "M");  // the server wants the content id even when unchanged
  EXPECT_EQ(rename.size, 3u);
  EXPECT_EQ(rename.base.revision, 2u);

  // A requested folder matches whole path parts: "Art" takes in Art/a.png and the deleted folder
  // Art/old, but not Artwork/b.png, which merely starts with the same letters.
  auto art = plan_changes(snapshot, {"Art"});
  EXPECT_EQ(kinds(art.changes), (std::vector<std::string>{"add Art/a.png"}));
  EXPECT_EQ(art.folders, (std::vector<std::string>{"Art/old"}));
}

// The server applies the renames of a submit in order: one that takes a path another rename leaves
// must come after it, or the file still at that path is replaced and then carried off.
TEST(ChangePlan, ARenameOntoAPathThatAnotherLeavesComesAfterIt) {
  // In the case found from its middle, the targets in path order are a, m, q, z. The rename onto a
  // comes up first, but a>z has to free a before it, so a>z, m>a and then k>m are sent, and the
  // unrelated p>q follows.
  struct Case {
    const char* name;
    std::map<std::string, std::string> moves;  // new path -> old path
    std::vector<std::string> expected;         // "from>to" in the order sent
  } cases[] = {
      {"unrelated renames in target order", {{"b2", "b"}, {"a2", "a"}}, {"a>a2", "b>b2"}},
      {"b to c, then a to b", {{"b", "a"}, {"c", "b"}}, {"b>c", "a>b"}},
      {"a chain of three", {{"b", "a"}, {"c", "b"}, {"d", "c"}}, {"c>d", "b>c", "a>b"}},
      {"a chain found from its middle, beside another rename",
       {{"a", "m"}, {"z", "a"}, {"m", "k"}, {"q", "p"}},
       {"a>z", "m>a", "k>m", "p>q"}},
      {"a chain after two renames sent before it",
       {{"a0", "m0"}, {"a1", "m1"}, {"c", "b"}, {"d", "c"}},
       {"m0>a0", "m1>a1", "c>d", "b>c"}},
  };
  for (const auto& t : cases) {
    Snap s;
    // Each moved file keeps its source's content id, and the source has a base entry. The server
    // files stay empty, so the base of the rename can come from that entry alone.
    for (const auto& [to, from] : t.moves) {
      s.file(to, "id-" + from);
      s.base[from] = {1, "id-" + from};
      s.changelist.moves[to] = {from, false};
      s.states[to] = workspace::MovedHere{from, false, std::nullopt};
    }
    std::vector<std::string> order;
    for (const auto& change : plan_changes(s.build(), {}).changes) {
      const auto& rename = std::get<protocol::RenameChange>(change);
      order.push_back(rename.from + ">" + rename.path);
    }
    EXPECT_EQ(order, t.expected) << t.name;
  }
}

// Renames that go round in a ring can't be sent in any order; a chain can, and is not held back.
TEST(ChangePlan, RenamesThatGoRoundInARing) {
  // Takes the old path first and the new one second, the reverse of the changelist's map, which is
  // keyed by the new path.
  const auto rename = [](std::string from, std::string to) {
    return protocol::ChangeOp{protocol::RenameChange{std::move(from), std::move(to), "id", 1, {1, "id"}}};
  };
  struct Case {
    const char* name;
    std::vector<protocol::ChangeOp> changes;
    std::vector<std::string> held;  // target paths held back
  } cases[] = {
      {"a swap", {rename("a", "b"), rename("b", "a")}, {"a", "b"}},
      {"a ring of three beside a chain",
       {rename("x", "y"), rename("c", "a"), rename("a", "b"), rename("y", "z"), rename("b", "c")},
       {"a", "b", "c"}},
      {"a chain", {rename("a", "b"), rename("b", "c")}, {}},
      {"no renames", {protocol::DeleteChange{"a", {1, "id"}}}, {}},
  };
  for (const auto& t : cases) {
    // The result is a map keyed by target, so the paths come out ascending whatever order the
    // renames were given in.
    std::vector<std::string> held;
    for (const auto& [path, reason] : rename_rings(t.changes)) held.push_back(path);
    EXPECT_EQ(held, t.held) << t.name;
  }
  // A ring of two has its own wording; from three on, the text lists all the members, even when
  // looked up under just one of them.
  EXPECT_EQ(rename_rings({rename("a", "b"), rename("b", "a")}).at("a"),
            "a and b trade places, which one submit can't do: move one of them to a new name, submit, then move it "
            "where it belongs.");
  EXPECT_EQ(rename_rings({rename("c", "a"), rename("a", "b"), rename("b", "c")}).at("b"),
            "The moves of a, b, c go round in a ring, which one submit can't do: move one of these files to a new "
            "name, submit, then move it where it belongs.");
}

// A rename onto a path that a recorded move leaves can only go with that move; when the move is not
// sent, the rename waits, and so does a rename onto the path the waiting one leaves.
TEST(ChangePlan, RenamesWaitingForAMoveLeftOut) {
  const auto rename = [](std::string from, std::string to) {
    return protocol::ChangeOp{protocol::RenameChange{std::move(from), std::move(to), "id", 1, {1, "id"}}};
  };
  // In the long chain b>e is recorded but not sent, so b stays occupied and a>b waits. That keeps
  // a occupied, so c>a waits too, while w>x goes ahead because no move leaves x. In the ring both
  // moves are sent, so neither waits here; rings are the business of rename_rings.
  struct Case {
    const char* name;
    std::map<std::string, std::string> moves;  // new path -> old path, as recorded
    std::vector<protocol::ChangeOp> sent;
    std::vector<std::string> held;  // target paths held back
  } cases[] = {
      {"the move it waits on is sent too", {{"e", "b"}, {"b", "a"}}, {rename("a", "b"), rename("b", "e")}, {}},
      {"the move it waits on is left out", {{"e", "b"}, {"b", "a"}}, {rename("a", "b")}, {"b"}},
      {"a chain waiting on its far end",
       {{"e", "b"}, {"b", "a"}, {"a", "c"}, {"x", "w"}},
       {rename("c", "a"), rename("a", "b"), rename("w", "x")},
       {"a", "b"}},
      {"a ring waits on nothing", {{"a", "b"}, {"b", "a"}}, {rename("a", "b"), rename("b", "a")}, {}},
      {"onto a path no move leaves", {{"b", "a"}}, {rename("a", "b")}, {}},
  };
  for (const auto& t : cases) {
    Changelist changelist;
    for (const auto& [to, from] : t.moves) changelist.moves[to] = {from, false};
    std::vector<std::string> held;
    for (const auto& [path, reason] : renames_waiting(changelist, t.sent)) held.push_back(path);
    EXPECT_EQ(held, t.held) << t.name;
  }
  Changelist chain;
  chain.moves = {{"e", {"b", false}}, {"b", {"a", false}}, {"a", {"c", false}}};
  // Each reason names the next link rather than the far end: c waits for a's move to b, although
  // what blocks the whole chain is b's move to e.
  const auto waiting = renames_waiting(chain, {rename("c", "a"), rename("a", "b")});
  EXPECT_EQ(waiting.at("b"),
            "a can only move to b together with b's move to e, which this submit leaves out: submit both moves "
            "together.");
  EXPECT_EQ(waiting.at("a"),
            "c can only move to a together with a's move to b, which this submit leaves out: submit both moves "
            "together.");
}

// The clash is reported for the folder, "textures" against "Textures", before the file name is
// reached. Windows reserves "aux" even with an extension. The edit of a path the server already
// has brings no new name, hence two problems from three changes.
TEST(ChangePlan, NameProblemsOfAddsAndRenames) {
  Snap s;
  s.server = {{"textures/rock.png", {"r", 1, 1}}};
  s.file("textures/rock.png", "r").file("Textures/Rock.PNG", "x").file("aux.txt", "y");
  const auto snapshot = s.build();
  std::vector<protocol::ChangeOp> changes{protocol::AddChange{"Textures/Rock.PNG", "x", 1},
                                          protocol::AddChange{"aux.txt", "y", 1},
                                          protocol::EditChange{"textures/rock.png", "r", 1, {}}};
  auto problems = name_problems(snapshot, changes);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems.at("Textures/Rock.PNG"), "clashes with \u201ctextures\u201d when case or accents are ignored");
  EXPECT_EQ(problems.at("aux.txt"), protocol::names::check_windows_name("aux.txt"));
}

}  // namespace
}  // namespace norvane::local_db
