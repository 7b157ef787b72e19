#include "local_db/path_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace norvane::local_db {
namespace {

using Table = PathMap<int>;
using Reference = std::map<std::string, int, std::less<>>;

std::vector<std::pair<std::string, int>> rows_of(const Table& table) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [path, value] : table) out.emplace_back(path, value);
  return out;
}
std::vector<std::pair<std::string, int>> rows_of(const Reference& map) {
  return {map.begin(), map.end()};
}

// Every read the callers make (find, ordered iteration both ways, bounds) against an ordered map of
// the same rows.
void expect_same(const Table& table, const Reference& map, const std::vector<std::string>& probes) {
  ASSERT_EQ(table.size(), map.size());
  ASSERT_EQ(rows_of(table), rows_of(map));
  std::vector<std::pair<std::string, int>> backwards;
  for (auto it = table.end(); it != table.begin();) {
    --it;
    backwards.emplace_back(it->first, it->second);
  }
  std::vector<std::pair<std::string, int>> expected(map.rbegin(), map.rend());
  ASSERT_EQ(backwards, expected);
  for (const auto& probe : probes) {
    auto found = table.find(probe);
    ASSERT_EQ(found != table.end(), map.contains(probe)) << probe;
    ASSERT_EQ(table.contains(probe), map.contains(probe)) << probe;
    if (found != table.end()) {
      ASSERT_EQ(found->second, map.at(probe));
      auto next = std::next(found);
      auto expected_next = std::next(map.find(probe));
      ASSERT_EQ(next == table.end(), expected_next == map.end()) << probe;
      if (next != table.end()) {
        ASSERT_EQ(next->first, expected_next->first);
      }
    }
    auto low = table.lower_bound(probe);
    auto expected_low = map.lower_bound(probe);
    ASSERT_EQ(low == table.end(), expected_low == map.end()) << probe;
    if (low != table.end()) {
      ASSERT_EQ(low->first, expected_low->first) << probe;
    }
    auto high = table.upper_bound(probe);
    auto expected_high = map.upper_bound(probe);
    ASSERT_EQ(high == table.end(), expected_high == map.end()) << probe;
    if (high != table.end()) {
      ASSERT_EQ(high->first, expected_high->first) << probe;
    }
  }
}

// The walks' key tests agree with the text's own order, for the one copy two tables share, for equal
// text in two copies and for a key that is another's start (the same first byte, a shorter view).
TEST(KeyOrder, SharedCopiesAndEqualTextReadAsTheTextDoes) {
  const std::string text = "Content/Set1/Asset1.txt";
  const std::string copy = text;
  const std::string later = "Content/Set1/Asset2.txt";
  const std::string_view whole(text), start(text.data(), 12);
  struct Case {
    std::string_view a, b;
  };
  for (const auto& [a, b] : {Case{whole, whole}, Case{whole, copy}, Case{copy, whole}, Case{whole, later},
                             Case{later, whole}, Case{start, whole}, Case{whole, start}}) {
    SCOPED_TRACE(std::string(a) + " | " + std::string(b));
    EXPECT_EQ(same_key(a, b), a == b);
    EXPECT_EQ(key_before(a, b), a < b);
  }
}

