// The cached content ids of a workspace as one flat table: the rows loaded from the state database in
// one pass sit in a vector in the order read, found through an open-addressed index of row numbers
// tagged with their paths' hashes (each hash made as its row is read),
// their paths in large blocks of text and their ids shared, so a workspace of many files costs a few allocations
// instead of three per file and needs no sorting. Rows recorded later go to a small map beside it
// until the next compaction folds them in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local_db/content_id.h"
#include "local_db/pages.h"

namespace norvane::local_db {

// A content id cached for a local file, with the size and time the file had when hashed.
struct CachedHash {
  std::string hash;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool settled = true;  // hashed at least 2 s after the file's last change
  bool operator==(const CachedHash&) const = default;
};
using HashMap = std::unordered_map<std::string, CachedHash>;

// One row as the table hands it out; it stays valid until the row is assigned again, erased, or the
// table is compacted. The id is shared with the scan's files that hold it.
struct CachedHashRow {
  ContentId hash;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool settled = true;
};

class HashTable {
 public:
  HashTable() = default;
  HashTable(HashTable&&) noexcept = default;
  HashTable& operator=(HashTable&&) noexcept = default;

  // Bulk loading: rows in any order, then `finish_load` indexes them. A later row for a path wins;
  // `dropped` is told the place (among the rows as loaded, in rising order) of each row that lost.
  void load_row(std::string_view path, std::string_view hash, std::int64_t size, std::int64_t mtime_ns, bool settled);
  void finish_load(const std::function<void(std::size_t)>& dropped = {});
  // Before `finish_load`: takes `later`'s loaded rows in after these, as if loaded here (the later half
  // of a table read side by side), their paths copied into this table's text.
  void append_loaded(HashTable&& later);
  // Calls `visit(path, id)` for each row loaded, in the order loaded (after `finish_load`, those kept),
  // so that the ids left empty by `load_row` can be given.
  template <class Visit>
  void visit_loaded(Visit&& visit) {
    visit_loaded(0, rows_.size(), visit);
  }
  // The same for the rows loaded in places [from, to).
  template <class Visit>
  void visit_loaded(std::size_t from, std::size_t to, Visit&& visit) {
    for (std::size_t i = from; i < to; ++i) visit(rows_[i].path, rows_[i].value.hash);
  }
  std::size_t rows_loaded() const { return rows_.size(); }
  void reserve(std::size_t rows) { rows_.reserve(rows); }

  const CachedHashRow* find(std::string_view path) const;
  // Where a walk of finds in byte order is along the loaded rows. Rows loaded in byte order (as the
  // table is written) are then found one after the other, without the index.
  struct Along {
    std::size_t next = 0;
  };
  // The same as find(path), looking first at the row after the one the last find along `along` found.
  const CachedHashRow* find(std::string_view path, Along& along) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // Throws std::out_of_range when the path has no row.
  const CachedHashRow& at(std::string_view path) const;
  std::size_t size() const { return live_ + later_.size(); }
  bool empty() const { return size() == 0; }

  void insert_or_assign(std::string_view path, const CachedHash& value);
  std::size_t erase(std::string_view path);

  // Calls `visit(path, row)` for every row, in no set order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& row : rows_)
      if (row.live) visit(row.path, row.value);
    for (const auto& [path, later] : later_) visit(std::string_view(path), later.value);
  }

  // Folds the later rows into the sorted ones and drops the text of replaced rows, once enough has
  // piled up. Every row handed out before is invalid after.
  void compact();

  HashMap to_map() const;
  // The same rows, however each table holds them.
  friend bool operator==(const HashTable& table, const HashMap& map);
  friend bool operator==(const HashTable& a, const HashTable& b);

 private:
  struct Row {
    std::string_view path;
    CachedHashRow value;
    bool live = true;
    std::uint32_t hash = 0;  // of the path (path_hash)
  };
  struct Later {
    CachedHashRow value;
  };

  static std::uint32_t path_hash(std::string_view path);
  std::string_view keep(std::string_view text);
  Row* find_loaded(std::string_view path);
  const Row* find_loaded(std::string_view path) const;
  // The index slot that holds the row of `path`, whose path_hash is `hash`, or the empty slot where it
  // would go.
  std::size_t slot_of(std::string_view path, std::uint32_t hash) const;
  void build_index();
  // Indexes the rows, marking each that lost to a later row for its path; false when one did.
  bool index_rows();
  void rebuild();

  struct GiveBack {
    std::size_t bytes = 0;
    void operator()(char* at) const noexcept { give_bytes(at, bytes); }
  };

  std::vector<Row, PagedAllocator<Row>> rows_;
  // Per slot, 0 when empty, else the row's path_hash in the upper half and its row number + 1 in the
  // lower: a look passes the other paths' slots without reading their rows. A path's first slot is its
  // hash scaled to the index's length (about a third longer than the rows).
  std::vector<std::uint64_t, PagedAllocator<std::uint64_t>> index_;
  std::vector<std::unique_ptr<char[], GiveBack>> blocks_;
  std::size_t block_left_ = 0;
  char* block_at_ = nullptr;
  std::size_t live_ = 0;
  std::size_t stale_bytes_ = 0;  // path text no live row views any more
  std::size_t text_bytes_ = 0;
  std::map<std::string, Later, std::less<>> later_;
};

}  // namespace norvane::local_db
