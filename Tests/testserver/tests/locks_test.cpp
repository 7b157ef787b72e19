/*
 * Exercises the LockTable on its own, with the head tree replaced by a predicate and times given
 * as plain text. Checkout and release go by the owner's account and device together, while unlock
 * and the grouped results go by account alone. Each test fills a fresh table, and its later steps
 * rely on the locks taken earlier.
 */
#include "locks.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

using Paths = std::vector<std::string>;

// Two owners share an account and differ in device, which shows whether a rule looks at both.
const LockOwner kAnnaDesk{"@anna", "desk"}, kAnnaLaptop{"@anna", "laptop"}, kBoDesk{"@bo", "bo-desk"};

bool in_head(const std::string& p) {
  return p != "gone.txt";
}

TEST(ServerLocks, CheckoutSortsEveryPathIntoOneList) {
  LockTable t;
  auto first = t.checkout({"a.txt", "b.txt", "gone.txt"}, kAnnaDesk, in_head, "t1");
  EXPECT_EQ(first.locked, (Paths{"a.txt", "b.txt"}));
  EXPECT_EQ(first.missing, (Paths{"gone.txt"}));

  struct Case {
    std::string name;
    LockOwner who;
    bool already, conflict;
  } cases[] = {
      {"same account, same device", kAnnaDesk, true, false},
      {"same account, other device", kAnnaLaptop, false, true},
      {"other account", kBoDesk, false, true},
  };
  for (const auto& c : cases) {
    auto r = t.checkout({"a.txt"}, c.who, in_head, "t2");
    EXPECT_EQ(r.already.size(), c.already ? 1u : 0u) << c.name;
    ASSERT_EQ(r.conflicts.size(), c.conflict ? 1u : 0u) << c.name;
    if (c.conflict) {
      EXPECT_EQ(r.conflicts[0].owner, kAnnaDesk) << c.name;
    }
    EXPECT_TRUE(r.locked.empty()) << c.name;
  }
  // Neither the holder's repeat nor the conflicts at t2 touched the lock's time.
  EXPECT_EQ(t.find("a.txt")->locked_at, "t1");
}

TEST(ServerLocks, ReleaseTakesOnlyTheBearersOwnLocks) {
  LockTable t;
  t.checkout({"a.txt"}, kAnnaDesk, in_head, "t");
  t.checkout({"b.txt"}, kBoDesk, in_head, "t");
  auto other_device = t.release({"a.txt"}, kAnnaLaptop);
  // The right account on the wrong device releases nothing, so the desk can still release a.txt
  // next.
  EXPECT_EQ(other_device.not_held, Paths{"a.txt"});
  auto r = t.release({"a.txt", "b.txt", "c.txt"}, kAnnaDesk);
  EXPECT_EQ(r.released, Paths{"a.txt"});
  EXPECT_EQ(r.not_held, (Paths{"b.txt", "c.txt"}));
  EXPECT_NE(t.find("b.txt"), nullptr);
}

TEST(ServerLocks, UnlockReleasesFoldersAndRespectsRoles) {
  LockTable t;
  t.checkout({"art/a.png", "art/sub/b.png", "artwork.png"}, kAnnaDesk, in_head, "t");
  t.checkout({"art/c.png"}, kBoDesk, in_head, "t");

  ReleasedByHolder none;
  // All or nothing: Anna's own two locks under art/ stay too, and all four remain.
  EXPECT_FALSE(t.unlock({"art"}, "@anna", false, none));  // bo's lock is under art/
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(t.list().size(), 4u);

  ReleasedByHolder own;
  EXPECT_TRUE(t.unlock({"art/sub/"}, "@anna", false, own));
  EXPECT_EQ(own["@anna"], Paths{"art/sub/b.png"});

  ReleasedByHolder by_admin;
  EXPECT_TRUE(t.unlock({"art"}, "@admin", true, by_admin));
  // b.png went with the unlock before, so only a.png is left of Anna's under art/.
  EXPECT_EQ(by_admin["@anna"], Paths{"art/a.png"});
  EXPECT_EQ(by_admin["@bo"], Paths{"art/c.png"});
  EXPECT_NE(t.find("artwork.png"), nullptr);  // a sibling that merely starts with the folder's name
}

TEST(ServerLocks, ReleasesByPredicateGroupedByHolder) {
  LockTable t;
  t.checkout({"a", "b"}, kAnnaDesk, in_head, "t");
  t.checkout({"c"}, kAnnaLaptop, in_head, "t");
  t.checkout({"d"}, kBoDesk, in_head, "t");
  EXPECT_EQ(t.count_if([](const Lock& l) { return l.owner.device == "desk"; }), 2u);
  auto released = t.release_if([](const Lock& l) { return l.owner.account == "@anna"; });
  // Locks from the desk and the laptop come together under the one account.
  EXPECT_EQ(released["@anna"], (Paths{"a", "b", "c"}));
  EXPECT_EQ(t.list().size(), 1u);
}

}  // namespace
}  // namespace testserver
