// The walk, the incremental rescan and the hashing phase.

#include "scan/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "content.h"
#include "names.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "scan/kept_threads.h"
#include "scan/listings_ahead.h"

namespace norvane::scan {

std::expected<std::string, std::error_code> content_id_of_open_file(int fd);

namespace {

using platform::EntryInfo;
using platform::EntryKind;

bool under(std::string_view path, std::string_view prefix_with_slash) {
  return path.starts_with(prefix_with_slash);
}

// The first key of sorted map M past every path beneath SUB ("sub/", with its slash): '0' follows '/'.
template <class Map>
auto past_subfolder(const Map& m, std::string_view sub) {
  std::string past(sub);
  past.back() = '0';
  return m.lower_bound(past);
}

// Removes P and everything beneath "P/" from a sorted map or set; calls `dropped` with each key.
template <class Container, class F>
void erase_subtree(Container& c, const std::string& p, F dropped) {
  const std::string below = p + "/";
  auto it = c.lower_bound(p);
  while (it != c.end()) {
    std::string_view key;
    if constexpr (requires { it->first; }) {
      key = it->first;
    } else {
      key = *it;
    }
    if (key != p && !under(key, below)) {
      // Keys between "P" and "P/" (such as "P!x") sort before "P/..."; skip them.
      if (key > below) break;
      ++it;
      continue;
    }
    dropped(key);
    it = c.erase(it);
  }
}

LocalFile placeholder() {
  return LocalFile{0, 0, std::nullopt, false};
}

// Whether a cached content id still holds for a file as listed.
bool still_holds(const local_db::CachedHashRow& cached, std::uint64_t size, std::int64_t mtime_ns) {
  return cached.settled && cached.size == static_cast<std::int64_t>(size) && cached.mtime_ns == mtime_ns;
}
bool still_holds(const local_db::CachedHashRow& cached, const HashJob& job) {
  return still_holds(cached, job.size, job.mtime_ns);
}

// Puts files into a scan's result, their paths viewing the base's text where the base holds them
// (the files come mostly in byte order), so a path is copied only when it is new.
class FilesPut {
 public:
  FilesPut(LocalFiles& files, const local_db::BaseMap* base) : files_(files), base_map_(base) {
    if (!base) return;
    files.hold_text_of(*base);
    base_.emplace(*base);
  }

  // The base, whose keys a file put with `held` names.
  const local_db::BaseMap* base() const { return base_map_; }

  // A file whose path the base's key `held` is, looked up already (null: not in the base).
  void operator()(const local_db::PathKey* held, std::string_view path, LocalFile file) {
    if (held) {
      files_.insert_or_assign_held(*held, std::move(file));
    } else {
      files_.insert_or_assign(path, std::move(file));
    }
  }

  // Files in byte order whose paths are the base's keys, put in together where they can be.
  template <class It>
  void held_run(It first, It last) {
    if (files_.append_held_in_order(first, last)) return;
    for (; first != last; ++first) files_.insert_or_assign_held(first->first, std::move(first->second));
  }

  void operator()(std::string_view path, LocalFile file) {
    if (base_) {
      if (const local_db::PathKey* held = base_->find(path)) {
        files_.insert_or_assign_held(*held, std::move(file));
        return;
      }
    }
    files_.insert_or_assign(path, std::move(file));
  }

 private:
  LocalFiles& files_;
  const local_db::BaseMap* base_map_;
  std::optional<local_db::PathCursor<local_db::BaseEntry>> base_;
};

// One folder's findings. `entries` are sorted by path, a subfolder's with "/" appended, so reading
// the tree in order gives every file path in byte order.
struct FolderOut {
  struct Entry {
    std::size_t at = 0, length = 0;  // its path in `paths`; a subfolder's ends with "/"
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool writable = false;
    bool ready = false;              // its file and key are the next ones in `ready`
    std::unique_ptr<FolderOut> sub;  // set for a subfolder
    const local_db::CachedHashRow* cached = nullptr;
    const local_db::PathKey* held = nullptr;  // the base's key of a ready file's path, when the base has it
  };
  std::string_view path_of(const Entry& entry) const { return {paths.data() + entry.at, entry.length}; }
  HashJob job_of(const Entry& entry) const {
    return {std::string(path_of(entry)), entry.size, entry.mtime_ns, entry.writable};
  }

