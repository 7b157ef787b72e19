/*
 * Pins down how moves are recorded, split and looked up, and the exact JSON a changelist is read
 * from and written to. Most tests compare the written text, which covers all four parts at once,
 * so a leftover entry in any of them fails the test. The record cases run from a table of stored
 * JSON, moves and resulting JSON; the others build a changelist in place. Two lifetime cases pass
 * the changelist views of its own strings.
 */
#include "local_db/changelist.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace norvane::local_db {
namespace {

// The arguments of one record_move call, in the same order.
struct Move {
  const char* from;
  const char* to;
  bool detected;
};

// The moves are applied in turn to one changelist, so a later one sees what the earlier ones left.
struct RecordCase {
  const char* name;
  const char* before;  // stored JSON
  std::vector<Move> moves;
  const char* after;
};

// GoogleTest finds this by its name and parameter types and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordMove : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordMove, LeavesTheExpectedChangelist) {
  const auto& c = GetParam();
  auto changelist = Changelist::from_json(c.before);
  ASSERT_TRUE(changelist) << changelist.error();
  for (const auto& m : c.moves) changelist->record_move(m.from, m.to, m.detected);
  EXPECT_EQ(write_changelist_json(*changelist), c.after);
}

// Also the expected text where moves cancel out: the four keys are written even when there is
// nothing under them.
constexpr const char* kEmpty = R"({"add":[],"del":[],"delFolders":[],"moves":{}})";

// The chain case moves a to b and b to c and expects a single entry, c from a, since the server
// still knows the file as a. The two detected cases differ only in the second step: true then
// false gives false, true then true stays true. Moving x onto t replaces the entry t from s, and
// the last case shows that unrelated marks such as "keep" and "other" survive. The case names
// become test names, for which GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordMove,
    ::testing::Values(
        RecordCase{"chain_keeps_first_source",
                   kEmpty,
                   {{"a", "b", false}, {"b", "c", false}},
                   R"({"add":[],"del":[],"delFolders":[],"moves":{"c":{"from":"a","detected":false}}})"},
        RecordCase{"back_home_leaves_nothing",
                   R"({"add":["a"],"del":["a"],"delFolders":[],"moves":{}})",
                   {{"a", "b", false}, {"b", "a", false}},
                   kEmpty},
        RecordCase{"detected_then_command_is_not_detected",
                   kEmpty,
                   {{"a", "b", true}, {"b", "c", false}},
                   R"({"add":[],"del":[],"delFolders":[],"moves":{"c":{"from":"a","detected":false}}})"},
        RecordCase{"two_detected_steps_stay_detected",
                   kEmpty,
                   {{"a", "b", true}, {"b", "c", true}},
                   R"({"add":[],"del":[],"delFolders":[],"moves":{"c":{"from":"a","detected":true}}})"},
        RecordCase{"same_source_drops_the_other_entry",
                   R"({"add":[],"del":[],"delFolders":[],"moves":{"b":{"from":"a","detected":false}}})",
                   {{"a", "c", false}},
                   R"({"add":[],"del":[],"delFolders":[],"moves":{"c":{"from":"a","detected":false}}})"},
        RecordCase{"onto_another_target_replaces_it",
                   R"({"add":[],"del":[],"delFolders":[],"moves":{"t":{"from":"s","detected":true}}})",
                   {{"x", "t", false}},
                   R"({"add":[],"del":[],"delFolders":[],"moves":{"t":{"from":"x","detected":false}}})"},
        RecordCase{
            "target_leaves_add_and_source_leaves_del",
            R"({"add":["b","keep"],"del":["a","other"],"delFolders":["f"],"moves":{}})",
            {{"a", "b", false}},
            R"({"add":["keep"],"del":["other"],"delFolders":["f"],"moves":{"b":{"from":"a","detected":false}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitMove, TurnsTheMoveIntoAnAddAndADelete) {
  Changelist changelist;
  changelist.record_move("a", "b", true);
  auto split = changelist.split_move("b");
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (MoveEntry{"a", true}));
  EXPECT_EQ(write_changelist_json(changelist), R"({"add":["b"],"del":["a"],"delFolders":[],"moves":{}})");

  // Moves are found by new path only: "a" is now just a deleted source and "zzz" was never there,
  // so both calls must return nothing and change nothing.
  const auto before = changelist;
  EXPECT_FALSE(changelist.split_move("a"));
  EXPECT_FALSE(changelist.split_move("zzz"));
  EXPECT_EQ(changelist, before);
}

// Callers look paths up in the changelist itself (the moved-paths view borrows its strings) and
// hand them straight back; the operations must not read them after dropping the entry they live in.
TEST(SplitMove, AndRecordMoveTakePathsHeldByTheChangelistItself) {
  Changelist changelist;
  changelist.record_move("a", "b", true);
  {
    // The view gets its own block because record_move drops the strings it borrows; it must not be
    // read after that call.
    const auto view = changelist.moved_paths();
    const auto& [source, target] = *view.begin();
    changelist.record_move(target, source, false);  // b back to a
  }
  EXPECT_EQ(write_changelist_json(changelist), kEmpty);

  changelist.record_move("a", "b", true);
  const auto view = changelist.moved_paths();
  // view.at("a") is "b", a view of the very key that split_move takes out of the map.
  auto split = changelist.split_move(view.at("a"));
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (MoveEntry{"a", true}));
  EXPECT_EQ(write_changelist_json(changelist), R"({"add":["b"],"del":["a"],"delFolders":[],"moves":{}})");
}

