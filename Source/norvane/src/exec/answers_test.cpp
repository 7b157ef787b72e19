// The answers of the workspace-file commands as the wire sees them: key order, null forms and the keys
// left out.
#include <gtest/gtest.h>

#include "exec/files.h"

namespace norvane::exec::files {
namespace {

namespace w = workspace;

// Has a row for each alternative that status_entry_json handles, and two for MovedHere: one with
// nobody blocking, where both texts must be null, and one with a holder. The reason with quotes in
// it checks the escaping.
TEST(StatusEntry, EveryStateAsItsWireForm) {
  const std::pair<w::FileState, std::string> cases[] = {
      {w::Modified{}, R"({"detail":null,"path":"Content/a.png","status":"modified"})"},
      {w::Outdated{12, true},
       R"({"detail":{"headRevision":12,"withChanges":true},"path":"Content/a.png","status":"outdated"})"},
      {w::CheckedOutByMe{false}, R"({"detail":{"modified":false},"path":"Content/a.png","status":"checkedOutByMe"})"},
      {w::LockedByOther{"@ann", "Ann"},
       R"({"detail":{"holder":"@ann","holderDisplayName":"Ann"},"path":"Content/a.png","status":"lockedByOther"})"},
      {w::LockedByMeElsewhere{"laptop"},
       R"({"detail":{"deviceName":"laptop"},"path":"Content/a.png","status":"lockedByMeElsewhere"})"},
      {w::MarkedForAdd{}, R"({"detail":null,"path":"Content/a.png","status":"markedForAdd"})"},
      {w::MarkedForDelete{}, R"({"detail":null,"path":"Content/a.png","status":"markedForDelete"})"},
      {w::NotAdded{}, R"({"detail":null,"path":"Content/a.png","status":"notAdded"})"},
      {w::NamingIssue{"bad \"name\""},
       R"({"detail":{"reason":"bad \"name\""},"path":"Content/a.png","status":"namingIssue"})"},
      {w::MovedHere{"old/a.png", false, std::nullopt},
       R"({"detail":{"blockedBy":null,"blockedByDisplayName":null,"detected":false,"from":"old/a.png"},"path":"Content/a.png","status":"movedHere"})"},
      {w::MovedHere{"old/a.png", true, w::BlockedBy{"@ann", "Ann"}},
       R"({"detail":{"blockedBy":"@ann","blockedByDisplayName":"Ann","detected":true,"from":"old/a.png"},"path":"Content/a.png","status":"movedHere"})"},
      {w::MovedAway{"new/a.png"}, R"({"detail":{"to":"new/a.png"},"path":"Content/a.png","status":"movedAway"})"},
  };
  // Compares the written text, not parsed values, so a change in key order or a dropped null fails
  // too.
  for (const auto& [state, wire] : cases) EXPECT_EQ(json::to_json(status_entry_json("Content/a.png", state)), wire);
}

// Starts from an entry with no optional field set and adds to copies of it, so each difference in
// the text comes from the fields set in between.
TEST(HistoryRows, KeysPresentOnlyWithTheirValues) {
  protocol::HistoryEntry plain;
  plain.revision = 3;
  plain.change = "edit";
  plain.path = "a.txt";
  plain.author = "@a";
  plain.at = "T";
  plain.description = "d";
  EXPECT_EQ(json::to_json(serialize_change(plain)),
            R"({"author":"@a","change":"edited","date":"T","description":"d","path":"a.txt","revision":3})");
  // Sets every optional field. The expected text has "fromPath" between "description" and "hash"
  // although it is added after the fixed keys, which pins the ordering by key.
  auto full = plain;
  full.change = "rename";
  full.from = "old.txt";
  full.hash = "h";
  full.size = 9;
  full.rolledBackTo = 1;
  EXPECT_EQ(
      json::to_json(serialize_change(full)),
      R"({"author":"@a","change":"renamed","date":"T","description":"d","fromPath":"old.txt","hash":"h","path":"a.txt","revertedTo":1,"revision":3,"size":9})");
  // A hash without a size shows neither.
  auto half = plain;
  // The row must equal the plain one exactly, so a lone hash leaves no trace, not even a null.
  half.hash = "h";
  EXPECT_EQ(json::to_json(serialize_change(half)), json::to_json(serialize_change(plain)));
  // The four words the protocol is known to use here, then "rollback", which change_word doesn't
  // list and which must fall back to "edited".
  const std::pair<std::string, std::string> words[] = {
      {"add", "added"}, {"delete", "deleted"}, {"rename", "renamed"}, {"edit", "edited"}, {"rollback", "edited"}};
  for (const auto& [change, word] : words) {
    auto e = plain;
    e.change = change;
    EXPECT_EQ(*serialize_change(e).find("change")->if_string(), word);
  }
}

// The first row carries an "extra" member that must not be copied. The second has only a number,
// so its other four keys must be there as null.
TEST(RevisionRows, CopiedFromTheServerWithNullForWhatIsMissing) {
  auto reply = json::parse_value(
      R"({"revisions":[{"number":4,"author":"@a","at":"T","description":"d","changes":2,"extra":1},{"number":3}]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      json::to_json(serialize_revision(*reply)),
      R"([{"author":"@a","changes":2,"date":"T","description":"d","number":4},{"author":null,"changes":null,"date":null,"description":null,"number":3}])");
  // Three replies of the wrong shape: no "revisions", one that is an object, and a top level that
  // is an array. Each must give an empty list without failing.
  for (const char* odd : {R"({})", R"({"revisions":{}})", R"([])"}) {
    auto value = json::parse_value(odd);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::to_json(serialize_revision(*value)), "[]") << odd;
  }
}

// Checks the border between a folder and a name that merely begins alike, then the two ways of
// asking for everything.
TEST(LockRows, NamedPathsAndWhatLiesBeneathThem) {
  auto lock = [](std::string path) {
    return protocol::LockView{path, "@ann", "Ann", "dev-1", "laptop", "2026-01-01T00:00:00Z"};
  };
  // "Artwork/y.png" shares its first three letters with "Art" but isn't beneath it, while the lock
  // on "Art" itself must be kept.
  const std::vector<protocol::LockView> locks{lock("Art/x.png"), lock("Artwork/y.png"), lock("Art")};
  EXPECT_EQ(json::to_json(serialize_lock_rows(locks, {"Art"})),
            R"([{"deviceName":"laptop","holder":"@ann","holderDisplayName":"Ann","path":"Art/x.png"},)"
            R"({"deviceName":"laptop","holder":"@ann","holderDisplayName":"Ann","path":"Art"}])");
  // No names at all skips the filter, so all three locks are returned.
  EXPECT_EQ(serialize_lock_rows(locks, {}).if_array()->size(), 3u);
  // One empty name gets the same three by another way: it goes through under_named, which takes it
  // as the root.
  EXPECT_EQ(serialize_lock_rows(locks, {""}).if_array()->size(), 3u);
  // "Art/x" begins "Art/x.png", but the next character is a dot and not a slash, so no row is
  // left.
  EXPECT_EQ(serialize_lock_rows(locks, {"Art/x"}).if_array()->size(), 0u);
}

}  // namespace
}  // namespace norvane::exec::files