  std::vector<Entry> entries;
  std::string paths;  // the entries' paths one after another
  // The files whose cached id still holds, in byte order, each with the base's key for its path (empty
  // when the base lacks it).
  std::vector<std::pair<local_db::PathKey, LocalFile>> ready;
  std::size_t ready_taken = 0;            // how many of them are in the result
  std::vector<std::string> placeholders;  // tracked paths beneath an unreadable folder
  std::vector<std::string> kept;          // tracked paths a wrongly composed name may stand for
  std::vector<std::string> folders, ignored_folders, partial_downloads;
  std::vector<std::pair<std::string, IgnoredFile>> ignored_files;
  std::vector<ScanProblem> problems;
  bool as_before = false;  // its files equal the previous scan's; `ready` stays empty
};

struct FolderTask {
  std::string path;
  FolderOut* out;
};

// The folders of one walk, listed by up to `most` threads (the caller's and kept ones); helpers
// join only while folders wait and no thread is idle.
class FolderQueue {
 public:
  FolderQueue(unsigned most, std::function<void(FolderTask&)> process) : most_(most), process_(std::move(process)) {}

  void push(FolderTask task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      ready_.notify_one();
    } else if (helpers_ + 1 < most_ && KeptThreads::shared().run([this] { help(); })) {
      ++helpers_;
    }
  }

  // Works along until every folder is listed and every helper has left.
  void run() {
    work();
    std::unique_lock lock(mutex_);
    left_.wait(lock, [&] { return helpers_ == 0; });
  }

 private:
  void help() {
    work();
    std::lock_guard lock(mutex_);
    if (--helpers_ == 0) left_.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (tasks_.empty() && busy_ > 0) {
        ++idle_;
        ready_.wait(lock);
        --idle_;
      }
      if (tasks_.empty()) return;
      FolderTask task = std::move(tasks_.back());
      tasks_.pop_back();
      ++busy_;
      lock.unlock();
      process_(task);
      lock.lock();
      if (--busy_ == 0 && tasks_.empty()) ready_.notify_all();
    }
  }

  const unsigned most_;
  const std::function<void(FolderTask&)> process_;
  std::mutex mutex_;
  std::condition_variable ready_, left_;
  std::vector<FolderTask> tasks_;
  std::size_t helpers_ = 0, busy_ = 0, idle_ = 0;
};

template <class Set, class Items>
void insert_sorted(Set& set, Items& items) {
  for (auto& item : items) set.insert(set.end(), std::move(item));
}

class Walker {
 public:
  Walker(const std::string& root, int root_fd, const ignore::Rules& rules, const Tracked& tracked,
         const local_db::HashTable& cached, ScanResult& result, FilesPut& put, const LocalFiles* before = nullptr,
         ListingsAhead* ahead = nullptr)
      : root_(root),
        root_fd_(root_fd),
        rules_(rules),
        tracked_(tracked),
        cached_(cached),
        result_(result),
        put_(put),
        before_(before),
        ahead_(ahead),
        changed_(before == nullptr) {}

  std::vector<HashJob> jobs;
  std::vector<const local_db::CachedHashRow*> cached;  // each job's cache entry, or null

  const local_db::CachedHashRow* cache_entry(const std::string& path) const { return cached_.find(path); }

  bool tracked_contains(std::string_view path) const {
    return std::any_of(tracked_.begin(), tracked_.end(), [&](const auto& set) { return set->contains(path); });
  }

  bool folder_skipped(std::string_view path) const {
    if (!ignore::classify_path(rules_, path)) return false;
    const std::string below = std::string(path) + "/";
    for (const auto& set : tracked_) {
      auto first = set->first_at_or_after(below);
      if (first && under(*first, below)) return false;
    }
    return true;
  }

