// Cached content ids and the stored ignore text.
#include <algorithm>

#include "json.h"
#include "local_db/files.h"
#include "local_db/halves.h"
#include "local_db/local_db.h"
#include "local_db/runs_beside.h"

namespace norvane::local_db {

namespace {

// The ignore value: a compact JSON array of the content id and the text.
std::string write_stored_ignore(const StoredIgnore& ignore) {
  json::Writer w;
  w.put('[');
  w.string(ignore.id);
  w.put(',');
  w.string(ignore.text);
  w.put(']');
  return std::move(w.out);
}

std::optional<StoredIgnore> read_stored_ignore(std::string_view value) {
  auto parsed = json::parse_value(value);
  if (!parsed) return std::nullopt;
  const auto* items = parsed->if_array();
  if (items == nullptr || items->size() != 2) return std::nullopt;
  const auto* id = (*items)[0].if_string();
  const auto* text = (*items)[1].if_string();
  if (id == nullptr || text == nullptr) return std::nullopt;
  return StoredIgnore{*id, *text};
}

}  // namespace

namespace {

// Gives the rows loaded in places [from, to) their ids: the base's for the same path and text, else
// their own. The rows come mostly in byte order (the hashing threads write them so), and are matched
// with the base's by a walk along it.
void settle_cached_ids(HashTable& hashes, const BaseMap* base, const PendingIds& pending, std::size_t from,
                       std::size_t to) {
  std::size_t row = from;
  BaseMap::const_iterator at, ahead;  // `ahead`: `lead` rows past `at`, their ids asked for already
  std::size_t lead = 0;
  if (base) at = ahead = base->begin();
  std::string_view previous;
  bool searched = false;
  auto search = [&](std::string_view path) {
    searched = true;
    return base->lower_bound(path);
  };
  auto seek = [&](std::string_view path) {
    if (path < previous) return search(path);
    for (int step = 0; at != base->end() && at->first < path; ++step) {
      if (step == 16) return search(path);  // far ahead
      ++at;
      if (lead > 0) --lead;
    }
    return at;
  };
  hashes.visit_loaded(from, to, [&](std::string_view path, ContentId& id) {
    const std::string_view text = pending.ids[row++];
    if (base) {
      searched = false;
      at = seek(path);
      if (searched || lead == 0) {
        ahead = at;
        lead = 0;
      }
      for (; lead < kIdsAhead && ahead != base->end(); ++lead, ++ahead) ahead->second.hash.prefetch_count();
      previous = path;
      if (at != base->end() && at->first == path && at->second.hash == text) {
        id = at->second.hash;
        return;
      }
    }
    id = ContentId(text);
  });
}

// The same for every row, a large table's in runs side by side. Each run takes the rows half the table
// along from its own: the server's list settles its ids against the same base beside this, in runs
// over the same paths, and two threads taking counts of the same ids at once wait on each other.
void settle_cached_ids(HashTable& hashes, const BaseMap* base, const PendingIds& pending) {
  const std::size_t rows = hashes.rows_loaded();
  const std::size_t half = rows / 2;
  in_runs_beside(rows, [&](std::size_t from, std::size_t to) {
    const std::size_t a = from + half, b = to + half;
    if (b <= rows) {
      settle_cached_ids(hashes, base, pending, a, b);
    } else if (a >= rows) {
      settle_cached_ids(hashes, base, pending, a - rows, b - rows);
    } else {
      settle_cached_ids(hashes, base, pending, a, rows);
      settle_cached_ids(hashes, base, pending, 0, b - rows);
    }
  });
}

// Cached ids read from part of the table: their rows and, with ids given later, the ids' text.
struct HashesPart {
  HashTable hashes;
  PendingIds pending;
};

// The rows whose row id lies in [from, to] into `part`, with room made for `room` rows; with `later_ids`
// their ids' text is kept in `part.pending` instead of given. False when the table cannot be queried
// as it is.
bool read_hash_rows(sqlite::Connection& conn, std::int64_t from, std::int64_t to, HashesPart& part, std::size_t room,
                    bool later_ids) {
  constexpr std::string_view kSelect =
      "SELECT path, size, mtime_ns, hash, settled FROM hashes WHERE rowid >= ?1 AND rowid <= ?2";
  auto select = conn.prepare(kSelect);
  // A statement prepared against a schema that another connection has since changed only fails at its
  // first step; preparing it again tells whether it fits the table as it is now.
  if (select && !select->step()) select = conn.prepare(kSelect);
  if (select) select->reset();
  if (!select || !select->bind_all(from, to)) return false;
  // Room for every row at once, so that loading does not grow the table step by step.
  part.hashes.reserve(room);
  if (later_ids) part.pending.reserve(room);
  for (;;) {
    auto row = select->step();
    if (!row || !*row) break;
    auto path = select->text_view(0);
    auto size = select->integer(1);
    auto mtime = select->integer(2);
    auto hash = select->text_view(3);
    auto settled = select->integer(4);
    if (!path || !size || !mtime || !hash || !settled) continue;
    part.hashes.load_row(*path, later_ids ? std::string_view() : *hash, *size, *mtime, *settled != 0);
    if (later_ids) part.pending.keep(*hash);
  }
  return true;
}

// Every row through `conn`, a large table's later half through a connection `open_beside` gives when
// it can; none when the table cannot be queried as it is. With `pending`, the rows get their ids only
// in `finish` (see PendingIds).
std::optional<HashTable> read_hashes(sqlite::Connection& conn, PendingIds* pending = nullptr,
                                     const std::function<void(HashTable&)>& finish = {},
                                     const OpenBeside& open_beside = {}) {
  const std::size_t rows = rows_to_expect(conn, "hashes");
  ContentId::reserve(rows);  // mostly the same ids in each of the three tables
  auto read_part = [&](sqlite::Connection& on, std::int64_t from, std::int64_t to, HashesPart& part, std::size_t room) {
    return read_hash_rows(on, from, to, part, room, pending != nullptr);
  };
  auto join = [](HashesPart& first, HashesPart&& later) {
    first.hashes.append_loaded(std::move(later.hashes));
    first.pending.append(std::move(later.pending));
  };
  HashesPart whole;
  if (!read_in_halves(conn, rows, whole, read_part, open_beside, join)) return std::nullopt;
  HashTable hashes = std::move(whole.hashes);
  if (pending) *pending = std::move(whole.pending);
  // Indexed before `finish`, which may wait for the base; the ids kept aside follow the rows kept.
  std::vector<std::size_t> lost;
  hashes.finish_load([&](std::size_t row) { lost.push_back(row); });
  if (pending && !lost.empty()) {
    std::size_t kept = 0, next_lost = 0;
    for (std::size_t row = 0; row < pending->ids.size(); ++row) {
      if (next_lost < lost.size() && lost[next_lost] == row) {
        ++next_lost;
        continue;
      }
      pending->ids[kept++] = pending->ids[row];
    }
    pending->ids.resize(kept);
  }
  if (finish) finish(hashes);
  return hashes;
}

}  // namespace

std::optional<HashTable> StateDb::read_hashes_aside() {
  auto reader = open_reader();
  if (!reader) return std::nullopt;
  // The ids of the paths the base holds too are the base's. A workspace opening reads the base beside
  // this and holds the mirror while it does: the wait ends when the base is there.
  PendingIds pending;
  return read_hashes(
      *reader, &pending, [&](HashTable& hashes) { settle_cached_ids(hashes, mirrored_base().get(), pending); },
      [this] { return open_reader(); });
}

HashTable StateDb::load_hashes() {
  if (auto hashes = read_hashes_aside()) return std::move(*hashes);
  std::lock_guard conn_lock(conn_mutex_);
  if (auto hashes = read_hashes(conn_)) return std::move(*hashes);
  // A table that cannot be queried is made again, empty; its files are simply hashed again.
  if (conn_.exec("DROP TABLE IF EXISTS hashes;")) (void)conn_.exec(kSchema);
  return {};
}

sqlite::Result<void> StateDb::write_hashes(const HashUpserts& upserts, const std::vector<std::string>& removals) {
  std::lock_guard conn_lock(conn_mutex_);
  return conn_.transaction([&]() -> sqlite::Result<void> {
    if (!upserts.empty()) {
      auto upsert = conn_.cached(
          "INSERT INTO hashes (path, size, mtime_ns, hash, settled) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (path) DO "
          "UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, hash = excluded.hash, settled = "
          "excluded.settled");
      if (!upsert) return std::unexpected(upsert.error());
      for (const auto& [path, cached] : upserts) {
        auto ran = upsert->run_with(path, cached.size, cached.mtime_ns, cached.hash, std::int64_t{cached.settled});
        if (!ran) return ran;
      }
    }
    if (!removals.empty()) {
      auto remove = conn_.cached("DELETE FROM hashes WHERE path = ?1");
      if (!remove) return std::unexpected(remove.error());
      for (const auto& path : removals) {
        if (auto ran = remove->run_with(path); !ran) return ran;
      }
    }
    return {};
  });
}

std::expected<void, StoreError> StateDb::save_hashes(const HashUpserts& upserts,
                                                     const std::vector<std::string>& removals) {
  if (upserts.empty() && removals.empty()) return {};
  return write_with_recovery([&] { return write_hashes(upserts, removals); });
}

std::optional<StoredIgnore> StateDb::load_ignore() {
  std::unique_lock conn_lock(conn_mutex_);
  auto value = conn_.query_text("SELECT value FROM kv WHERE key = 'ignore'");
  conn_lock.unlock();
  if (!value || !*value) return std::nullopt;
  return read_stored_ignore(**value);
}

sqlite::Result<void> StateDb::write_ignore(const std::string& value) {
  std::lock_guard conn_lock(conn_mutex_);
  auto put = conn_.prepare(
      "INSERT INTO kv (key, value) VALUES ('ignore', ?1) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!put) return std::unexpected(put.error());
  return put->run_with(value);
}

std::expected<void, StoreError> StateDb::save_ignore(std::string_view id, std::string_view text) {
  const std::string value = write_stored_ignore(StoredIgnore{std::string(id), std::string(text)});
  return write_with_recovery([&] { return write_ignore(value); });
}

}  // namespace norvane::local_db
