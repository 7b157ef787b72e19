#include "local_db/hash_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace norvane::local_db {

namespace {
// The first block holds a small table's paths; the later ones are whole huge pages.
constexpr std::size_t kFirstBlockBytes = std::size_t{1} << 20;
// Later rows and replaced text are folded in once they pass this share of the loaded rows.
constexpr std::size_t kCompactShare = 8;
constexpr std::size_t kCompactAtLeast = 256;
}  // namespace

std::string_view HashTable::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > block_left_) {
    const std::size_t bytes = std::max(blocks_.empty() ? kFirstBlockBytes : kPagedBytes, text.size());
    std::unique_ptr<char[], GiveBack> block(static_cast<char*>(take_bytes(bytes)), GiveBack{bytes});
    blocks_.push_back(std::move(block));
    block_at_ = blocks_.back().get();
    block_left_ = bytes;
  }
  std::memcpy(block_at_, text.data(), text.size());
  const std::string_view kept(block_at_, text.size());
  block_at_ += text.size();
  block_left_ -= text.size();
  text_bytes_ += text.size();
  return kept;
}

std::uint32_t HashTable::path_hash(std::string_view path) {
  const std::uint64_t hash = std::hash<std::string_view>{}(path);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

void HashTable::load_row(std::string_view path, std::string_view hash, std::int64_t size, std::int64_t mtime_ns,
                         bool settled) {
  rows_.push_back({keep(path), {ContentId(hash), size, mtime_ns, settled}, true, path_hash(path)});
}

void HashTable::append_loaded(HashTable&& later) {
  // The paths are copied into this table's blocks: kept as they are, the later half's partly filled
  // first and last blocks would stay beside this table's own last one for as long as the table lives.
  for (Row& row : later.rows_) rows_.push_back({keep(row.path), std::move(row.value), row.live, row.hash});
  stale_bytes_ += later.stale_bytes_;
  later = HashTable();
}

void HashTable::finish_load(const std::function<void(std::size_t)>& dropped) {
  // Room asked for rows that never came goes back.
  if ((rows_.capacity() - rows_.size()) * 8 > rows_.size() + 8) rows_.shrink_to_fit();
  if (index_rows()) return;
  if (dropped)
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (!rows_[i].live) dropped(i);
  build_index();
}

void HashTable::build_index() {
  // Rows that lost to a later one are left out of every walk; none are expected from the database.
  if (index_rows()) return;
  std::erase_if(rows_, [](const Row& r) { return !r.live; });
  build_index();
}

namespace {
constexpr std::uint64_t kRowBits = 0xFFFFFFFFu;

std::uint64_t slot_entry(std::uint32_t hash, std::size_t row) {
  return (std::uint64_t{hash} << 32) | (row + 1);
}
}  // namespace

bool HashTable::index_rows() {
  index_.assign(rows_.size() + rows_.size() / 3 + 16, 0);
  live_ = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const std::size_t slot = slot_of(rows_[i].path, rows_[i].hash);
    if (index_[slot] != 0) {
      rows_[(index_[slot] & kRowBits) - 1].live = false;  // the later row for a path wins
    } else {
      ++live_;
    }
    index_[slot] = slot_entry(rows_[i].hash, i);
  }
  return live_ == rows_.size();
}

std::size_t HashTable::slot_of(std::string_view path, std::uint32_t hash) const {
  const std::size_t slots = index_.size();
  std::size_t slot = static_cast<std::size_t>((std::uint64_t{hash} * slots) >> 32);
  for (;; slot = slot + 1 == slots ? 0 : slot + 1) {
    const std::uint64_t entry = index_[slot];
    if (entry == 0) return slot;
    if (static_cast<std::uint32_t>(entry >> 32) == hash && rows_[(entry & kRowBits) - 1].path == path) return slot;
  }
}

HashTable::Row* HashTable::find_loaded(std::string_view path) {
  return const_cast<Row*>(std::as_const(*this).find_loaded(path));
}