  // Tracked paths equal to `spelling` or beneath it, which get a placeholder entry.
  void placeholders(std::string_view spelling, std::vector<std::string>& out) const {
    const std::string below = std::string(spelling) + "/";
    for (const auto& set : tracked_) {
      set->visit_from(spelling, [&](std::string_view path) {
        if (path != spelling && !under(path, below)) return path < below;
        out.emplace_back(path);
        return true;
      });
    }
  }

  void keep_tracked_paths(std::string_view path, std::vector<std::string>& out) const {
    placeholders(path, out);
    const std::string composed = protocol::names::to_nfc(path);
    if (composed != path) placeholders(composed, out);
  }

  void keep_tracked_paths(std::string_view path) {
    std::vector<std::string> found;
    keep_tracked_paths(path, found);
    for (auto& p : found) result_.files.try_emplace(std::move(p), placeholder());
  }

  void add_file(std::string path, std::string_view name, const EntryInfo& info) {
    if (is_partial_download_name(name)) {
      result_.partial_downloads.insert(std::move(path));
      return;
    }
    if (name.starts_with(".norvane-")) return;
    if (rules_.is_ignored(path) && !tracked_contains(path)) {
      result_.ignored_files.insert_or_assign(std::move(path), IgnoredFile{info.size, info.mtime_ns});
      return;
    }
    cached.push_back(cache_entry(path));
    jobs.push_back({std::move(path), info.size, info.mtime_ns, info.writable});
  }

  // Lists one folder into `out`; its subfolders go to `queue`.
  void list_into(const std::string& folder, FolderOut& out, FolderQueue& queue) {
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    auto listing = list(folder);
    if (!listing) {
      if (folder.empty()) {
        root_error_ = listing.error();  // only the root's task writes it
        return;
      }
      out.problems.push_back({prefix, platform::error_text(listing.error())});
      placeholders_below(prefix, out.placeholders);
      return;
    }
    out.entries.reserve(listing->size());
    std::size_t files = 0;  // listed as files to look at
    std::size_t text = 0;
    for (const auto& entry : *listing) text += prefix.size() + entry.name.size() + 1;
    out.paths.reserve(text);  // the views below stay valid: nothing grows it further
    for (auto& entry : *listing) {
      if (!protocol::names::is_valid_utf8(entry.name)) {
        out.problems.push_back({prefix + protocol::names::to_valid_utf8(entry.name), std::string(kNotUnicode)});
        continue;
      }
      // The path is written where a listed entry keeps it, and taken back when it is not one.
      const std::size_t at = out.paths.size();
      out.paths.append(prefix).append(entry.name);
      const std::string_view path(out.paths.data() + at, out.paths.size() - at);
      const auto set_aside = [&] { out.paths.resize(at); };
      if (!protocol::names::is_nfc(entry.name)) {
        keep_tracked_paths(path, out.kept);
        out.problems.push_back({std::string(path), std::string(kNotNfc)});
        set_aside();
        continue;
      }
      const EntryInfo& info = entry.info;
      switch (info.kind) {
        case EntryKind::File:
          if (is_partial_download_name(entry.name)) {
            out.partial_downloads.emplace_back(path);
            set_aside();
          } else if (entry.name.starts_with(".norvane-")) {
            set_aside();  // the client's own temporary file
          } else if (rules_.is_ignored(path) && !tracked_contains(path)) {
            out.ignored_files.emplace_back(std::string(path), IgnoredFile{info.size, info.mtime_ns});
            set_aside();
          } else {
            auto& file = out.entries.emplace_back();
            file.at = at;
            file.length = path.size();
            file.size = info.size;
            file.mtime_ns = info.mtime_ns;
            file.writable = info.writable;
            ++files;
          }
          break;
        case EntryKind::Folder:
          if (folder_skipped(path)) {
            out.ignored_folders.emplace_back(path);
            set_aside();
          } else {
            auto sub = std::make_unique<FolderOut>();
            queue.push({std::string(path), sub.get()});
            out.folders.emplace_back(path);
            out.paths.push_back('/');
            auto& below = out.entries.emplace_back();
            below.at = at;
            below.length = path.size() + 1;
            below.sub = std::move(sub);
          }
          break;
        case EntryKind::Link:   // links are neither followed nor reported
        case EntryKind::Other:  // pipes, sockets and devices hold no content to track
          set_aside();
          break;
      }
    }
    files_listed_.fetch_add(files, std::memory_order_relaxed);  // once a folder: the walking threads share it
    std::sort(out.entries.begin(), out.entries.end(),
              [&](const FolderOut::Entry& a, const FolderOut::Entry& b) { return out.path_of(a) < out.path_of(b); });
    // Looked up here, so that the lookups of a big tree run on the listing threads, and in byte order,
    // so that a table written in that order is read along its rows.
    local_db::HashTable::Along along;
    for (auto& entry : out.entries)
      if (!entry.sub) entry.cached = cached_.find(out.path_of(entry), along);
    std::sort(out.partial_downloads.begin(), out.partial_downloads.end());
    std::sort(out.ignored_folders.begin(), out.ignored_folders.end());
    std::sort(out.folders.begin(), out.folders.end());
    if (!changed_.load(std::memory_order_relaxed)) {
      out.as_before = out.placeholders.empty() && out.kept.empty() && files_as_before(prefix, out);
      if (!out.as_before) changed_.store(true, std::memory_order_relaxed);
    }
    // The result entries of files whose cached id holds are made here, on the listing threads; the
    // walk's end only links them into the result.
    std::size_t ready = 0;
    for (auto& entry : out.entries) {
      if (entry.sub || !entry.cached || !still_holds(*entry.cached, entry.size, entry.mtime_ns)) continue;
      entry.ready = true;
      ++ready;
      if (!out.as_before) entry.cached->hash.prefetch_count();  // the copies below wait for them together
    }
    files_ready_.fetch_add(ready, std::memory_order_relaxed);
    if (out.as_before) return;
    find_held_keys(prefix, out);
    out.ready.reserve(ready);
    for (const auto& entry : out.entries) {
      if (!entry.ready) continue;
      out.ready.emplace_back(entry.held ? *entry.held : local_db::PathKey(),
                             LocalFile{entry.size, entry.mtime_ns, entry.cached->hash, entry.writable});
    }
  }

