/*
 * Checks the rules that decide whether a list of file changes may be submitted. Each test starts
 * from a small history, one held lock and one registered content, builds changes with short
 * helpers and compares the refusals as "path:code" texts. An empty list means that the submit is
 * accepted.
 */
#include "submits.h"

#include "chunk_store.h"
#include "content_registry.h"
#include "digest.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

// The first two differ only in the device, which shows that a lock belongs to the account and
// device together.
const LockOwner kAnna{"@anna", "desk"}, kAnnaOnLaptop{"@anna", "laptop"}, kBo{"@bo", "bo-desk"};

// Head: Art/Hero.png and doc.txt at revision 1; the content "new" is registered.
class SubmitCheck : public ::testing::Test {
 protected:
  // The chunk must be in the store before the content made of it is registered. doc.txt is locked
  // by kBo, so a change to it by anyone else is refused for the lock.
  void SetUp() override {
    store.put(chunk_hash("new"), "new");
    auto r = contents.register_contents({{{chunk_hash("new"), 3}}}, store);
    // Takes the id that registration gave. If the content were refused, std::get would throw and
    // the test would stop here.
    fresh = std::get<std::vector<ContentEntry>>(r)[0].id;
    history.commit("@anna", "t", "first",
                   {{"add", "Art/Hero.png", {}, "h1", 1, {}, {}}, {"add", "doc.txt", {}, "h2", 1, {}, {}}});
    locks.checkout(
        {"doc.txt"}, kBo, [](const std::string&) { return true; }, "t");
  }

  // The helpers use the registered content and its true size of 3, so a change fails only for the
  // rule under test.
  Change add(std::string path) { return {"add", std::move(path), {}, fresh, 3, {}, {}}; }
  Change edit(std::string path, BaseVersion base) {
    return {"edit", std::move(path), {}, fresh, 3, std::move(base), {}};
  }
  Change rename(std::string from, std::string path, BaseVersion base) {
    return {"rename", std::move(path), std::move(from), fresh, 3, std::move(base), {}};
  }
  Change remove(std::string path, BaseVersion base) {
    return {"delete", std::move(path), {}, {}, {}, std::move(base), {}};
  }

  // Keeps the order in which the refusals come, so the tests fix that order as well.
  std::vector<std::string> codes(const std::vector<Change>& changes, const LockOwner& who = kAnna, bool safe = true) {
    std::vector<std::string> out;
    for (const auto& r : check_changes(changes, who, {history, locks, contents, safe}))
      out.push_back(r.path + ":" + r.code);
    return out;
  }

  // Must be declared before the store: members are built in this order and destroyed in reverse,
  // so the folder exists before the store opens it and is removed after the store is gone.
  ScratchDir dir;
  ChunkStore store{dir.path()};
  ContentRegistry contents;
  History history;
  LockTable locks;
  std::string fresh;
};

using Codes = std::vector<std::string>;

