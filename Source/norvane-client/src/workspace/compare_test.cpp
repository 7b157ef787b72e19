/*
 * Checks the workspace comparison on small made-up workspaces held in memory. Tests fill a Views
 * through its chainable setters, run the comparison over it and look paths up in the result, where
 * a path without an entry has no state to show. Short strings stand for content hashes, so two
 * files count as the same content when their strings are equal. The partial comparison comes last:
 * it needs an earlier result and the local files that go with it, and must refuse when those are
 * not enough.
 */
#include "workspace/compare.h"

#include <gtest/gtest.h>

#include "names.h"

namespace norvane::workspace {
namespace {

// One workspace's five views, filled per case.
struct Views {
  ServerFiles server;
  LocalFiles local;
  ServerLocks locks;
  Changelist changelist;
  BaseMap base;
  ignore::Rules rules;

  // By default a path is at revision 2 here and at 1 in the base, yet the "changed here" case,
  // with equal hashes in both, expects Modified: a higher revision alone does not make a file
  // outdated.
  Views& on_server(const std::string& path, const std::string& hash, std::int64_t revision = 2) {
    server[path] = {hash, 1, revision};
    return *this;
  }
  Views& on_disk(const std::string& path, std::optional<std::string> hash) {
    local[path] = LocalFile{1, 1, std::move(hash), true};
    return *this;
  }
  Views& in_base(const std::string& path, const std::string& hash, std::int64_t revision = 1) {
    base[path] = {revision, hash};
    return *this;
  }
  Views& locked(const std::string& path, const std::string& holder, const std::string& device) {
    locks[path] = {holder, holder + " name", device, device + " name"};
    return *this;
  }
  // The inputs refer to this object's maps, so the Views must outlive them.
  CompareInputs inputs() const { return {server, local, locks, changelist, base, "@me", "dev-1", rules}; }
  CompareResult compare() const { return compare_states(inputs()); }
};

std::optional<FileState> state_of(const CompareResult& r, const std::string& path) {
  auto it = r.states.find(path);
  if (it == r.states.end()) return std::nullopt;
  return it->second;
}

// Rules on locks come before those on content: a file the user holds on this device is checked out
// even when its hash is unknown. The flag is then false, while a file the server lacks gets true.
// "@ME" matches "@me" by ASCII folding, but "@mÉ" does not, so that lock is another user's
// although its device is "dev-1".
TEST(PathState, TheFirstRuleThatAppliesDecides) {
  struct Case {
    const char* name;
    Views views;
    std::optional<FileState> expected;
  } cases[] = {
      {"checked out here, unknown content",
       Views().on_server("f", "s").on_disk("f", std::nullopt).locked("f", "@ME", "dev-1"), CheckedOutByMe{false}},
      {"checked out here, same as server", Views().on_server("f", "s").on_disk("f", "s").locked("f", "@me", "dev-1"),
       CheckedOutByMe{false}},
      {"checked out here, not on server", Views().on_disk("f", "x").locked("f", "@me", "dev-1"), CheckedOutByMe{true}},
      {"mine elsewhere", Views().locked("f", "@me", "dev-2"), LockedByMeElsewhere{"dev-2 name"}},
      {"non-ASCII case is another user", Views().locked("f", "@m\xc3\x89", "dev-1"),
       LockedByOther{"@m\xc3\x89", "@m\xc3\x89 name"}},
      {"unknown content", Views().on_server("f", "s").on_disk("f", std::nullopt).in_base("f", "b"), std::nullopt},
      {"equal to server whatever base says", Views().on_server("f", "s").on_disk("f", "s").in_base("f", "old"),
       std::nullopt},
      {"changed here", Views().on_server("f", "s").on_disk("f", "x").in_base("f", "s"), Modified{}},
      {"no base", Views().on_server("f", "s").on_disk("f", "x"), Modified{}},
      {"server newer", Views().on_server("f", "s", 5).on_disk("f", "b").in_base("f", "b"), Outdated{5, false}},
      {"both changed", Views().on_server("f", "s", 5).on_disk("f", "x").in_base("f", "b"), Outdated{5, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(state_of(c.views.compare(), "f"), c.expected) << c.name;
}

TEST(Compare, EmptyInputsGiveAnEmptyResult) {
  EXPECT_EQ(Views().compare(), CompareResult{});
}

TEST(Compare, VanishedFilesAndDetectedMoves) {
  Views v;
  v.on_server("gone", "g").in_base("gone", "g");
  // The untracked file has the hash "n" of the missing path's base, which pairs the two as a move;
  // the other user's lock on the source then shows up as blocked_by on the target.
  v.on_server("old/name", "n").in_base("old/name", "n").on_disk("new/name", "n");
  v.locked("old/name", "@other", "dev-9");
  // The missing file outweighs the user's own lock: the expected state is MarkedForDelete, not
  // CheckedOutByMe.
  v.on_server("mine", "m").in_base("mine", "m").locked("mine", "@me", "dev-1");
  auto r = v.compare();
  // The source of a detected move is left out of vanished, so the bookkeeping does not take it for
  // a delete as well.
  EXPECT_EQ(r.vanished, (std::vector<std::string>{"gone", "mine"}));
  EXPECT_EQ(r.detected_moves, (std::vector<DetectedMove>{{"old/name", "new/name"}}));
  EXPECT_EQ(state_of(r, "gone"), FileState{MarkedForDelete{}});
  EXPECT_EQ(state_of(r, "mine"), FileState{MarkedForDelete{}});
  EXPECT_EQ(state_of(r, "old/name"), FileState{MovedAway{"new/name"}});
  EXPECT_EQ(state_of(r, "new/name"), FileState(MovedHere{"old/name", true, BlockedBy{"@other", "@other name"}}));
}

TEST(Compare, RecordedMoves) {
  Views v;
  // a -> b, target on disk, source gone.
  v.on_server("a", "1").in_base("a", "1").on_disk("b", "1");
  v.changelist.moves["b"] = {"a", false};
  // c -> d, target missing while the source is there.
  v.on_server("c", "2").in_base("c", "2").on_disk("c", "2");
  v.changelist.moves["d"] = {"c", true};
  // e -> f, both missing; one untracked file holds e's content.
  v.on_server("e", "3").in_base("e", "3").on_disk("elsewhere", "3");
  v.changelist.moves["f"] = {"e", false};
  // g -> h, target on disk, source back and marked for add.
  v.on_disk("g", "4").on_disk("h", "4");
  v.changelist.moves["h"] = {"g", false};
  // The mark for add wins over the move: g is expected as MarkedForAdd, not as moved away to h.
  v.changelist.add.insert("g");
  auto r = v.compare();
  EXPECT_EQ(state_of(r, "b"), FileState(MovedHere{"a", false, std::nullopt}));
  EXPECT_EQ(state_of(r, "a"), FileState{MovedAway{"b"}});
  EXPECT_EQ(r.unmoved_targets, (std::vector<std::string>{"d"}));
  EXPECT_EQ(state_of(r, "d"), std::nullopt);
  EXPECT_EQ(state_of(r, "c"), std::nullopt);
  EXPECT_EQ(r.lost_moves, (std::vector<LostMove>{{"f", "e", "elsewhere"}}));
  EXPECT_EQ(state_of(r, "g"), FileState{MarkedForAdd{}});
  // The missing a and e are accounted for by their recorded moves, so neither is taken for a
  // deleted file.
  EXPECT_TRUE(r.vanished.empty());
  // Two files with the source's content: no suggestion.
  v.on_disk("elsewhere2", "3");
  EXPECT_EQ(v.compare().lost_moves, (std::vector<LostMove>{{"f", "e", std::nullopt}}));
}

TEST(Compare, UntrackedFiles) {
  Views v;
  v.rules = ignore::Rules::parse("*.tmp\n");
  v.on_server("Textures/rock.png", "1").on_disk("Textures/rock.png", "1");
  v.on_disk("x.tmp", "2").on_disk("aux.txt", "3").on_disk("textures/rock2.png", "4").on_disk("plain", "5");
  v.on_disk("added", "6").on_disk("bad:name", "7");
  // A mark for add does not excuse a bad name, and it gives no state to a path that is not on
  // disk.
  v.changelist.add = {"added", "bad:name", "only-in-add"};
  auto r = v.compare();
  EXPECT_EQ(state_of(r, "x.tmp"), std::nullopt);
  ASSERT_TRUE(state_of(r, "aux.txt"));
  EXPECT_EQ(std::get<NamingIssue>(*state_of(r, "aux.txt")).reason, protocol::names::check_windows_name("aux.txt"));
  EXPECT_EQ(state_of(r, "textures/rock2.png"),
            FileState{NamingIssue{"clashes with \u201cTextures\u201d when case or accents are ignored"}});
  EXPECT_EQ(state_of(r, "plain"), FileState{NotAdded{}});
  EXPECT_EQ(state_of(r, "added"), FileState{MarkedForAdd{}});
  EXPECT_TRUE(std::holds_alternative<NamingIssue>(*state_of(r, "bad:name")));
  EXPECT_EQ(state_of(r, "only-in-add"), std::nullopt);
}

// The clash test of a few untracked paths reads only the paths that can clash with them; its
// answers must be those of an index over every path, with few untracked paths and with many.
TEST(Compare, ClashesAreThoseOfTheWholeIndex) {
  const std::vector<std::string> server = {"A/b", "Art/Tex/a", "CAF\xc3\x89/y", "Docs/readme", "key"};
  // The Kelvin sign, U+212A, folds to k and so is set against "key". Its literal is split because
  // a hex escape takes in every hex digit after it, and the e of "ey" would join the last byte.
  const std::vector<std::string> untracked = {"a/c",
                                              "a/d",
                                              "Art/tex/b",
                                              "Art/Tex/c",
                                              "Caf\xc3\xa9/x",
                                              "README",
                                              "readme",
                                              "\xe2\x84\xaa"
                                              "ey",
                                              "Docs/README",
                                              "Docs/other",
                                              "plain/file",
                                              "Art/TEX"};
  // There are 12 untracked paths without padding and 52 with it, and both sizes must give the same
  // answers.
  for (const std::size_t padding : {0, 40}) {
    Views v;
    for (const auto& path : server) v.on_server(path, "s").on_disk(path, "s");
    for (const auto& path : untracked) v.on_disk(path, "u");
    for (std::size_t i = 0; i < padding; ++i) v.on_disk("pad/f" + std::to_string(i), "p");
    // The index also holds the path being asked about, so find_clash has to pass over an exact
    // match, or "plain/file" could not come out as NotAdded.
    protocol::names::FoldIndex whole;
    for (const auto& [path, f] : v.server) whole.insert(path);
    for (const auto& [path, f] : v.local) whole.insert(path);
    const auto r = v.compare();
    for (const auto& path : untracked) {
      SCOPED_TRACE(path + " padding " + std::to_string(padding));
      const auto reason = whole.find_clash(path);
      EXPECT_EQ(state_of(r, path), reason ? FileState{NamingIssue{*reason}} : FileState{NotAdded{}});
    }
    // Fixed answers too, so a mistake shared by the index and the comparison would still show.
    EXPECT_EQ(state_of(r, "a/d"),
              FileState{NamingIssue{"clashes with \u201cA\u201d when case or accents are ignored"}});
    EXPECT_EQ(state_of(r, "plain/file"), FileState{NotAdded{}});
  }
}

TEST(CompareFor, DecidesOnlyWhatItCan) {
  Views v;
  v.on_server("t", "s").in_base("t", "s").on_disk("t", "s");
  v.on_disk("u", "1");
  v.on_server("gone", "g").in_base("gone", "g");
  const LocalFiles before = v.local;
  const auto previous_pending = v.compare();  // "gone" is vanished: pending lists
  v.server.erase("gone");
  v.base.erase("gone");
  const auto previous_clean = v.compare();

  // Works on a copy, so each case starts from v; the 2s differ from the 1s of on_disk, so the
  // entry changes even when the hash does not.
  auto changed = [&](std::string path, std::optional<std::string> hash) {
    Views w = v;
    w.local[path] = LocalFile{2, 2, std::move(hash), true};
    return w;
  };
  // A tracked file edited, then back to the server's content.
  auto edited = changed("t", "x");
  auto r = compare_states_for(edited.inputs(), previous_clean, before, {"t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(state_of(*r, "t"), FileState{Modified{}});
  auto back = changed("t", "s");
  // The previous result is given the Modified state that fits the edited files, so the recompare
  // must take an entry away, not merely add none.
  auto with_state = previous_clean;
  with_state.states["t"] = Modified{};
  r = compare_states_for(back.inputs(), with_state, edited.local, {"t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(state_of(*r, "t"), std::nullopt);
  // An untracked file changed keeps its state unless lists are pending.
  auto untracked = changed("u", "2");
  r = compare_states_for(untracked.inputs(), previous_clean, before, {"u"});
  ASSERT_TRUE(r);
  EXPECT_EQ(state_of(*r, "u"), FileState{NotAdded{}});
  // With "gone" still listed as vanished, new content in an untracked file could pair the two as a
  // move, which takes a whole comparison to tell.
  EXPECT_FALSE(compare_states_for(untracked.inputs(), previous_pending, before, {"u"}));
  // Appearing, vanishing and changelist paths give up.
  auto appeared = changed("new", "9");
  EXPECT_FALSE(compare_states_for(appeared.inputs(), previous_clean, before, {"new"}));
  Views removed = v;
  removed.local.erase("t");
  EXPECT_FALSE(compare_states_for(removed.inputs(), previous_clean, before, {"t"}));
  auto in_add = changed("t", "x");
  in_add.changelist.add.insert("t");
  EXPECT_FALSE(compare_states_for(in_add.inputs(), previous_clean, before, {"t"}));
  auto in_move = changed("t", "x");
  // Here t is the source of the move and not its key, and that is enough to give up.
  in_move.changelist.moves["z"] = {"t", false};
  EXPECT_FALSE(compare_states_for(in_move.inputs(), previous_clean, before, {"t"}));
}

}  // namespace
}  // namespace norvane::workspace