  // The base's keys of the folder's ready files, found here on the listing threads so that the walk's
  // end only appends them: one search for the folder and one past each subfolder's rows, else a step
  // along the base.
  void find_held_keys(const std::string& prefix, FolderOut& out) const {
    const local_db::BaseMap* base = put_.base();
    if (!base) return;
    auto it = base->lower_bound(prefix);
    for (auto& entry : out.entries) {
      const std::string_view path = out.path_of(entry);
      if (entry.sub) {
        it = past_subfolder(*base, path);
        continue;
      }
      while (it != base->end() && it->first < path) ++it;
      if (entry.ready && it != base->end() && it->first == path) entry.held = &it->first;
    }
  }

  // Whether the folder's files are exactly the previous scan's files in it, each with its cached id.
  bool files_as_before(const std::string& prefix, const FolderOut& out) const {
    auto it = before_->lower_bound(prefix);
    for (const auto& entry : out.entries) {
      const std::string_view path = out.path_of(entry);
      if (entry.sub) {
        it = past_subfolder(*before_, path);
        continue;
      }
      if (!entry.cached || !still_holds(*entry.cached, entry.size, entry.mtime_ns) || it == before_->end() ||
          it->first != path)
        return false;
      const LocalFile& file = it->second;
      if (file.size != entry.size || file.mtime_ns != entry.mtime_ns || file.writable != entry.writable ||
          file.hash != entry.cached->hash)
        return false;
      ++it;
    }
    return it == before_->end() || !under(it->first, prefix);
  }

