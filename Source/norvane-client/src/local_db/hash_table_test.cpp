#include "local_db/hash_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace norvane::local_db {
namespace {

HashTable table_of(const HashMap& rows) {
  HashTable table;
  for (const auto& [path, row] : rows) table.load_row(path, row.hash, row.size, row.mtime_ns, row.settled);
  table.finish_load();
  return table;
}

// Every change, on a loaded row, on a later row and on a removed one, is seen at once and stays the
// same through a compaction, which folds in many later rows at once.
TEST(HashTable, ChangesAreSeenAtOnceAndSurviveCompaction) {
  HashMap expected{{"a/x", {"h1", 1, 10, true}}, {"a/y", {"h2", 2, 20, false}}, {"b", {"h3", 3, 30, true}}};
  HashTable table = table_of(expected);
  EXPECT_EQ(table, expected);
  EXPECT_EQ(table.at("a/y").hash, "h2");
  EXPECT_FALSE(table.contains("a"));
  EXPECT_THROW((void)table.at("c"), std::out_of_range);

  struct Step {
    const char* what;
    std::string path;
    std::optional<CachedHash> value;  // none: erase
  };
  const Step steps[] = {
      {"a loaded row, its id kept", "a/x", CachedHash{"h1", 5, 50, false}},
      {"a loaded row, a new id", "b", CachedHash{"h9", 9, 90, true}},
      {"a new row", "c", CachedHash{"h4", 4, 40, true}},
      {"a loaded row removed", "a/y", std::nullopt},
      {"the removed row again", "a/y", CachedHash{"h5", 6, 60, true}},
      {"a new row removed", "c", std::nullopt},
      {"a new row again", "c", CachedHash{"h6", 7, 70, false}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.value) {
      table.insert_or_assign(step.path, *step.value);
      expected.insert_or_assign(step.path, *step.value);
    } else {
      EXPECT_EQ(table.erase(step.path), 1u);
      EXPECT_EQ(table.erase(step.path), 0u);
      expected.erase(step.path);
    }
    EXPECT_EQ(table, expected);
    EXPECT_EQ(table.to_map(), expected);
  }

  for (int i = 0; i < 1000; ++i) {
    const CachedHash row{"id" + std::to_string(i), i, i, true};
    table.insert_or_assign("many/" + std::to_string(i), row);
    expected.insert_or_assign("many/" + std::to_string(i), row);
  }
  table.compact();
  EXPECT_EQ(table, expected);
  EXPECT_EQ(table.at("many/999").hash, "id999");
  EXPECT_EQ(table.erase("a/x"), 1u);
  expected.erase("a/x");
  EXPECT_EQ(table, expected);
}

// A path read twice keeps its later row; an empty table answers nothing.
TEST(HashTable, LoadingKeepsTheLaterRowOfAPath) {
  HashTable table;
  table.load_row("p", "old", 1, 1, true);
  table.load_row("q", "other", 2, 2, true);
  table.load_row("p", "new", 3, 3, false);
  table.load_row("q", "again", 4, 4, true);
  std::vector<std::size_t> dropped;
  table.finish_load([&](std::size_t row) { dropped.push_back(row); });
  EXPECT_EQ(table, (HashMap{{"p", {"new", 3, 3, false}}, {"q", {"again", 4, 4, true}}}));
  EXPECT_EQ(dropped, (std::vector<std::size_t>{0, 1}));
  std::vector<std::string> visited;
  table.visit_loaded([&](std::string_view path, ContentId&) { visited.emplace_back(path); });
  EXPECT_EQ(visited, (std::vector<std::string>{"p", "q"}));  // the rows kept, in the order loaded

  HashTable empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.find("p"), nullptr);
  EXPECT_EQ(empty.erase("p"), 0u);
  empty.insert_or_assign("p", {"h", 1, 1, true});
  EXPECT_EQ(empty.at("p").hash, "h");
}

// Finds along a walk give what single finds give, whatever lies at the row after the last one found:
// the next path, a row that lost to a later one, a removed row, a path only among the later rows, none.
TEST(HashTable, FindsAlongAWalkAgreeWithSingleFinds) {
  HashTable table;
  for (const char* path : {"a", "b", "c", "d", "e", "f"}) table.load_row(path, std::string("id-") + path, 1, 1, true);
  table.load_row("c", "id-c2", 2, 2, true);  // the row of "c" read first loses to this one, at the end
  table.finish_load();
  EXPECT_EQ(table.erase("e"), 1u);
  table.insert_or_assign("bb", {"id-bb", 3, 3, true});  // a later row, beside the loaded ones
  table.insert_or_assign("e", {"id-e2", 4, 4, true});   // the removed row back
  const std::vector<std::string> walks[] = {
      {"a", "b", "bb", "c", "d", "e", "f", "g"},  // byte order
      {"b", "c", "c", "a", "f", "e", "x"},        // a path twice, order broken, a path never held
      {"d", "e", "f", "c"},
  };
  for (const auto& walk : walks) {
    HashTable::Along along;
    for (const auto& path : walk) {
      SCOPED_TRACE(path);
      EXPECT_EQ(table.find(path, along), table.find(path));
    }
  }
  EXPECT_EQ(table.at("c").hash, "id-c2");
}

// A studio-sized table, whose rows, index and text outgrow the allocator's buffers into whole pages:
// every row found, changed and compacted as a small table's.
TEST(HashTable, LargeTablesKeepEveryRowThroughChangesAndCompaction) {
  constexpr int kRows = 120000;
  auto path_of = [](int i) { return "Content/Set" + std::to_string(i / 100) + "/Asset" + std::to_string(i) + ".txt"; };
  HashTable table;
  table.reserve(kRows);
  for (int i = kRows - 1; i >= 0; --i) table.load_row(path_of(i), "id" + std::to_string(i), i, i, true);
  table.finish_load();
  for (int i = 0; i < kRows; i += 2) table.insert_or_assign(path_of(i), {"new" + std::to_string(i), i, i, false});
  for (int i = 0; i < kRows / 4; ++i) table.insert_or_assign("later/" + std::to_string(i), {"l", i, i, true});
  table.compact();
  ASSERT_EQ(table.size(), std::size_t(kRows + kRows / 4));
  for (int i = 0; i < kRows; ++i) {
    const CachedHashRow* row = table.find(path_of(i));
    ASSERT_NE(row, nullptr) << i;
    ASSERT_EQ(row->hash, (i % 2 == 0 ? "new" : "id") + std::to_string(i));
    ASSERT_EQ(row->settled, i % 2 != 0);
  }
  EXPECT_EQ(table.at("later/7").size, 7);
}

}  // namespace
}  // namespace norvane::local_db