const HashTable::Row* HashTable::find_loaded(std::string_view path) const {
  if (index_.empty()) return nullptr;
  const std::uint64_t entry = index_[slot_of(path, path_hash(path))];
  return entry == 0 ? nullptr : &rows_[(entry & kRowBits) - 1];
}

const CachedHashRow* HashTable::find(std::string_view path) const {
  if (const Row* row = find_loaded(path); row && row->live) return &row->value;
  auto it = later_.find(path);
  return it == later_.end() ? nullptr : &it->second.value;
}

const CachedHashRow* HashTable::find(std::string_view path, Along& along) const {
  // A live row of the path is its only one: a row that lost to a later one, or was erased, is not live.
  if (along.next < rows_.size()) {
    const Row& next = rows_[along.next];
    if (next.live && next.path == path) {
      ++along.next;
      return &next.value;
    }
  }
  if (const Row* row = find_loaded(path); row && row->live) {
    along.next = static_cast<std::size_t>(row - rows_.data()) + 1;
    return &row->value;
  }
  auto it = later_.find(path);
  return it == later_.end() ? nullptr : &it->second.value;
}

const CachedHashRow& HashTable::at(std::string_view path) const {
  const CachedHashRow* row = find(path);
  if (row == nullptr) throw std::out_of_range("no cached content id for " + std::string(path));
  return *row;
}

void HashTable::insert_or_assign(std::string_view path, const CachedHash& value) {
  if (Row* row = find_loaded(path)) {
    if (!row->live) {
      stale_bytes_ -= row->path.size();
      row->live = true;
      ++live_;
    }
    // Most rows are written again with their own id.
    if (row->value.hash != value.hash) row->value.hash = ContentId(value.hash);
    row->value.size = value.size;
    row->value.mtime_ns = value.mtime_ns;
    row->value.settled = value.settled;
    return;
  }
  auto [it, inserted] = later_.try_emplace(std::string(path));
  it->second.value = {ContentId(value.hash), value.size, value.mtime_ns, value.settled};
}

std::size_t HashTable::erase(std::string_view path) {
  if (Row* row = find_loaded(path); row && row->live) {
    row->live = false;
    --live_;
    stale_bytes_ += row->path.size();
    row->value.hash = ContentId();
    return 1;
  }
  auto it = later_.find(path);
  if (it == later_.end()) return 0;
  later_.erase(it);
  return 1;
}

void HashTable::compact() {
  const std::size_t limit = std::max(kCompactAtLeast, rows_.size() / kCompactShare);
  if (later_.size() <= limit && stale_bytes_ <= std::max(kCompactAtLeast * 64, text_bytes_ / 2)) return;
  rebuild();
}

void HashTable::rebuild() {
  HashTable fresh;
  fresh.rows_.reserve(live_ + later_.size());
  for_each([&](std::string_view path, const CachedHashRow& v) {
    fresh.rows_.push_back({fresh.keep(path), v, true, path_hash(path)});
  });
  fresh.build_index();
  *this = std::move(fresh);
}

HashMap HashTable::to_map() const {
  HashMap out;
  out.reserve(size());
  for_each([&](std::string_view path, const CachedHashRow& row) {
    out.emplace(std::string(path), CachedHash{std::string(row.hash), row.size, row.mtime_ns, row.settled});
  });
  return out;
}

bool operator==(const HashTable& table, const HashMap& map) {
  return table.size() == map.size() && std::all_of(map.begin(), map.end(), [&](const auto& entry) {
           const CachedHashRow* row = table.find(entry.first);
           return row != nullptr && row->hash == entry.second.hash && row->size == entry.second.size &&
                  row->mtime_ns == entry.second.mtime_ns && row->settled == entry.second.settled;
         });
}

bool operator==(const HashTable& a, const HashTable& b) {
  return a == b.to_map();
}

}  // namespace norvane::local_db
