// The folder scan: what is on disk in a workspace, each file with its content id, reusing the ids
// cached for files whose size and time are unchanged. The walk never follows a link and hashes
// only regular files.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ignore.h"
#include "local_db/local_db.h"
#include "platform/folders.h"

namespace norvane::scan {

class ListingsAhead;

using PathSet = std::set<std::string, std::less<>>;

struct LocalFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<local_db::ContentId> hash;  // absent: present, content unknown
  bool writable = false;
  bool operator==(const LocalFile&) const = default;
};
using LocalFiles = local_db::PathMap<LocalFile>;

struct IgnoredFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const IgnoredFile&) const = default;
};

struct ScanProblem {
  std::string path;  // a folder's with a trailing "/"
  std::string message;
  auto operator<=>(const ScanProblem&) const = default;
};

struct ScanResult {
  LocalFiles files;
  PathSet folders;
  PathSet partial_downloads;
  PathSet in_use;
  std::map<std::string, IgnoredFile, std::less<>> ignored_files;
  PathSet ignored_folders;
  std::vector<ScanProblem> problems;  // by path, then message
  bool operator==(const ScanResult&) const = default;
};

// One file waiting for the hashing phase, as the listing gave it.
struct HashJob {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool writable = false;
};

// A set of paths the workspace tracks; tracking wins over ignoring and over unreadable entries.
class TrackedPaths {
 public:
  virtual ~TrackedPaths() = default;
  virtual bool contains(std::string_view path) const = 0;
  // Calls `visit` with the paths at or after `text` in byte order until it answers false.
  virtual void visit_from(std::string_view text, const std::function<bool(std::string_view)>& visit) const = 0;
  std::optional<std::string_view> first_at_or_after(std::string_view text) const;
};

// The keys of a sorted map or set, shared with its owner.
template <class Container>
class TrackedKeys final : public TrackedPaths {
 public:
  explicit TrackedKeys(std::shared_ptr<const Container> keys) : keys_(std::move(keys)) {}
  bool contains(std::string_view path) const override { return keys_->find(path) != keys_->end(); }
  void visit_from(std::string_view text, const std::function<bool(std::string_view)>& visit) const override {
    for (auto it = keys_->lower_bound(text); it != keys_->end(); ++it) {
      if (!visit(key_of(*it))) return;
    }
  }

 private:
  static std::string_view key_of(const std::string& key) { return key; }
  template <class Pair>
  static std::string_view key_of(const Pair& pair) {
    return pair.first;
  }
  std::shared_ptr<const Container> keys_;
};

using Tracked = std::vector<std::shared_ptr<const TrackedPaths>>;

template <class Container>
std::shared_ptr<const TrackedPaths> tracked_keys(std::shared_ptr<const Container> keys) {
  return std::make_shared<TrackedKeys<Container>>(std::move(keys));
}

// The content ids last computed per path, mirrored in the state database's hashes table. Scans
// hold `mutex` from the walk to the flush.
class HashCache {
 public:
  HashCache(std::shared_ptr<local_db::StateDb> db, local_db::HashTable entries)
      : db(std::move(db)), entries(std::move(entries)) {}

  void record(const std::string& path, local_db::CachedHash hash);
  void forget(const std::string& path);

  std::mutex mutex;
  std::shared_ptr<local_db::StateDb> db;
  local_db::HashTable entries;
  std::unordered_set<std::string> dirty;
  std::unordered_set<std::string> removed;
};

// Loads every stored row; never fails.
std::shared_ptr<HashCache> load_cached_hashes(std::shared_ptr<local_db::StateDb> db);

// Records a settled content id.
void record_hash(HashCache& cache, const std::string& path, std::string content_id, std::uint64_t size,
                 std::int64_t mtime_ns);

// Writes the changed and removed rows in one transaction; on failure they stay pending.
std::expected<void, store::StoreError> save_hashes(HashCache& cache);

// The caller holds cache.mutex for these three. Given the base, the result's files view its text for
// the paths it holds (the result keeps that text). Given listings made ahead of the root, the walk
// takes the folders listed there (stopping the listing first).
std::expected<ScanResult, std::error_code> scan_workspace(const std::string& root, const ignore::Rules& rules,
                                                          const Tracked& tracked, HashCache& cache,
                                                          const local_db::BaseMap* base = nullptr,
                                                          ListingsAhead* ahead = nullptr);
// The same full scan, answering nullopt when its result equals `previous` in every part.
std::expected<std::optional<ScanResult>, std::error_code> rescan_workspace(const std::string& root,
                                                                           const ignore::Rules& rules,
                                                                           const Tracked& tracked, HashCache& cache,
                                                                           const ScanResult& previous,
                                                                           const local_db::BaseMap* base = nullptr);
ScanResult scan_paths(const std::string& root, const ignore::Rules& rules, const Tracked& tracked, HashCache& cache,
                      const ScanResult& previous, const PathSet& touched);

// A written file whose content id is known (viewing the writer's text); `seen`, its size and time when
// the writer read them.
struct KnownHash {
  std::string_view path;
  std::string_view content_id;
  std::optional<platform::EntryInfo> seen;
};
// After writing files whose contents they know: caches those ids (settled) and flushes. A file not seen
// is looked at here.
void record_known_hashes(const std::string& root, const std::vector<KnownHash>& known, HashCache& cache);

// The content id of a regular file (a link in the last segment, a pipe or a socket is refused).
std::expected<std::string, std::error_code> content_id_of_file(const std::string& full_path);

// A Windows file time (100 ns ticks since 1601) in nanoseconds since 1970, saturated.
std::int64_t mtime_ns(std::int64_t file_time_ticks);

// The client's own temporary files and partial downloads.
bool is_own_temp_name(std::string_view name);
bool is_partial_download_name(std::string_view name);

// How many hashing threads run at most: the processor parallelism (4 when unknown).
unsigned hashing_threads();

inline constexpr std::string_view kNotUnicode = "the name isn't valid Unicode";
inline constexpr std::string_view kNotNfc =
    "the name isn't in composed Unicode form (NFC), so other machines would see a different name; rename it";

}  // namespace norvane::scan