// The shared source has to come from stored JSON, because record_move removes any other entry with
// the same source. The text lists c before b, so the win of c comes from path order and not from
// reading order.
TEST(MovedPaths, LooksUpBySourceAndTheGreaterNewPathWinsASharedSource) {
  auto changelist =
      Changelist::from_json(R"({"add":[],"del":[],"delFolders":[],"moves":{"c":{"from":"a","detected":false},)"
                            R"("b":{"from":"a","detected":false},"y":{"from":"x","detected":true}}})");
  ASSERT_TRUE(changelist) << changelist.error();
  const auto view = changelist->moved_paths();
  const std::map<std::string_view, std::string_view> expected{{"a", "c"}, {"x", "y"}};
  EXPECT_EQ(view, expected);
}

TEST(ChangelistJson, WritesTheCompactSortedForm) {
  Changelist changelist;
  EXPECT_EQ(write_changelist_json(changelist), kEmpty);
  changelist.add = {"a.txt"};
  changelist.record_move("x/old.bin", "y/new.bin", false);
  EXPECT_EQ(
      write_changelist_json(changelist),
      R"({"add":["a.txt"],"del":[],"delFolders":[],"moves":{"y/new.bin":{"from":"x/old.bin","detected":false}}})");
  // Byte order: a path sorts before its longer forms, upper case before lower, and UTF-8 after ASCII.
  changelist = {};
  // The quote (0x22) sorts before the slash (0x2F), so a"q comes ahead of a/b, and the two UTF-8
  // bytes of the last path start at 0xC3, above all ASCII.
  changelist.del = {"b", "a/b", "a", "B", "\xc3\xa9", "a\"q"};
  EXPECT_EQ(write_changelist_json(changelist),
            "{\"add\":[],\"del\":[\"B\",\"a\",\"a\\\"q\",\"a/b\",\"b\",\"\xc3\xa9\"],\"delFolders\":[],\"moves\":{}}");
  // The expected text is a raw string, so its \n is a backslash and an n: the line break in the
  // path must be written escaped.
  EXPECT_EQ((MoveEntry{"p\nq", true}).serialize(), R"({"from":"p\nq","detected":true})");
}

TEST(ChangelistJson, ReadsTheStoredForms) {
  struct Case {
    const char* text;
    const char* written;  // null: the read fails
    // Only a part of the message is matched, so the reader's wording can change around it. An
    // empty part matches any message and checks just that the read fails.
    const char* error_part;
  };
  // The readable forms cover surrounding spaces, keys in another order, an unknown key that is
  // skipped, a repeated path that collapses, and arrays in place of objects. A repeated path under
  // moves keeps its last entry, whereas a repeated top-level key is an error.
  const Case cases[] = {
      {R"( {"moves":{},"delFolders":[],"del":["z","a","z"],"add":[],"extra":{"n":[1,null]}} )",
       R"({"add":[],"del":["a","z"],"delFolders":[],"moves":{}})", nullptr},
      {R"([["a"],[],[],{"n":["o",true]}])",
       R"({"add":["a"],"del":[],"delFolders":[],"moves":{"n":{"from":"o","detected":true}}})", nullptr},
      {R"({"add":[],"del":[],"delFolders":[],"moves":{"n":{"from":"o","detected":false},"n":{"from":"p","detected":true}}})",
       R"({"add":[],"del":[],"delFolders":[],"moves":{"n":{"from":"p","detected":true}}})", nullptr},
      {R"({"add":[],"del":[],"moves":{}})", nullptr, "delFolders"},
      {R"({"moves":{}})", nullptr, "`add`"},
      {R"({"add":[],"add":[],"del":[],"delFolders":[],"moves":{}})", nullptr, "add"},
      {R"({"add":null,"del":[],"delFolders":[],"moves":{}})", nullptr, "null"},
      {R"({"add":[1],"del":[],"delFolders":[],"moves":{}})", nullptr, "string"},
      {R"({"add":[],"del":[],"delFolders":[],"moves":{"n":{"from":"o","detected":"yes"}}})", nullptr, "bool"},
      {R"({"add":[],"del":[],"delFolders":[],"moves":{"n":{"from":"o"}}})", nullptr, "detected"},
      {R"({"add":[],"del":[],"delFolders":[],"moves":{"n":["o"]}})", nullptr, "struct MoveEntry with 2 elements"},
      {R"([[],[]])", nullptr, "struct Changelist with 4 elements"},
      {R"("text")", nullptr, "struct Changelist"},
      {R"({"add":[],"del":[],"delFolders":[],"moves":{}} x)", nullptr, "trailing"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Adds the input text to a failure message, which would otherwise not tell which case of the
    // loop it came from.
    SCOPED_TRACE(c.text);
    auto read = Changelist::from_json(c.text);
    if (c.written != nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(write_changelist_json(*read), c.written);
    } else {
      // Has to be an ASSERT: calling error() on a result that holds a value is undefined, so the
      // test must stop here if the read succeeds.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

}  // namespace
}  // namespace norvane::local_db