TEST_F(SubmitCheck, RefusesEachBadChangeByItsRule) {
  // Rows that rename doc.txt run as kBo, who holds its lock; as kAnna they would be refused for
  // the lock too. Clashing new names are reported for both paths, but two changes at one path only
  // once. A stale rename is reported at its source, a case-only one at its target.
  struct Case {
    std::string name;
    std::vector<Change> changes;
    Codes refused;
    LockOwner who = kAnna;
  } cases[] = {
      {"a sound add", {add("new.txt")}, {}},
      {"a sound edit", {edit("Art/Hero.png", {1, "h1"})}, {}},
      {"doubled slash", {add("a//b.txt")}, {"a//b.txt:bad-path"}},
      {"decomposed accent", {add("cafe\xcc\x81.txt")}, {"cafe\xcc\x81.txt:bad-path"}},
      {"reserved name", {add("con.txt")}, {"con.txt:unsafe-name"}},
      {"folder spelled in another case", {add("art/x.png")}, {"art/x.png:unsafe-name"}},
      {"two new paths clashing", {add("x/A.txt"), add("x/a.txt")}, {"x/A.txt:unsafe-name", "x/a.txt:unsafe-name"}},
      {"case-only rename", {rename("Art/Hero.png", "Art/hero.png", {1, "h1"})}, {"Art/hero.png:case-only-rename"}},
      {"add over a file", {add("Art/Hero.png")}, {"Art/Hero.png:already-exists"}},
      {"stale base", {edit("Art/Hero.png", {1, "h0"})}, {"Art/Hero.png:outdated"}},
      {"edit of a gone file", {edit("gone.txt", {1, "h1"})}, {"gone.txt:outdated"}},
      {"rename from a stale source", {rename("Art/Hero.png", "Art/Villain.png", {0, "h1"})}, {"Art/Hero.png:outdated"}},
      {"two changes at one path", {add("n.txt"), add("n.txt")}, {"n.txt:path-conflict"}},
      {"two renames onto one path",
       {rename("Art/Hero.png", "n.txt", {1, "h1"}), rename("doc.txt", "n.txt", {1, "h2"})},
       {"n.txt:path-conflict"},
       kBo},
      {"a chain of moves",
       {rename("Art/Hero.png", "x/y.png", {1, "h1"}), rename("doc.txt", "Art/Hero.png", {1, "h2"})},
       {},
       kBo},
      {"a delete and an add of one path", {remove("Art/Hero.png", {1, "h1"}), add("Art/Hero.png")}, {}},
      // Changes apply in order: a path is taken again only after the change that leaves it.
      {"a move onto a path a later move leaves",
       {rename("doc.txt", "Art/Hero.png", {1, "h2"}), rename("Art/Hero.png", "x/y.png", {1, "h1"})},
       {"Art/Hero.png:already-exists"},
       kBo},
      {"two files trading places",
       {rename("Art/Hero.png", "doc.txt", {1, "h1"}), rename("doc.txt", "Art/Hero.png", {1, "h2"})},
       {"doc.txt:already-exists"},
       kBo},
      {"an add before the delete of its path",
       {add("Art/Hero.png"), remove("Art/Hero.png", {1, "h1"})},
       {"Art/Hero.png:already-exists"}},
      {"someone else's lock", {edit("doc.txt", {1, "h2"})}, {"doc.txt:locked-by-other"}},
      {"unregistered content", {{"add", "u.txt", {}, std::string(64, 'a'), 3, {}, {}}}, {"u.txt:missing-content"}},
      {"wrong size", {{"add", "u.txt", {}, fresh, 4, {}, {}}}, {"u.txt:missing-content"}},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(c.changes, c.who), c.refused) << c.name;
}

// kAnna's own lock lets her edit from the desk, but the same account on the laptop counts as
// someone else.
TEST_F(SubmitCheck, LocksCountPerAccountAndDevice) {
  locks.checkout(
      {"Art/Hero.png"}, kAnna, [](const std::string&) { return true; }, "t");
  EXPECT_EQ(codes({edit("Art/Hero.png", {1, "h1"})}, kAnna), Codes{});
  EXPECT_EQ(codes({edit("Art/Hero.png", {1, "h1"})}, kAnnaOnLaptop), Codes{"Art/Hero.png:locked-by-other"});
  EXPECT_EQ(codes({edit("doc.txt", {1, "h2"})}, kBo), Codes{});
}

TEST_F(SubmitCheck, SafeNamingCanBeTurnedOff) {
  EXPECT_EQ(codes({add("con.txt"), add("art/x.png")}, kAnna, false), Codes{});
  // Turning safe naming off lifts only the naming rules; a malformed path is still refused.
  EXPECT_EQ(codes({add("a/./b")}, kAnna, false), Codes{"a/./b:bad-path"});
}

TEST(SubmitPaths, TouchedPathsHoldSourcesAndTargetsOnce) {
  std::vector<Change> changes = {{"rename", "b", "a", "h", 1, BaseVersion{1, "h"}, {}},
                                 {"edit", "c", {}, "h", 1, BaseVersion{1, "h"}, {}},
                                 {"delete", "a", {}, {}, {}, BaseVersion{1, "h"}, {}}};
  // "a" is both the source of the rename and the path of the delete, yet it is listed once.
  EXPECT_EQ(touched_paths(changes), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace testserver