  // The files of folders found as before, put into the result after all.
  void add_files_as_before(FolderOut& out) {
    for (auto& entry : out.entries) {
      if (entry.sub) {
        add_files_as_before(*entry.sub);
      } else if (out.as_before && entry.ready) {
        put_(out.path_of(entry), LocalFile{entry.size, entry.mtime_ns, entry.cached->hash, entry.writable});
      }
    }
  }

  // Moves a walked tree into the result, its files to `jobs` in byte order.
  void collect(FolderOut& out) {
    for (auto& path : out.placeholders) result_.files.insert_or_assign(std::move(path), placeholder());
    for (auto& path : out.kept) result_.files.try_emplace(std::move(path), placeholder());
    insert_sorted(result_.folders, out.folders);
    insert_sorted(result_.ignored_folders, out.ignored_folders);
    insert_sorted(result_.partial_downloads, out.partial_downloads);
    for (auto& [path, file] : out.ignored_files) result_.ignored_files.insert_or_assign(std::move(path), file);
    std::move(out.problems.begin(), out.problems.end(), std::back_inserter(result_.problems));
    // Ready files with the base's keys go in by runs, each ended by a subfolder or a file the base lacks.
    std::size_t run_from = out.ready_taken;
    const auto put_run = [&] {
      put_.held_run(out.ready.begin() + static_cast<std::ptrdiff_t>(run_from),
                    out.ready.begin() + static_cast<std::ptrdiff_t>(out.ready_taken));
      run_from = out.ready_taken;
    };
    for (auto& entry : out.entries) {
      if (entry.sub) {
        put_run();
        collect(*entry.sub);
      } else if (entry.ready) {
        if (out.as_before) continue;  // see files_unchanged and add_files_as_before
        if (entry.held) {
          ++out.ready_taken;  // over a placeholder too: a run that can't go in at once goes row by row
          continue;
        }
        put_run();
        put_(nullptr, out.path_of(entry), std::move(out.ready[out.ready_taken++].second));
        run_from = out.ready_taken;
      } else {
        jobs.push_back(out.job_of(entry));
        cached.push_back(entry.cached);
      }
    }
    put_run();
  }

  // The whole tree beneath the folder whose workspace path is `start` ("" for the root), listed in
  // parallel.
  std::expected<void, std::error_code> walk_folder(const std::string& start) {
    top_ = std::make_unique<FolderOut>();
    FolderQueue queue(walking_threads(), [&](FolderTask& task) { list_into(task.path, *task.out, queue); });
    queue.push({start, top_.get()});
    queue.run();
    if (root_error_) return std::unexpected(root_error_);
    // A whole walk knows how many files its result will hold before it fills it.
    if (result_.files.empty()) result_.files.reserve(files_listed_.load());
    jobs.reserve(jobs.size() + files_listed_.load() - files_ready_.load());
    cached.reserve(jobs.capacity());
    collect(*top_);
    // Folders found as before hold their files back until it is known whether the whole tree is.
    if (before_ && !files_unchanged()) add_files_as_before(*top_);
    return {};
  }

  // The walk's findings once collected: many small pieces, freed where they hold up nothing.
  std::unique_ptr<FolderOut> take_findings() { return std::move(top_); }

  // After a walk given the previous files: whether the result's files were left out, being exactly
  // the previous ones.
  bool files_unchanged() const { return !changed_.load() && files_ready_.load() == before_->size(); }
  void add_files_as_before() { add_files_as_before(*top_); }

  void placeholders_below(std::string_view prefix, std::vector<std::string>& out) const {
    for (const auto& set : tracked_) {
      set->visit_from(prefix, [&](std::string_view path) {
        if (!under(path, prefix)) return false;
        out.emplace_back(path);
        return true;
      });
    }
  }

  std::expected<std::vector<platform::FolderEntry>, std::error_code> list(const std::string& folder,
                                                                          bool look = true) const {
    if (ahead_ && look)
      if (auto listed = ahead_->take(folder)) return std::move(*listed);
    auto fd = platform::open_folder_beneath(root_fd_, folder, false);
    if (!fd) return std::unexpected(fd.error());
    return platform::list_folder(fd->get(), look);
  }

