/*
 * Runs the connection and statement wrapper against real SQLite databases held in memory. The
 * database tests each start from memory(), which hands over a fresh table t, and several use
 * count() to see which rows survived. Statements come from cached() where reuse is being tested
 * and from prepare() elsewhere. The UTF-8 check needs no database and is fed byte strings
 * directly.
 */
#include "local_db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace norvane::sqlite {
namespace {

// Each ":memory:" connection has a database of its own, so tests share no rows. Column v has no
// declared type and so keeps the storage class of what is bound, which the typeof() and reader
// checks rely on.
Connection memory() {
  auto conn = Connection::open(":memory:", kOpenReadWrite | kOpenCreate, 100);
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)"));
  // A Connection can only be moved, so it is moved out of the Result that holds it.
  return std::move(*conn);
}

std::int64_t count(Connection& conn) {
  auto stmt = conn.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(stmt && stmt->step());
  return *stmt->integer(0);
}

TEST(Sqlite, CachedStatementsAreReusedWithTheirBindingsClearedAndEvictedPastSixteen) {
  auto conn = memory();
  {
    auto insert = conn.cached("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    // Leaving this block ends the statement and puts it back in the cache, where the next block's
    // identical SQL finds it.
    ASSERT_TRUE(insert->run_with("a", std::int64_t{1}));
  }
  {
    auto again = conn.cached("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(again && again->bind(1, "b"));
    ASSERT_TRUE(again->run());  // ?2 was cleared: NULL, not the 1 of the previous use
    auto value = conn.prepare("SELECT typeof(v) FROM t WHERE k = 'b'");
    ASSERT_TRUE(value && value->step());
    EXPECT_EQ(*value->text(0), "null");
  }
  // Seventeen other statements push the first one out; it is prepared again and still works.
  for (int i = 0; i < 17; ++i) {
    auto other = conn.cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(other && other->step());
  }
  auto insert = conn.cached("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(insert && insert->run_with("c", std::int64_t{3}));
  EXPECT_EQ(count(conn), 3);
}

TEST(Sqlite, BindAllRefusesAWrongNumberOfParameters) {
  auto conn = memory();
  auto insert = conn.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  // The count is checked before anything is bound or stepped. Without that, ?2 would stay NULL and
  // the row would go in.
  auto bound = insert->run_with("only one");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code, SQLITE_RANGE);
  EXPECT_EQ(count(conn), 0);
}

TEST(Sqlite, AFailedTransactionRollsBackAndReportsTheFirstFailure) {
  auto conn = memory();
  auto result = conn.transaction([&]() -> Result<void> {
    auto insert = conn.prepare("INSERT INTO t (k, v) VALUES (?1, 1)");
    if (!insert) return std::unexpected(insert.error());
    if (auto ran = insert->run_with("x"); !ran) return ran;
    // The constraint failure undoes only this second insert and leaves the transaction open, so
    // the first row goes only with the ROLLBACK in transaction().
    return insert->run_with("x");  // the same key again
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  // The extended code is 1555, and 1555 & 0xff gives 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(result.error().primary(), SQLITE_CONSTRAINT);
  EXPECT_NE(result.error().message.find("UNIQUE"), std::string::npos);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count(conn), 0);

  // BEGIN fails inside an open transaction, so this success also shows that the rollback ended the
  // earlier one.
  ASSERT_TRUE(conn.transaction([&]() -> Result<void> { return conn.exec("INSERT INTO t VALUES ('y', 2)"); }));
  EXPECT_EQ(count(conn), 1);
}

// An empty text is text whatever its view points at; only the absence of a value is NULL.
TEST(Sqlite, AnEmptyTextIsBoundAsText) {
  auto conn = memory();
  auto insert = conn.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  // A default view has a null data pointer, which sqlite3_bind_text would store as NULL if it were
  // passed on unchanged.
  ASSERT_TRUE(insert->run_with("default view", std::string_view{}));
  ASSERT_TRUE(insert->run_with("empty string", std::string{}));
  auto kinds = conn.query_text("SELECT group_concat(typeof(v), ',') FROM t");
  ASSERT_TRUE(kinds && *kinds);
  EXPECT_EQ(**kinds, "text,text");
}

TEST(Sqlite, ReadersRefuseNullOtherTypesAndInvalidUtf8) {
  auto conn = memory();
  // In x'c328' the byte c3 opens a two-byte character but 28 cannot continue one; the CAST
  // relabels the blob as text without checking it.
  ASSERT_TRUE(
      conn.exec("INSERT INTO t VALUES ('int', 5), ('text', '5'), ('null', NULL), ('bad', CAST(x'c328' AS TEXT)),"
                "('real', 1.5), ('good', 'h\xc3\xa9')"));
  auto select = conn.prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(select);
  struct Case {
    const char* key;
    bool is_text;
    bool is_integer;
  };
  for (const auto& c : {Case{"int", false, true}, Case{"text", true, false}, Case{"null", false, false},
                        Case{"bad", false, false}, Case{"real", false, false}, Case{"good", true, false}}) {
    SCOPED_TRACE(c.key);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, as it has
    // been from the second case on.
    select->reset();
    ASSERT_TRUE(select->bind_all(c.key));
    ASSERT_TRUE(*select->step());
    auto text = select->text(0);
    EXPECT_EQ(text.has_value(), c.is_text);
    if (!text) {
      EXPECT_EQ(text.error().code, SQLITE_MISMATCH);
    }
    EXPECT_EQ(select->integer(0).has_value(), c.is_integer);
  }
}

TEST(Sqlite, Utf8Check) {
  // Longer texts cross the eight-byte steps taken over ASCII: a character split across a step, a bad
  // byte after whole ASCII steps or in the middle of one.
  for (const char* ok : {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "Content/Maps/Level1.umap",
                         "abcdefg\xc3\xa9hijklmnop", "abcdef\xf0\x9f\x98\x80ghijklmnopq"})
    EXPECT_TRUE(is_utf8(ok)) << ok;
  // In order: a byte UTF-8 never uses, a lone lead byte, an overlong "/", a surrogate, a value
  // above U+10FFFF and a cut-off character. In the last text the lead byte is byte 16, the end of
  // the second eight-byte step.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82",
                          "abcdefghijklmnop\xff", "abcdefghij\xc0\xafklmnopqr", "abcdefghijklmno\xc3"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvane::sqlite
