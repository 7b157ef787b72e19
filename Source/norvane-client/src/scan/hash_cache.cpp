// The hash cache, content ids of single files and the time conversion.

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "content.h"
#include "platform/folders.h"
#include "scan/scan.h"

namespace norvane::scan {

// The callback refuses to go on after the first path it is given, so at most one is taken. When
// nothing lies at or after the text it is never called and the result stays empty.
std::optional<std::string_view> TrackedPaths::first_at_or_after(std::string_view text) const {
  std::optional<std::string_view> first;
  visit_from(text, [&](std::string_view path) {
    first = path;
    return false;
  });
  return first;
}

// Keeps dirty and removed disjoint: a path forgotten and then recorded again before a save must be
// written, not deleted.
void HashCache::record(const std::string& path, local_db::CachedHash hash) {
  removed.erase(path);
  dirty.insert(path);
  entries.insert_or_assign(path, std::move(hash));
}

// A path without an entry is left alone, so it adds no needless removal to the next save.
void HashCache::forget(const std::string& path) {
  if (entries.erase(path) == 0) return;
  dirty.erase(path);
  removed.insert(path);
}

std::shared_ptr<HashCache> load_cached_hashes(std::shared_ptr<local_db::StateDb> db) {
  // Loaded in a statement of its own, since the next line moves db away.
  auto entries = db->load_hashes();
  return std::make_shared<HashCache>(std::move(db), std::move(entries));
}

void record_hash(HashCache& cache, const std::string& path, std::string content_id, std::uint64_t size,
                 std::int64_t mtime_ns) {
  // The last field marks the row as settled.
  cache.record(path, {std::move(content_id), static_cast<std::int64_t>(size), mtime_ns, true});
}

// Writes only what changed since the last successful save. It takes no lock itself;
// record_known_hashes calls it with the cache's mutex held.
std::expected<void, store::StoreError> save_hashes(HashCache& cache) {
  local_db::HashUpserts upserts;
  for (const auto& path : cache.dirty) {
    if (const auto* row = cache.entries.find(path))
      upserts.emplace_back(path, local_db::CachedHash{std::string(row->hash), row->size, row->mtime_ns, row->settled});
  }
  // In byte order, so that a new table's rows come back in the base's order, which lets its load take the
  // base's ids along a walk instead of a search (see StateDb::read_hashes_aside).
  std::sort(upserts.begin(), upserts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> removals(cache.removed.begin(), cache.removed.end());
  // Nothing holds the table's rows between scans: the moment to fold in what they recorded.
  cache.entries.compact();
  // A failed save returns before the two sets are cleared, so the same changes go out again with
  // the next one.
  if (auto saved = cache.db->save_hashes(upserts, removals); !saved) return saved;
  cache.dirty.clear();
  cache.removed.clear();
  return {};
}

// Holds the mutex over both the records and the save. Metadata the caller already saw is used as
// it is; otherwise the file is looked at now, and one that cannot be looked at is skipped. The
// save's error is dropped, but its paths stay dirty for a later save.
void record_known_hashes(const std::string& root, const std::vector<KnownHash>& known, HashCache& cache) {
  std::lock_guard lock(cache.mutex);
  for (const auto& [path, content_id, seen] : known) {
    auto info = seen ? std::expected<platform::EntryInfo, std::error_code>(*seen)
                     : platform::look_at(root + "/" + std::string(path));
    if (!info) continue;
    record_hash(cache, std::string(path), std::string(content_id), info->size, info->mtime_ns);
  }
  (void)save_hashes(cache);
}

// The id depends on the chunks' hashes and sizes in file order, so the refs must keep the order
// the chunks come in.
std::expected<std::string, std::error_code> content_id_of_open_file(int fd) {
  auto chunks = protocol::content::chunk_open_file(fd);
  if (!chunks) return std::unexpected(chunks.error());
  std::vector<protocol::ChunkRef> refs;
  refs.reserve(chunks->size());
  for (auto& chunk : *chunks) refs.push_back({std::move(chunk.hash), chunk.size});
  return protocol::content::content_id(refs);
}

std::expected<std::string, std::error_code> content_id_of_file(const std::string& full_path) {
  auto fd = platform::open_regular(full_path);
  if (!fd) return std::unexpected(fd.error());
  return content_id_of_open_file(fd->get());
}

// Turns 100 ns ticks into nanoseconds counted from kEpochTicks, clamped to plus or minus the
// largest int64. kEpochTicks + 10000001 gives 1 second and 100 ns, so 1000000100; kEpochTicks - 1
// gives -100.
std::int64_t mtime_ns(std::int64_t ticks) {
  constexpr std::int64_t kEpochTicks = 116444736000000000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The difference may leave the signed range; work with its magnitude.
  const bool negative = ticks < kEpochTicks;
  const std::uint64_t magnitude = negative
                                      ? static_cast<std::uint64_t>(kEpochTicks) - static_cast<std::uint64_t>(ticks)
                                      : static_cast<std::uint64_t>(ticks) - static_cast<std::uint64_t>(kEpochTicks);
  const std::uint64_t seconds = magnitude / 10000000;
  const std::uint64_t nanos = (magnitude % 10000000) * 100;
  std::uint64_t n = 0;
  // Two limits are checked: the unsigned arithmetic and the signed result. For ticks = 0 the
  // product, 11644473600000000000, still fits 64 unsigned bits but exceeds kMax, so the result is
  // -9223372036854775807.
  if (__builtin_mul_overflow(seconds, std::uint64_t{1000000000}, &n) || __builtin_add_overflow(n, nanos, &n) ||
      n > kMax) {
    n = kMax;
  }
  return negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
}

bool is_partial_download_name(std::string_view name) {
  return name.size() > 12 && name.ends_with(".norvane-part");
}

bool is_own_temp_name(std::string_view name) {
  return is_partial_download_name(name) || name.starts_with(".norvane-");
}

unsigned hashing_threads() {
  // The standard lets this return 0 when the count is not known.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

}  // namespace norvane::scan