  int root_fd() const { return root_fd_; }
  // How many files the walks put into the result with their cached ids.
  std::size_t files_ready() const { return files_ready_.load(); }

 private:
  static unsigned walking_threads() { return std::min(hashing_threads(), 8u); }

  const std::string& root_;
  int root_fd_;
  const ignore::Rules& rules_;
  const Tracked& tracked_;
  const local_db::HashTable& cached_;
  ScanResult& result_;
  FilesPut& put_;
  const LocalFiles* before_;        // the previous scan's files, when the walk may match them
  ListingsAhead* ahead_;            // folders listed before the walk, taken from here once each
  std::atomic<bool> changed_;       // some folder's files differ from `before_` (or there is none)
  std::unique_ptr<FolderOut> top_;  // the last walk's findings
  std::error_code root_error_;
  std::atomic<std::size_t> files_listed_ = 0;
  std::atomic<std::size_t> files_ready_ = 0;
};

std::int64_t settle_limit() {
  using namespace std::chrono;
  const auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t limit = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(now), std::int64_t{2000000000}, &limit))
    return std::numeric_limits<std::int64_t>::min();
  return limit;
}

struct HashOutcome {
  std::expected<std::string, std::error_code> id = std::unexpected(std::error_code());
  bool unchanged = false;
};

HashOutcome hash_one(int root_fd, const HashJob& job) {
  HashOutcome out;
  out.id = platform::retry_while_in_use([&]() -> std::expected<std::string, std::error_code> {
    auto fd = platform::open_regular_beneath(root_fd, job.path);
    if (!fd) return std::unexpected(fd.error());
    return content_id_of_open_file(fd->get());
  });
  if (out.id) {
    auto again = platform::look_beneath(root_fd, job.path);
    out.unchanged =
        again && again->kind == EntryKind::File && again->size == job.size && again->mtime_ns == job.mtime_ns;
  }
  return out;
}

// Settles every job: a cached id where size and time match, else a fresh hash (in parallel). The
// result's files are written in the jobs' order, so jobs in byte order append cheaply. Answers how
// many jobs had a cache entry before.
std::size_t hash_files(int root_fd, std::vector<HashJob>& jobs, std::vector<const local_db::CachedHashRow*>& cached,
                       HashCache& cache, ScanResult& result, FilesPut& files, const LocalFiles* previous) {
  const std::int64_t limit = settle_limit();
  std::vector<std::size_t> kept;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const HashJob& job = jobs[i];
    const local_db::CachedHashRow* entry = cached[i];
    if (!entry) {
      kept.push_back(i);
      continue;
    }
    ++seen;
    if (!still_holds(*entry, job)) {
      cached[i] = nullptr;
      kept.push_back(i);
    }
  }

  std::vector<HashOutcome> outcomes(kept.size());
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < kept.size();) outcomes[i] = hash_one(root_fd, jobs[kept[i]]);
  };
  const std::size_t threads = std::clamp<std::size_t>(kept.size(), 1, hashing_threads());
  if (!kept.empty()) {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads started so far and this one share the rest
      }
    }
    work();
  }

  auto put = [&](const std::string& path, LocalFile file) { files(path, std::move(file)); };
  std::size_t k = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    HashJob& job = jobs[i];
    if (cached[i]) {
      put(job.path, LocalFile{job.size, job.mtime_ns, cached[i]->hash, job.writable});
      continue;
    }
    HashOutcome& outcome = outcomes[k++];
    if (outcome.id) {
      if (outcome.unchanged) {
        cache.record(job.path, {*outcome.id, static_cast<std::int64_t>(job.size), job.mtime_ns, job.mtime_ns <= limit});
      }
      put(job.path, LocalFile{job.size, job.mtime_ns, std::move(*outcome.id), job.writable});
      continue;
    }
    const std::error_code error = outcome.id.error();
    if (platform::is_in_use_error(error)) {
      result.in_use.insert(job.path);
      if (previous) {
        auto it = previous->find(job.path);
        if (it != previous->end() && it->second.hash) {
          put(job.path, it->second);
          continue;
        }
      }
      if (const auto* entry = cache.entries.find(job.path)) {
        put(job.path, LocalFile{static_cast<std::uint64_t>(entry->size), entry->mtime_ns, entry->hash, job.writable});
        continue;
      }
    }
    result.problems.push_back({job.path, platform::error_text(error)});
    put(job.path, LocalFile{job.size, job.mtime_ns, std::nullopt, job.writable});
  }
  jobs.clear();
  cached.clear();
  result.files.compact();
  return seen;
}

