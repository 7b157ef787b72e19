// A table keyed by workspace path, read like an ordered map but held flat: the rows in one vector in
// byte order, their paths in shared blocks of text, so a table of many files costs a few large
// allocations instead of two or three per file, and a copy shares the text of its source.
//
// Rows that come in order (the state database's, the scan's) are put at the end. A later row that
// falls between them goes to a small ordered map beside the vector; an erased row is marked. Copying
// folds both into the copy's vector, as does `compact`. Iterators and references stay valid until the
// table is changed by anything but assigning values in place, as with a vector (a std::map's stay).
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "local_db/pages.h"

namespace norvane::local_db {

// A path as a table's key: a view of the table's text that reads as text and converts to a string.
struct PathKey : std::string_view {
  PathKey() = default;
  constexpr PathKey(std::string_view text) : std::string_view(text) {}  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(data(), size()); }  // NOLINT(google-explicit-constructor)

  friend std::string operator+(const std::string& a, PathKey b) { return std::string(a).append(b); }
  friend std::string operator+(std::string&& a, PathKey b) { return std::move(a.append(b)); }
  friend std::string operator+(PathKey a, const std::string& b) { return std::string(a) + b; }
  friend std::string operator+(PathKey a, std::string_view b) { return std::string(a).append(b); }
  friend std::string operator+(PathKey a, const char* b) { return std::string(a).append(b); }
  friend std::string operator+(PathKey a, char b) { return std::string(a) + b; }
  friend std::string operator+(const char* a, PathKey b) { return std::string(a).append(b); }
};

// The tables share one copy of a path's text where they can (the server's list and the scan's files
// take the base's), so ordered walks over several of them first see whether two keys are that copy.
inline bool same_key(std::string_view a, std::string_view b) {
  return (a.data() == b.data() && a.size() == b.size()) || a == b;
}
inline bool key_before(std::string_view a, std::string_view b) {
  return !(a.data() == b.data() && a.size() == b.size()) && a < b;
}

// The least text a path takes, for sizing a table's text from its rows.
inline constexpr std::size_t kPathBytesAtLeast = 16;

// Append-only text in blocks; copies share the blocks written so far and write only into new ones.
class KeyText {
 public:
  KeyText() = default;
  KeyText(const KeyText& other) : blocks_(other.blocks_), bytes_(other.bytes_) {}
  KeyText& operator=(const KeyText& other) {
    if (this != &other) *this = KeyText(other);
    return *this;
  }
  KeyText(KeyText&& other) noexcept { swap(other); }
  KeyText& operator=(KeyText&& other) noexcept {
    KeyText(std::move(other)).swap(*this);
    return *this;
  }
  void swap(KeyText& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(at_, other.at_);
    std::swap(left_, other.left_);
    std::swap(bytes_, other.bytes_);
    std::swap(next_size_, other.next_size_);
  }

  std::string_view keep(std::string_view text);
  // Makes the next blocks large enough for `bytes` (up to the largest size), for text whose amount is
  // known ahead: a large table's text then comes in whole pages from the start.
  void expect(std::size_t bytes);
  // Holds `other`'s blocks as well, so that views of its text stay valid as long as this one's.
  void hold(const KeyText& other) {
    blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
    bytes_ += other.bytes_;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::vector<std::shared_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t bytes_ = 0;
  std::size_t next_size_ = 4096;
};

template <class V>
class PathMap {
 public:
  using key_type = PathKey;
  using mapped_type = V;
  using value_type = std::pair<const PathKey, V>;
  using size_type = std::size_t;

 private:
  using Later = std::map<PathKey, V, std::less<>>;

  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const PathMap, PathMap>;
    using LaterIt = std::conditional_t<Const, typename Later::const_iterator, typename Later::iterator>;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = PathMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    Iter(Map* map, std::size_t row, LaterIt later) : map_(map), row_(row), later_(later) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other)  // NOLINT(google-explicit-constructor)
        : map_(other.map_), row_(other.row_), later_(other.later_) {}