// Rows put at the end, between others, over erased ones, erased by key and by position, assigned
// through iterators, copied and compacted, in a seeded random order; each step is checked against
// a std::map doing the same.
TEST(PathMaps, ReadLikeAnOrderedMapThroughEveryKindOfChange) {
  std::mt19937 random(20261216);
  std::vector<std::string> paths;
  for (int folder = 0; folder < 6; ++folder)
    for (int file = 0; file < 6; ++file) paths.push_back("f" + std::to_string(folder) + "/" + std::to_string(file));
  paths.push_back("f1");
  paths.push_back("f1!x");
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> probes = paths;
  probes.push_back("");
  probes.push_back("f1/");
  probes.push_back("zz");

  for (int round = 0; round < 40; ++round) {
    Table table;
    Reference map;
    // A sorted load, as from the state database, of a random part of the paths.
    for (const auto& path : paths) {
      if (random() % 2) continue;
      table.insert_or_assign(table.end(), path, int(path.size()));
      map.insert_or_assign(path, int(path.size()));
    }
    for (int step = 0; step < 60; ++step) {
      const std::string& path = paths[random() % paths.size()];
      const int value = int(random() % 1000);
      switch (random() % 7) {
        case 0:
          table[path] = value;
          map[path] = value;
          break;
        case 1:
          EXPECT_EQ(table.insert_or_assign(path, value).second, map.insert_or_assign(path, value).second);
          break;
        case 2:
          EXPECT_EQ(table.try_emplace(path, value).second, map.try_emplace(path, value).second);
          break;
        case 3:
          EXPECT_EQ(table.erase(path), map.erase(path));
          break;
        case 4: {
          auto it = table.lower_bound(path);
          auto expected = map.lower_bound(path);
          if (it == table.end()) break;
          auto next = table.erase(it);
          auto expected_next = map.erase(expected);
          ASSERT_EQ(next == table.end(), expected_next == map.end());
          if (next != table.end()) {
            EXPECT_EQ(next->first, expected_next->first);
          }
          break;
        }
        case 5:
          for (auto& [key, stored] : table) stored += 1;
          for (auto& [key, stored] : map) stored += 1;
          break;
        case 6:
          if (random() % 2) {
            Table copy(table);
            EXPECT_TRUE(copy == table);
            table = std::move(copy);
          } else {
            table.compact();
          }
          break;
      }
      expect_same(table, map, probes);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(PathMaps, KeysReadAsTextAndCopiesShareIt) {
  Table table{{"b", 2}, {"a", 1}};
  const auto& [path, value] = *table.begin();
  const std::string text = path;
  EXPECT_EQ(text, "a");
  EXPECT_EQ("x/" + path, "x/a");
  EXPECT_EQ(path + "/y", "a/y");
  EXPECT_EQ(value, 1);
  EXPECT_EQ(table.at("b"), 2);
  EXPECT_THROW((void)table.at("c"), std::out_of_range);
  const Table copy = table;
  EXPECT_EQ(copy.begin()->first.data(), table.begin()->first.data());
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(copy.size(), 2u);
}

// A studio-sized table, whose rows and text outgrow the allocator's buffers into whole pages: loaded in
// order, copied, changed, compacted and let go, each row found as it was put.
TEST(PathMaps, LargeTablesKeepEveryRowThroughCopiesAndCompaction) {
  constexpr int kRows = 120000;
  auto path_of = [](int i) { return "Content/Set" + std::to_string(i / 100) + "/Asset" + std::to_string(i) + ".txt"; };
  std::vector<std::string> paths;
  for (int i = 0; i < kRows; ++i) paths.push_back(path_of(i));
  std::sort(paths.begin(), paths.end());
  Table table;
  for (int i = 0; i < kRows; ++i) table.insert_or_assign(paths[i], i);
  Table copy = table;
  for (int i = 0; i < kRows; i += 3) copy.erase(paths[i]);
  copy.insert_or_assign("Content/Set0/Asset0.txt!", -1);
  copy.compact(true);
  ASSERT_EQ(table.size(), std::size_t(kRows));
  ASSERT_EQ(copy.size(), std::size_t(kRows - (kRows + 2) / 3 + 1));
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(table.at(paths[i]), i) << paths[i];
    ASSERT_EQ(copy.contains(paths[i]), i % 3 != 0) << paths[i];
  }
  EXPECT_EQ(copy.at("Content/Set0/Asset0.txt!"), -1);
  table.clear();
  EXPECT_EQ(copy.find(paths[1])->first, paths[1]);
}

// A table takes the text of another for the paths both hold, in every place a row can sit (in order,
// beside the rows, erased), copies the rest, reads as before and outlives the other table.
TEST(PathMaps, SharePathsWithAnotherTable) {
  struct Case {
    const char* name;
    std::vector<std::string> other, rows, later, erased;
  };
  const Case cases[] = {
      {"the same paths", {"a", "b/c", "d"}, {"a", "b/c", "d"}, {}, {}},
      {"some only here", {"b/c"}, {"a", "b/c", "d"}, {}, {}},
      {"none there", {}, {"a", "b"}, {}, {}},
      {"more there", {"a", "a/x", "b", "c", "e"}, {"a", "c"}, {}, {}},
      {"rows beside and erased", {"a", "b", "c", "d"}, {"b", "d"}, {"a", "c", "z"}, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = std::make_unique<PathMap<std::string>>();
    for (const auto& path : c.other) other->insert_or_assign(path, "there");
    Table table;
    Reference map;
    for (const auto& path : c.rows) table.insert_or_assign(table.end(), path, int(path.size()));
    for (const auto& path : c.later) table.insert_or_assign(path, 7);  // before the rows: beside them
    for (const auto& path : c.erased) table.erase(path);
    for (const auto& [path, value] : table) map.insert_or_assign(path, value);
    std::vector<std::string> probes = c.rows;
    probes.insert(probes.end(), c.later.begin(), c.later.end());
    probes.insert(probes.end(), c.erased.begin(), c.erased.end());

    table.share_paths_with(*other);
    for (const auto& [path, value] : table) {
      auto there = other->find(path);
      if (there != other->end()) {
        EXPECT_EQ(path.data(), there->first.data()) << path;
      }
    }
    other.reset();
    expect_same(table, map, probes);
    table.insert_or_assign("y", 1);
    map.insert_or_assign("y", 1);
    table.compact(true);
    expect_same(table, map, probes);
  }
}

// A table filled from another's keys, each found by a cursor, views the other's text and keeps it
// alive; paths the other lacks are copied. The paths come forwards, go back, and fall between rows.
TEST(PathMaps, RowsFilledThroughACursorViewTheOtherTablesText) {
  struct Case {
    const char* name;
    std::vector<std::string> other, later, erased, asked;
  };
  const Case cases[] = {
      {"in order", {"a", "b/c", "d"}, {}, {}, {"a", "b/c", "d"}},
      {"some missing", {"a", "c", "e"}, {}, {}, {"a", "b", "c", "d", "e", "f"}},
      {"going back", {"a", "b", "c", "d"}, {}, {}, {"c", "d", "a", "b", "d", "a"}},
      {"rows beside", {"b", "d"}, {"a", "c", "e"}, {}, {"a", "b", "c", "d", "e"}},
      {"an erased row", {"a", "b", "c"}, {}, {"b"}, {"a", "b", "c"}},
      {"empty", {}, {}, {}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = std::make_unique<PathMap<std::string>>();
    for (const auto& path : c.other) other->insert_or_assign(other->end(), path, "there");
    for (const auto& path : c.later) other->insert_or_assign(path, "beside");
    for (const auto& path : c.erased) other->erase(path);
    Table table;
    Reference map;
    table.hold_text_of(*other);
    PathCursor<std::string> cursor(*other);
    int n = 0;
    std::map<std::string, const char*> viewed;
    for (const auto& path : c.asked) {
      const PathKey* key = cursor.find(path);
      ASSERT_EQ(key != nullptr, other->contains(path)) << path;
      if (key) {
        ASSERT_EQ(*key, path);
        table.insert_or_assign_held(*key, ++n);
        viewed[path] = key->data();
      } else {
        table.insert_or_assign(path, ++n);
      }
      map.insert_or_assign(path, n);
    }
    other.reset();  // the table keeps the text it views
    expect_same(table, map, c.asked);
    for (const auto& [path, data] : viewed) EXPECT_EQ(table.find(path)->first.data(), data) << path;
    table.compact(true);
    expect_same(table, map, c.asked);
  }
}

// A run of rows keyed by another table's keys goes in at once only where each would go at the end: after
// the last row, with no rows beside the vector and none erased. Otherwise nothing changes.
TEST(PathMaps, RunsOfHeldRowsGoInAtOnceOnlyAfterTheLastRow) {
  struct Case {
    const char* name;
    std::vector<std::string> rows, beside, erased, run;
    bool appended;
  };
  const Case cases[] = {
      {"into an empty table", {}, {}, {}, {"a", "b"}, true},
      {"after the last row", {"a", "b"}, {}, {}, {"c", "d/e"}, true},
      {"an empty run", {"a"}, {"0"}, {}, {}, true},
      {"starting at the last row", {"a", "b"}, {}, {}, {"b", "c"}, false},
      {"starting before it", {"a", "c"}, {}, {}, {"b", "d"}, false},
      {"rows beside the vector", {"b"}, {"a"}, {}, {"c"}, false},
      {"an erased row", {"a", "b"}, {}, {"a"}, {"c"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathMap<std::string> other;
    for (const auto& path : c.run) other.insert_or_assign(other.end(), path, "there");
    Table table;
    Reference map;
    table.hold_text_of(other);
    for (const auto& path : c.rows) table.insert_or_assign(table.end(), path, 1);
    for (const auto& path : c.beside) table.insert_or_assign(path, 2);
    for (const auto& path : c.erased) table.erase(path);
    for (const auto& [path, value] : table) map.insert_or_assign(std::string(path), value);
    std::vector<std::pair<PathKey, int>> run;
    for (const auto& [key, value] : other) run.emplace_back(key, 3);
    EXPECT_EQ(table.append_held_in_order(run.begin(), run.end()), c.appended);
    if (c.appended)
      for (const auto& path : c.run) map.insert_or_assign(path, 3);
    expect_same(table, map, c.run);
    if (c.appended) {
      for (const auto& [key, value] : other) EXPECT_EQ(table.find(key)->first.data(), key.data());
    }
  }
}

// A row erased and put back leaves the table with no erased rows: a run then goes in at once, and every
// row of it is found, walked and erased as any other (the erased-row marks cover the rows appended).
TEST(PathMaps, ARunAfterARowPutBackIsFoundWalkedAndErased) {
  PathMap<std::string> other;
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back("b" + std::to_string(1000 + i));
  for (const auto& path : paths) other.insert_or_assign(other.end(), path, "there");
  Table table;
  table.hold_text_of(other);
  table.insert_or_assign("a", 1);
  table.erase("a");
  table.insert_or_assign("a", 1);
  std::vector<std::pair<PathKey, int>> run;
  for (const auto& [key, value] : other) run.emplace_back(key, 3);
  ASSERT_TRUE(table.append_held_in_order(run.begin(), run.end()));
  for (const auto& path : paths) EXPECT_TRUE(table.contains(path)) << path;
  EXPECT_EQ(table.erase(paths[150]), 1u);
  EXPECT_EQ(std::distance(table.begin(), table.end()), 200);
  EXPECT_FALSE(table.contains(paths[150]));
}

// Room reserved for rows that never came goes back; room that was about right stays.
TEST(PathMaps, FitGivesBackRoomForRowsThatNeverCame) {
  Table table;
  table.reserve(1000);
  for (int i = 0; i < 100; ++i) table.insert_or_assign(table.end(), "p" + std::to_string(1000 + i), i);
  table.fit();
  EXPECT_LT(table.capacity(), 120u);
  EXPECT_EQ(table.size(), 100u);
  EXPECT_EQ(table.at("p1050"), 50);
  Table close;
  close.reserve(105);
  for (int i = 0; i < 100; ++i) close.insert_or_assign(close.end(), "p" + std::to_string(1000 + i), i);
  close.fit();
  EXPECT_EQ(close.capacity(), 105u);
}

}  // namespace
}  // namespace norvane::local_db