void sort_problems(ScanResult& result) {
  std::stable_sort(result.problems.begin(), result.problems.end());
}

bool same_besides_files(const ScanResult& a, const ScanResult& b) {
  return a.folders == b.folders && a.partial_downloads == b.partial_downloads && a.in_use == b.in_use &&
         a.ignored_files == b.ignored_files && a.ignored_folders == b.ignored_folders && a.problems == b.problems;
}

// The full scan; with a previous result, answers nullopt when the new one would equal it.
std::expected<std::optional<ScanResult>, std::error_code> scan_whole(const std::string& root,
                                                                     const ignore::Rules& rules, const Tracked& tracked,
                                                                     HashCache& cache, const ScanResult* previous,
                                                                     const local_db::BaseMap* base,
                                                                     ListingsAhead* ahead = nullptr) {
  if (ahead) ahead->stop();
  auto root_fd = platform::open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  if (ahead && !ahead->lists(root_fd->get())) ahead = nullptr;  // the root was replaced since
  ScanResult result;
  FilesPut put(result.files, base);
  Walker walker(root, root_fd->get(), rules, tracked, cache.entries, result, put, previous ? &previous->files : nullptr,
                ahead);
  if (auto walked = walker.walk_folder(""); !walked) return std::unexpected(walked.error());
  const std::size_t cached_before = cache.entries.size();
  const LocalFiles* files = &result.files;
  bool unchanged = false;
  if (previous && walker.files_unchanged()) {
    sort_problems(result);
    unchanged = same_besides_files(result, *previous);
    if (unchanged) {
      files = &previous->files;
    } else {
      walker.add_files_as_before();
    }
  }
  platform::free_later(std::shared_ptr<void>(walker.take_findings()));
  // Every job lands in the files; when each cached path was among them, none is gone.
  if (hash_files(root_fd->get(), walker.jobs, walker.cached, cache, result, put, nullptr) + walker.files_ready() !=
      cached_before) {
    std::vector<std::string> gone;
    cache.entries.for_each([&](std::string_view path, const local_db::CachedHashRow&) {
      if (!files->contains(path)) gone.emplace_back(path);
    });
    for (const auto& path : gone) cache.forget(path);
  }
  if (unchanged) return std::nullopt;
  sort_problems(result);
  result.files.fit();
  return result;
}

}  // namespace

std::expected<ScanResult, std::error_code> scan_workspace(const std::string& root, const ignore::Rules& rules,
                                                          const Tracked& tracked, HashCache& cache,
                                                          const local_db::BaseMap* base, ListingsAhead* ahead) {
  auto scanned = scan_whole(root, rules, tracked, cache, nullptr, base, ahead);
  if (!scanned) return std::unexpected(scanned.error());
  return std::move(**scanned);
}

std::expected<std::optional<ScanResult>, std::error_code> rescan_workspace(const std::string& root,
                                                                           const ignore::Rules& rules,
                                                                           const Tracked& tracked, HashCache& cache,
                                                                           const ScanResult& previous,
                                                                           const local_db::BaseMap* base) {
  return scan_whole(root, rules, tracked, cache, &previous, base);
}