    reference operator*() const { return on_row() ? map_->rows_[row_] : *later_; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      if (on_row())
        row_ = map_->live_from(row_ + 1);
      else
        ++later_;
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    Iter& operator--() {
      std::size_t row = row_;
      while (row > 0 && map_->is_dead(row - 1)) --row;
      const bool has_row = row > 0;
      const bool has_later = later_ != map_->later_.begin();
      if (has_row && (!has_later || std::prev(later_)->first < map_->rows_[row - 1].first))
        row_ = row - 1;
      else
        --later_;
      return *this;
    }
    Iter operator--(int) {
      Iter before = *this;
      --*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.row_ == b.row_ && a.later_ == b.later_; }

   private:
    friend class PathMap;
    template <bool>
    friend class Iter;
    bool on_row() const {
      return row_ < map_->rows_.size() && (later_ == map_->later_.end() || map_->rows_[row_].first < later_->first);
    }

    Map* map_ = nullptr;
    std::size_t row_ = 0;
    LaterIt later_{};
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  PathMap() = default;
  PathMap(std::initializer_list<std::pair<const std::string, V>> rows) {
    for (const auto& [path, value] : rows) insert_or_assign(path, value);
  }
  PathMap(const PathMap& other) { other.copy_into(*this); }
  PathMap& operator=(const PathMap& other) {
    if (this != &other) {
      PathMap copy(other);
      swap(copy);
    }
    return *this;
  }
  PathMap(PathMap&& other) noexcept { swap(other); }
  PathMap& operator=(PathMap&& other) noexcept {
    PathMap(std::move(other)).swap(*this);
    return *this;
  }
  void swap(PathMap& other) noexcept {
    rows_.swap(other.rows_);
    dead_.swap(other.dead_);
    std::swap(dead_count_, other.dead_count_);
    later_.swap(other.later_);
    text_.swap(other.text_);
  }

  iterator begin() { return {this, live_from(0), later_.begin()}; }
  iterator end() { return {this, rows_.size(), later_.end()}; }
  const_iterator begin() const { return {this, live_from(0), later_.begin()}; }
  const_iterator end() const { return {this, rows_.size(), later_.end()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  std::size_t size() const { return rows_.size() - dead_count_ + later_.size(); }
  bool empty() const { return size() == 0; }
  void reserve(std::size_t rows) { rows_.reserve(rows); }
  // Room for about `bytes` of path text ahead (see KeyText::expect).
  void expect_text(std::size_t bytes) { text_.expect(bytes); }
  // Gives back the room beyond the rows when it is more than an eighth of them (room asked for rows
  // that never came).
  void fit() {
    if ((rows_.capacity() - rows_.size()) * 8 > rows_.size() + 8) rows_.shrink_to_fit();
  }
  std::size_t capacity() const { return rows_.capacity(); }

  iterator find(std::string_view path) { return find_in(*this, path); }
  const_iterator find(std::string_view path) const { return find_in(*this, path); }
  bool contains(std::string_view path) const {
    const std::size_t row = row_at_or_after(path);
    if (row < rows_.size() && rows_[row].first == path) return !is_dead(row);
    return !later_.empty() && later_.find(path) != later_.end();
  }
  std::size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
  iterator lower_bound(std::string_view path) {
    return {this, live_from(row_at_or_after(path)), later_.lower_bound(path)};
  }
  const_iterator lower_bound(std::string_view path) const {
    return {this, live_from(row_at_or_after(path)), later_.lower_bound(path)};
  }
  iterator upper_bound(std::string_view path) { return {this, live_from(row_after(path)), later_.upper_bound(path)}; }
  const_iterator upper_bound(std::string_view path) const {
    return {this, live_from(row_after(path)), later_.upper_bound(path)};
  }
  V& at(std::string_view path) { return at_in(*this, path); }
  const V& at(std::string_view path) const { return at_in(*this, path); }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view path, Args&&... args) {
    return emplace_keyed(
        path, [&] { return PathKey(text_.keep(path)); }, std::forward<Args>(args)...);
  }

  // Moves the rows kept beside the vector (those that came out of order) into a table of their own.
  PathMap take_rows_aside() {
    PathMap aside;
    for (auto& [path, value] : later_) aside.insert_or_assign(path, std::move(value));
    later_.clear();
    return aside;
  }
  // Whether `append(other)` puts `other`'s rows after this table's in the vector, as they stand there.
  bool takes_at_end(const PathMap& other) const {
    return later_.empty() && dead_count_ == 0 && other.later_.empty() && other.dead_count_ == 0 &&
           (rows_.empty() || other.rows_.empty() || rows_.back().first < other.rows_.front().first);
  }
  // Takes `other`'s rows in: at the end, holding its text, when they all come after this table's (as
  // the halves of one table read side by side do), else row by row.
  void append(PathMap&& other) {
    other.compact(true);
    if (!later_.empty() || dead_count_ != 0 ||
        (!rows_.empty() && !other.rows_.empty() && !(rows_.back().first < other.rows_.front().first))) {
      for (auto& [path, value] : other.rows_) insert_or_assign(path, std::move(value));
      return;
    }
    text_.hold(other.text_);
    rows_.reserve(rows_.size() + other.rows_.size());
    for (auto& [path, value] : other.rows_) rows_.emplace_back(path, std::move(value));
    if (!dead_.empty()) dead_.resize(rows_.size(), false);
  }
  // Views `other`'s text from now on as well (see insert_or_assign_held).
  template <class U>
  void hold_text_of(const PathMap<U>& other) {
    text_.hold(other.text_);
  }
  // insert_or_assign, the row's key being `held` itself instead of a copy: `held` views text this
  // table holds (a key of a table given to hold_text_of).
  template <class M>
  std::pair<iterator, bool> insert_or_assign_held(PathKey held, M&& value) {
    auto placed = emplace_keyed(
        held, [&] { return held; }, std::forward<M>(value));
    if (!placed.second) placed.first->second = std::forward<M>(value);
    return placed;
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string_view path, M&& value) {
    auto placed = try_emplace(path, std::forward<M>(value));
    if (!placed.second) placed.first->second = std::forward<M>(value);
    return placed;
  }
  // Appends rows whose keys view text this table holds (as insert_or_assign_held's), in byte order each
  // after the one before, when they all come after this table's rows: one step for the whole run.
  // False, changing nothing, when they don't or when rows lie beside the vector or were erased (the
  // caller then puts them in one by one).
  template <class It>
  bool append_held_in_order(It first, It last) {
    if (first == last) return true;
    if (!later_.empty() || dead_count_ != 0 || (!rows_.empty() && !key_before(rows_.back().first, first->first)))
      return false;
    // Past the room made, the vector grows by halves as by single rows, not a run at a time.
    const std::size_t wanted = rows_.size() + static_cast<std::size_t>(last - first);
    if (wanted > rows_.capacity()) rows_.reserve(std::max(wanted, rows_.capacity() + rows_.capacity() / 2));
    for (; first != last; ++first) rows_.emplace_back(first->first, std::move(first->second));
    if (!dead_.empty()) dead_.resize(rows_.size(), false);  // a row once erased and put back left marks
    return true;
  }
  // The hint is not needed: rows in order go to the end anyway.
  template <class M>
  iterator insert_or_assign(const_iterator, std::string_view path, M&& value) {
    return insert_or_assign(path, std::forward<M>(value)).first;
  }
  template <class M>
  std::pair<iterator, bool> emplace(std::string_view path, M&& value) {
    return try_emplace(path, std::forward<M>(value));
  }
  template <class K, class M>
  std::pair<iterator, bool> insert(const std::pair<K, M>& row) {
    return try_emplace(row.first, row.second);
  }
  V& operator[](std::string_view path) { return try_emplace(path).first->second; }

  std::size_t erase(std::string_view path) {
    const std::size_t row = row_at_or_after(path);
    if (row < rows_.size() && rows_[row].first == path) {
      if (is_dead(row)) return 0;
      mark_dead(row);
      return 1;
    }
    return later_.erase(path);
  }
  iterator erase(const_iterator at) {
    iterator it{this, at.row_, later_.erase(at.later_, at.later_)};  // the same position, mutable
    if (it.on_row()) {
      mark_dead(it.row_);
      it.row_ = live_from(it.row_ + 1);
    } else {
      it.later_ = later_.erase(it.later_);
    }
    return it;
  }
  iterator erase(iterator at) { return erase(const_iterator(at)); }
  void clear() { PathMap().swap(*this); }

  // Folds the later rows in and drops the erased ones: once they are more than an eighth of the rows,
  // or `always`. Every iterator and reference is invalid after.
  void compact(bool always = false) {
    if (dead_count_ == 0 && later_.empty()) return;
    if (!always && (dead_count_ + later_.size()) * 8 <= rows_.size() + 8) return;
    PathMap copy(*this);
    swap(copy);
  }

  // Makes the rows' paths view `other`'s text where it holds the same path, and lets this table's own
  // text go: two tables of mostly the same paths keep them once. Only the paths `other` lacks are
  // copied again. Iterators stay valid.
  template <class U>
  void share_paths_with(const PathMap<U>& other) {
    share_paths_with(other, [](std::size_t, V&, const U*) {});
  }
  // The same, and calls `visit(row, value, theirs)` for each row of the vector (in order, erased ones
  // too; not the later rows), `theirs` being `other`'s value for the path or null.
  template <class U, class Visit>
  void share_paths_with(const PathMap<U>& other, Visit&& visit) {
    if (static_cast<const void*>(&other) == static_cast<const void*>(this)) {
      for (std::size_t row = 0; row < rows_.size(); ++row)
        visit(row, rows_[row].second, static_cast<const U*>(nullptr));
      return;
    }
    KeyText shared(other.text_);  // holds `other`'s blocks; what it keeps goes to blocks of its own
    auto repoint = [&](const PathKey& key, std::size_t at) {
      const bool found = at < other.rows_.size() && other.rows_[at].first == key;
      std::construct_at(const_cast<PathKey*>(&key), found ? other.rows_[at].first : PathKey(shared.keep(key)));
      return found;
    };
    std::size_t at = 0;  // both tables' rows are in byte order, erased ones too
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      auto& [key, value] = rows_[row];
      while (at < other.rows_.size() && other.rows_[at].first < key) ++at;
      const bool found = repoint(key, at);
      visit(row, value, found && !other.is_dead(at) ? &other.rows_[at].second : nullptr);
    }
    for (auto& row : later_) repoint(row.first, other.row_at_or_after(row.first));
    text_ = std::move(shared);
  }
  // Calls `visit(row, value)` for each row of the vector, in order, erased ones too (not the later rows).
  template <class Visit>
  void visit_vector_rows(Visit&& visit) {
    visit_vector_rows(0, rows_.size(), visit);
  }
  std::size_t vector_rows() const { return rows_.size(); }
  // The same for the vector's rows [from, to).
  template <class Visit>
  void visit_vector_rows(std::size_t from, std::size_t to, Visit&& visit) {
    for (std::size_t row = from; row < to; ++row) visit(row, rows_[row].second);
  }

  friend bool operator==(const PathMap& a, const PathMap& b) {
    if (a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin(), [](const value_type& x, const value_type& y) {
      return x.first == y.first && x.second == y.second;
    });
  }

 private:
  // try_emplace, the new row's key made by `make_key` (its path's text kept where this table holds it).
  template <class MakeKey, class... Args>
  std::pair<iterator, bool> emplace_keyed(std::string_view path, MakeKey&& make_key, Args&&... args) {
    if (rows_.empty() || rows_.back().first < path) {
      if (!later_.empty()) {
        if (auto it = later_.find(path); it != later_.end()) return {iterator{this, rows_.size(), it}, false};
      }
      rows_.emplace_back(std::piecewise_construct, std::forward_as_tuple(make_key()),
                         std::forward_as_tuple(std::forward<Args>(args)...));
      if (!dead_.empty()) dead_.push_back(false);
      return {iterator{this, rows_.size() - 1, later_.lower_bound(path)}, true};
    }
    const std::size_t row = row_at_or_after(path);
    if (rows_[row].first == path) {
      iterator it{this, row, later_.lower_bound(path)};
      if (!is_dead(row)) return {it, false};
      rows_[row].second = V(std::forward<Args>(args)...);
      dead_[row] = false;
      --dead_count_;
      return {it, true};
    }
    if (auto it = later_.find(path); it != later_.end()) return {iterator{this, live_from(row), it}, false};
    auto placed = later_.emplace(std::piecewise_construct, std::forward_as_tuple(make_key()),
                                 std::forward_as_tuple(std::forward<Args>(args)...));
    return {iterator{this, live_from(row), placed.first}, true};
  }

  bool is_dead(std::size_t row) const { return !dead_.empty() && dead_[row]; }
  std::size_t live_from(std::size_t row) const {
    if (dead_count_ != 0)
      while (row < rows_.size() && dead_[row]) ++row;
    return row;
  }
  void mark_dead(std::size_t row) {
    if (dead_.empty()) dead_.resize(rows_.size(), false);
    dead_[row] = true;
    ++dead_count_;
    rows_[row].second = V();  // lets go of what the value holds
  }
  std::size_t row_at_or_after(std::string_view path) const {
    return std::partition_point(rows_.begin(), rows_.end(), [&](const value_type& row) { return row.first < path; }) -
           rows_.begin();
  }
  std::size_t row_after(std::string_view path) const {
    return std::partition_point(rows_.begin(), rows_.end(), [&](const value_type& row) { return row.first <= path; }) -
           rows_.begin();
  }
  template <class Self>
  static auto find_in(Self& self, std::string_view path) -> decltype(self.end()) {
    const std::size_t row = self.row_at_or_after(path);
    if (row < self.rows_.size() && self.rows_[row].first == path) {
      if (self.is_dead(row)) return self.end();
      return {&self, row, self.later_.lower_bound(path)};
    }
    if (self.later_.empty()) return self.end();
    auto it = self.later_.find(path);
    if (it == self.later_.end()) return self.end();
    return {&self, self.live_from(row), it};
  }
  template <class Self>
  static auto& at_in(Self& self, std::string_view path) {
    auto it = self.find(path);
    if (it == self.end()) throw std::out_of_range("no row for the path");
    return it->second;
  }
  // The rows in order into `out`, sharing this table's text unless most of it is no longer used.
  void copy_into(PathMap& out) const {
    std::size_t used = 0;
    for (const auto& row : *this) used += row.first.size();
    const bool repack = text_.bytes() > 2 * used + 65536;
    if (!repack) out.text_ = text_;
    out.rows_.reserve(size());
    for (const auto& row : *this)
      out.rows_.emplace_back(repack ? PathKey(out.text_.keep(row.first)) : row.first, row.second);
  }

  template <class>
  friend class PathMap;

  std::vector<value_type, PagedAllocator<value_type>> rows_;
  std::vector<bool> dead_;  // empty until a row is erased
  std::size_t dead_count_ = 0;
  Later later_;
  KeyText text_;
};

// Finds paths in a table, asked for mostly in byte order: each look-up goes on from where the last
// one ended; a path at or before the row last stepped over is searched for.
template <class V>
class PathCursor {
 public:
  explicit PathCursor(const PathMap<V>& table) : table_(table), at_(table.begin()) {}

  // The table's own key for `path`, or null when the table lacks it.
  const PathKey* find(std::string_view path) {
    if (behind_ && path <= *behind_) {
      at_ = table_.lower_bound(path);
      behind_ = at_ == table_.begin() ? nullptr : &std::prev(at_)->first;
    }
    while (at_ != table_.end() && at_->first < path) {
      behind_ = &at_->first;
      ++at_;
    }
    return at_ != table_.end() && at_->first == path ? &at_->first : nullptr;
  }

 private:
  const PathMap<V>& table_;
  typename PathMap<V>::const_iterator at_;
  const PathKey* behind_ = nullptr;  // the row just before `at_`, when known
};

}  // namespace norvane::local_db