ScanResult scan_paths(const std::string& root, const ignore::Rules& rules, const Tracked& tracked, HashCache& cache,
                      const ScanResult& previous, const PathSet& touched) {
  ScanResult result = previous;
  auto root_fd = platform::open_root(root);
  std::vector<std::string> topmost;
  for (const auto& path : touched) {
    if (path.empty()) continue;
    bool nested = false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos && !nested; slash = path.find('/', slash + 1))
      nested = touched.contains(std::string_view(path).substr(0, slash));
    if (!nested) topmost.push_back(path);
  }
  if (topmost.empty()) return result;

  FilesPut put(result.files, nullptr);
  Walker walker(root, root_fd ? root_fd->get() : -1, rules, tracked, cache.entries, result, put);
  std::vector<std::string> dropped;
  std::unordered_map<std::string, bool> link_answers;
  std::unordered_map<std::string, std::unordered_set<std::string>> listings;

  for (const std::string& p : topmost) {
    erase_subtree(result.files, p, [&](std::string_view key) { dropped.emplace_back(key); });
    dropped.push_back(p);
    auto nothing = [](std::string_view) {};
    erase_subtree(result.folders, p, nothing);
    erase_subtree(result.ignored_folders, p, nothing);
    erase_subtree(result.ignored_files, p, nothing);
    erase_subtree(result.partial_downloads, p, nothing);
    erase_subtree(result.in_use, p, nothing);
    const std::string below = p + "/";
    std::erase_if(result.problems,
                  [&](const ScanProblem& problem) { return problem.path == p || under(problem.path, below); });
    if (!root_fd) continue;

    const auto [parent, name] = platform::split_parent(p);
    if (is_partial_download_name(p)) {
      auto info = platform::look_beneath(root_fd->get(), p);
      if (info && info->kind == EntryKind::File) result.partial_downloads.insert(p);
      continue;
    }
    bool left_out = false;
    for (std::size_t slash = p.find('/'); slash != std::string::npos && !left_out; slash = p.find('/', slash + 1))
      left_out = walker.folder_skipped(std::string_view(p).substr(0, slash));
    for (std::size_t slash = p.find('/'); slash != std::string::npos && !left_out; slash = p.find('/', slash + 1)) {
      std::string ancestor = p.substr(0, slash);
      auto [it, fresh] = link_answers.try_emplace(ancestor, false);
      if (fresh) {
        auto info = platform::look_beneath(root_fd->get(), ancestor);
        it->second = info && info->kind == EntryKind::Link;
      }
      left_out = it->second;
    }
    if (left_out) continue;
    if (!protocol::names::is_valid_utf8(p)) continue;
    if (!protocol::names::is_nfc(p)) {
      walker.keep_tracked_paths(p);
      result.problems.push_back({p, std::string(kNotNfc)});
      continue;
    }
    // Each segment must be listed under exactly this spelling.
    for (std::size_t start = 0; start <= p.size() && !left_out;) {
      std::size_t slash = p.find('/', start);
      const std::size_t end = slash == std::string::npos ? p.size() : slash;
      std::string folder = start == 0 ? std::string() : p.substr(0, start - 1);
      auto [it, fresh] = listings.try_emplace(folder);
      if (fresh) {
        if (auto listing = walker.list(folder, false)) {
          for (auto& entry : *listing) {
            if (protocol::names::is_valid_utf8(entry.name) && protocol::names::is_nfc(entry.name))
              it->second.insert(entry.name);
          }
        }
      }
      left_out = !it->second.contains(p.substr(start, end - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (left_out) continue;
    auto info = platform::look_beneath(root_fd->get(), p);
    if (!info) continue;
    if (info->kind == EntryKind::File) {
      walker.add_file(p, name, *info);
    } else if (info->kind == EntryKind::Folder) {
      if (walker.folder_skipped(p)) {
        result.ignored_folders.insert(p);
      } else {
        result.folders.insert(p);
        (void)walker.walk_folder(p);
      }
    }
  }
  if (root_fd) hash_files(root_fd->get(), walker.jobs, walker.cached, cache, result, put, &previous.files);
  for (const auto& path : dropped) {
    if (!result.files.contains(path)) cache.forget(path);
  }
  sort_problems(result);
  return result;
}

}  // namespace norvane::scan
