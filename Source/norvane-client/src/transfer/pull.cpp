#include "transfer/pull.h"

#include "platform/beneath.h"
#include "platform/files.h"
#include "store/store.h"
#include "transfer/buffers.h"
#include "transfer/download.h"
#include "transfer/files.h"
#include "transfer/race.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>

namespace norvane::transfer {

namespace {

constexpr std::size_t kPlacementsAtOnce = 16;
constexpr std::size_t kPreparationJobs = 8;
// From this many complete files on, one flush of the whole file system makes them durable before they
// are put in place, and a second one their new names: a flush of each file costs each its own journal
// commit (about 0.15 ms here even 16 at once), the file system's flush about what one file's does.
constexpr std::size_t kFilesFlushedTogether = 64;
constexpr std::size_t kUrlGroupsAtOnce = 2;
// Written bytes after which a lane flushes the file it wrote to. A disk's flush takes in everything
// written before it, so the last flushes, when the files are placed, find little left to do.
constexpr std::uint64_t kFlushEvery = std::uint64_t{32} << 20;

// A file's failure, once it has one. Held apart, as most files never have one: an error in place is
// larger than all the rest of a file's record.
class SlotError {
 public:
  SlotError& operator=(TransferError e) {
    error_ = std::make_unique<TransferError>(std::move(e));
    return *this;
  }
  explicit operator bool() const { return error_ != nullptr; }
  bool has_value() const { return error_ != nullptr; }
  TransferError* operator->() const { return error_.get(); }
  TransferError& operator*() const { return *error_; }

 private:
  std::unique_ptr<TransferError> error_;
};

struct Slot {
  std::mutex m;
  SlotError outcome;
  std::uint64_t remaining = 0;
  std::uint64_t done = 0;
  std::uint64_t reused = 0;
  std::optional<platform::EntryInfo> placed;
};

// One place a chunk goes: a file and the offset in it. The hash views the pull's `hashes`.
struct Place {
  std::string_view hash;
  std::uint64_t size;
  std::size_t file;
  std::uint64_t offset;
};

// The same failure as seen by one file: kinds that name a file name this one.
TransferError for_file(const TransferError& error, const std::string& path) {
  if (error.is<TransferError::Damaged>()) return TransferError::damaged(path);
  if (error.is<TransferError::Stalled>()) return TransferError::stalled(path);
  if (error.is<TransferError::Gone>()) return TransferError::gone(path);
  return error.duplicate();
}

std::string io_text(const std::error_code& e) {
  return e.message();
}

struct Pull {
  const ProjectSession& session;
  std::filesystem::path root_path;
  std::vector<PullFile> files;
  CancelToken cancel;
  std::optional<bool> read_only;
  // The files' progress, when the session reports progress; without, the pull's token is every file's.
  std::unique_ptr<FileTransfers> progress;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Place> users;  // sorted by hash: one flat list instead of a map node and a vector per chunk
  std::string hashes;        // the text the places' hashes view
  TouchedFolders touched;
  int root = -1;
  std::atomic<std::uint64_t> unflushed{0};
  std::atomic<bool> flushing{false};
  // A pull of enough files to be flushed together notes the file systems other than the root's that its
  // partial files are on (a folder inside the workspace that another file system is mounted on): the
  // flush of the root's file system doesn't reach them. Each is held by a folder on it opened before
  // the first write, so that its flush reports a write back that failed since.
  bool note_file_systems = false;
  std::optional<std::uint64_t> root_device{};
  std::mutex file_systems_m{};
  std::vector<std::pair<std::optional<std::uint64_t>, platform::UniqueFd>> other_file_systems{};
  bool flush_each = false;  // a file system could not be held: each file is flushed by itself

  // Notes the file system of an open folder of partial files.
  void note_file_system(int folder) {
    const auto device = file_system_of(folder);
    if (device && root_device && *device == *root_device) return;
    std::lock_guard lock(file_systems_m);
    if (device)
      for (const auto& [known, unused] : other_file_systems)
        if (known == *device) return;
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      flush_each = true;
      return;
    }
    other_file_systems.emplace_back(device ? std::optional(*device) : std::nullopt, platform::UniqueFd(copy));
  }

  // Flushes the root's file system and every other one the partial files are on.
  std::error_code flush_file_systems() {
    if (auto e = flush_file_system(root)) return e;
    for (const auto& [unused, folder] : other_file_systems)
      if (auto e = flush_file_system(folder.get())) return e;
    return {};
  }

  void mark(std::size_t i, TransferError error) {
    std::lock_guard lock(slots[i]->m);
    if (!slots[i]->outcome) slots[i]->outcome = std::move(error);
  }
  bool has_outcome(std::size_t i) {
    std::lock_guard lock(slots[i]->m);
    return slots[i]->outcome.has_value();
  }

  // The places of a chunk, empty for one no file waits for.
  std::span<const Place> users_of(std::string_view hash) const {
    auto [begin, end] = std::equal_range(users.begin(), users.end(), hash,
                                         [](const auto& a, const auto& b) { return key(a) < key(b); });
    return {begin, end};
  }
  static std::string_view key(const Place& p) { return p.hash; }
  static std::string_view key(std::string_view hash) { return hash; }

  CancelToken token(std::size_t i) const { return progress ? progress->token(i) : cancel; }
  bool cancelled(std::size_t i) const { return progress ? progress->cancelled(i) : cancel.is_set(); }
  void report(std::size_t i, std::uint64_t bytes) {
    if (progress) progress->report(i, bytes);
  }

  Tokens tokens_for(const std::string& hash) const {
    Tokens out;
    for (const auto& p : users_of(hash)) out.push_back(token(p.file));
    return out;
  }

  void fail_chunk(const std::string& hash, const TransferError& error) {
    for (const auto& p : users_of(hash)) mark(p.file, for_file(error, files[p.file].path));
  }

  std::string label(const std::string& hash) const {
    auto places = users_of(hash);
    return places.empty() ? std::string() : files[places.front().file].path;
  }

  // Still to be written: no failure recorded and not cancelled.
  bool still_wanted(std::size_t i) {
    if (cancelled(i)) return false;
    std::lock_guard lock(slots[i]->m);
    return !slots[i]->outcome.has_value();
  }

  // Writes every frame of the batch into each partial file still waiting for it, in one job.
  async::Task<void> write_frames(FrameBatch batch) {
    std::vector<std::vector<const Place*>> places;
    std::vector<std::vector<std::pair<std::string, std::uint64_t>>> targets;
    places.reserve(batch.frames.size());
    targets.reserve(batch.frames.size());
    std::size_t first_file = 0;
    for (const auto& f : batch.frames) {
      const auto users_here = users_of(f.hash);
      if (users_here.empty()) throw std::out_of_range("a frame no file waits for");
      if (places.empty()) first_file = users_here.front().file;
      auto& kept = places.emplace_back();
      auto& t = targets.emplace_back();
      for (const auto& p : users_here) {
        // A file that failed or was cancelled takes no more writes, nor counts them as progress.
        if (!still_wanted(p.file)) continue;
        kept.push_back(&p);
        t.emplace_back(partial(p.file), p.offset);
      }
    }
    std::vector<std::vector<std::error_code>> errors;
    try {
      errors = co_await async::run_blocking([&] {
        std::vector<std::vector<std::error_code>> out;
        out.reserve(batch.frames.size());
        const auto& first = batch.frames.front();
        if (batch.frames.size() == 1 && first.offset == 0 && first.size == batch.buffer.size()) {
          out.push_back(write_chunk_to_targets(root, batch.buffer, targets.front()));
          return out;
        }
        for (std::size_t k = 0; k < batch.frames.size(); ++k)
          out.push_back(write_bytes_to_targets(root, batch.bytes(batch.frames[k]), targets[k]));
        return out;
      });
    } catch (...) {
      co_return;  // those files end incomplete
    }
    const std::size_t total = batch.total();
    for (std::size_t f = 0; f < batch.frames.size(); ++f) {
      const std::uint64_t size = batch.frames[f].size;
      for (std::size_t k = 0; k < places[f].size(); ++k) {
        const std::size_t file = places[f][k]->file;
        Slot& slot = *slots[file];
        std::uint64_t done = 0;
        {
          std::lock_guard lock(slot.m);
          if (errors[f][k]) {
            if (!slot.outcome) slot.outcome = TransferError::failed(io_text(errors[f][k]));
            continue;
          }
          --slot.remaining;
          slot.done += size;
          done = slot.done;
        }
        report(file, done);
      }
    }
    batch = FrameBatch();  // the buffer back to the pool before the flush
    co_await flush_early(first_file, total);
  }

  // Flushes file `i` once enough has been written since the last flush and no other lane is flushing.
  // A failure is the file's own: the placement's flush on a new descriptor might not see it again.
  async::Task<void> flush_early(std::size_t i, std::uint64_t written) {
    if (unflushed.fetch_add(written) + written < kFlushEvery || flushing.exchange(true)) co_return;
    unflushed = 0;
    std::error_code e;
    try {
      e = co_await async::run_blocking([&] { return flush_partial(root, partial(i)); });
    } catch (...) {
      mark(i, error_text("flush", std::current_exception()));
    }
    if (e) mark(i, TransferError::failed(target_text(i) + ": " + io_text(e)));
    flushing = false;
  }

  // File `i` is in place, `settled` its mode and size when they were read.
  void placed_in(std::size_t i, std::vector<char>& placed,
                 std::expected<platform::EntryInfo, std::error_code> settled = std::unexpected(std::error_code())) {
    if (settled) {
      std::lock_guard lock(slots[i]->m);
      slots[i]->placed = *settled;
    }
    report(i, files[i].size);
    touched.add(std::string(platform::split_parent(files[i].target).first));
    placed[i] = 1;
  }

  // Many complete files: one flush of each file system they are on makes all of them durable, then
  // they are renamed into place by a few jobs, each a run of them.
  async::Task<void> place_together(const std::vector<std::size_t>& complete, std::vector<char>& placed) {
    std::error_code flushed;
    try {
      flushed = co_await async::run_blocking([&] { return flush_file_systems(); });
    } catch (...) {
      for (const auto i : complete) mark(i, error_text("placement", std::current_exception()));
      co_return;
    }
    if (flushed) {
      for (const auto i : complete) mark(i, TransferError::failed(target_text(i) + ": " + io_text(flushed)));
      co_return;
    }
    const std::size_t count = complete.size();
    std::vector<std::error_code> errors(count);
    std::vector<std::expected<platform::EntryInfo, std::error_code>> settled(count);
    std::vector<std::exception_ptr> thrown(count);
    const std::size_t jobs = std::min(kPreparationJobs, count);
    co_await fan_out(jobs, jobs, [&](std::size_t job) {
      return async::run_blocking([&, job] {
        FolderRun folders(root, false);
        for (std::size_t k = job * count / jobs; k < (job + 1) * count / jobs; ++k) {
          const std::size_t i = complete[k];
          try {
            auto folder = folders.folder_of(files[i].target);
            PlacedFile put;
            errors[k] = folder ? put_flushed_file_in(*folder, partial(i), files[i].target, files[i].seen, &put)
                               : folder.error();
            // The mode goes with the rename, so the second flush takes it in too.
            if (!errors[k])
              settled[k] = settle_placed_file(*folder, platform::split_parent(files[i].target).second, read_only, put);
          } catch (...) {
            thrown[k] = std::current_exception();
          }
        }
      });
    });
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = complete[k];
      if (thrown[k]) {
        mark(i, error_text("placement", thrown[k]));
      } else if (errors[k]) {
        mark(i, placement_failed(i, errors[k]));
      } else if (replaced_after_placing(i, settled[k])) {
        continue;
      } else {
        placed_in(i, placed, std::move(settled[k]));
      }
    }
  }

  // A placement's failure; a target changed meanwhile keeps what is there, and the partial file stays.
  TransferError placement_failed(std::size_t i, std::error_code e) const {
    if (e == target_changed())
      return TransferError::failed(files[i].path +
                                   " changed while its download ran; it was left as it is, not replaced.");
    if (e == target_replaced())
      return TransferError::failed(files[i].path +
                                   " changed just as its download was put in place; it was left as it is.");
    return TransferError::failed(target_text(i) + ": " + io_text(e));
  }

  // Whether file `i`, renamed into place, was replaced by someone else's before it was settled: their
  // file stays as it is and the pull fails for it, so nothing of the server's is recorded for it.
  bool replaced_after_placing(std::size_t i, const std::expected<platform::EntryInfo, std::error_code>& settled) {
    if (settled || settled.error() != target_replaced()) return false;
    mark(i, placement_failed(i, settled.error()));
    touched.add(std::string(platform::split_parent(files[i].target).first));
    return true;
  }

  // Made when needed, not kept: a path for each of many files would outweigh the rest of its record.
  std::string partial(std::size_t i) const { return part_path(files[i].target, files[i].content_id); }

  std::string target_text(std::size_t i) const { return store::path_text(root_path / files[i].target); }

  async::Task<void> run(const CancelToken& cancel);
};

async::Task<void> Pull::run(const CancelToken& cancel) {
  const std::size_t n = files.size();
  if (cancel.is_set()) {
    for (std::size_t i = 0; i < n; ++i) mark(i, TransferError::cancelled());
    co_return;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (cancelled(i)) mark(i, TransferError::cancelled());

  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(f.content_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto manifests = co_await fetch_manifests(session, std::move(ids));
  if (!manifests) {
    for (std::size_t i = 0; i < n; ++i) {
      std::lock_guard lock(slots[i]->m);
      slots[i]->outcome = manifests.error().duplicate();
    }
    co_return;
  }

  auto root_fd = platform::open_root(root_path);
  if (!root_fd) {
    for (std::size_t i = 0; i < n; ++i)
      mark(i, TransferError::failed(store::path_text(root_path) + ": " + io_text(root_fd.error())));
    co_return;
  }
  root = root_fd->get();
  if (n >= kFilesFlushedTogether) {
    note_file_systems = true;
    if (auto device = file_system_of(root)) root_device = *device;
  }

  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(files[i].target, files[i].content_id);
  try {
    co_await async::run_blocking([&] { sweep_stale_parts(root, std::move(pairs)); });
  } catch (...) {}

  // The chunk list of every file still to pull; the rest have their outcome.
  std::vector<const std::vector<ChunkRef>*> wanted(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (has_outcome(i)) continue;
    auto m = manifests->manifests.find(files[i].content_id);
    if (m == manifests->manifests.end() || m->second.size != files[i].size) {
      mark(i, TransferError::gone(files[i].path));
      continue;
    }
    wanted[i] = &m->second.chunks;
  }
  // A few jobs prepare the partial files, each a run of them: a hop to the pool per file would cost more
  // than most small files take to prepare, and one job would wait on each file in turn.
  std::vector<std::expected<Prepared, std::error_code>> prepared(n);
  std::vector<std::exception_ptr> thrown(n);
  const std::size_t jobs = std::min(kPreparationJobs, n);
  co_await fan_out(jobs, jobs, [&](std::size_t job) {
    return async::run_blocking([&, job] {
      FolderRun folders(root, true, &touched);
      std::optional<std::string_view> noted;  // the folder whose file system was noted last
      for (std::size_t i = job * n / jobs; i < (job + 1) * n / jobs; ++i) {
        if (!wanted[i]) continue;
        try {
          auto folder = folders.folder_of(files[i].target);
          if (folder) {
            const std::string_view parent = platform::split_parent(files[i].target).first;
            if (note_file_systems && noted != parent) {
              note_file_system(*folder);
              noted = parent;
            }
            prepared[i] = prepare_partial_in(*folder, files[i].target, partial(i), *wanted[i]);
          } else {
            prepared[i] = std::unexpected(folder.error());
          }
        } catch (...) {
          thrown[i] = std::current_exception();
        }
      }
    });
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (!wanted[i]) continue;
    if (thrown[i]) {
      mark(i, error_text("preparation", thrown[i]));
      continue;
    }
    if (!prepared[i]) {
      mark(i, TransferError::failed(target_text(i) + ": " + io_text(prepared[i].error())));
      continue;
    }
    const auto& chunks = *wanted[i];
    {
      std::lock_guard lock(slots[i]->m);
      slots[i]->done = slots[i]->reused = prepared[i]->bytes_in_place;
      std::uint64_t offset = 0;
      for (std::size_t k = 0; k < chunks.size(); offset += chunks[k].size, ++k) {
        if (prepared[i]->chunk_in_place(k)) continue;
        ++slots[i]->remaining;
        users.push_back({chunks[k].hash, chunks[k].size, i, offset});
      }
    }
    report(i, prepared[i]->bytes_in_place);
  }
  prepared = {};
  thrown = {};
  wanted = {};
  // In hash order, each chunk's places in file order.
  std::stable_sort(users.begin(), users.end(), [](const Place& a, const Place& b) { return a.hash < b.hash; });
  // The hashes move into one text of their own, so the manifests go before the transfer.
  const auto first_of_hash = [&](std::size_t k) { return k == 0 || users[k].hash != users[k - 1].hash; };
  std::size_t text = 0;
  for (std::size_t k = 0; k < users.size(); ++k)
    if (first_of_hash(k)) text += users[k].hash.size();
  hashes.reserve(text);
  for (std::size_t k = 0; k < users.size(); ++k) {
    auto& p = users[k];
    if (!first_of_hash(k)) {
      p.hash = users[k - 1].hash;
      continue;
    }
    const std::size_t at = hashes.size();
    hashes.append(p.hash);
    p.hash = std::string_view(hashes).substr(at, p.hash.size());
  }
  manifests->manifests.clear();

  std::vector<ChunkRef> needed;
  for (std::size_t k = 0; k < users.size(); ++k)
    if (k == 0 || users[k].hash != users[k - 1].hash) needed.push_back({std::string(users[k].hash), users[k].size});
  // Only the grouping the fetch goes by, and the list goes before the fetch.
  auto batches = group_chunks(needed, manifests->direct ? kUrlGroupBytes : kFetchBatchBytes);
  needed = {};
  OnFrames writer = [this](FrameBatch batch) { return write_frames(std::move(batch)); };
  // A chunk from its own signed URL is a batch of one.
  OnChunk write_one = [this](std::string hash, ChunkBuffer bytes) {
    FrameBatch batch{std::move(bytes), {}};
    batch.frames.push_back({std::move(hash), 0, batch.buffer.size()});
    return write_frames(std::move(batch));
  };
  TokensFor tokens = [this](const std::string& hash) { return tokens_for(hash); };
  {
    // The pool's buffers are kept for reuse while the chunks arrive, and let go before the placement.
    const ChunkBufferUse buffers;
    if (manifests->direct) {
      // Two groups at once: one's request for its URLs and its last downloads overlap the other's
      // downloads. The buffer pool still caps the downloads in flight.
      co_await fan_out(batches.size(), kUrlGroupsAtOnce, [&](std::size_t g) -> async::Task<void> {
        auto failures = co_await download_via_urls(std::move(batches[g]), kChunkBase, session, write_one, tokens);
        for (const auto& [hash, error] : failures) fail_chunk(hash, error);
      });
    } else {
      PackFetch fetch{session, writer, tokens,
                      [this](const std::string& h, const TransferError& e) { fail_chunk(h, e); },
                      [this](const std::string& h) { return label(h); }};
      co_await fan_out(batches.size(), 4, [&](std::size_t b) { return fetch_worker(fetch, batches[b]); });
    }
  }
  // Every chunk has arrived or failed: its places go before the placement.
  batches = {};
  users = {};
  hashes = {};

  std::vector<std::size_t> complete;
  for (std::size_t i = 0; i < n; ++i) {
    Slot& slot = *slots[i];
    std::unique_lock lock(slot.m);
    if (cancelled(i)) {
      slot.outcome = TransferError::cancelled();
      continue;
    }
    if (slot.outcome) {
      if (slot.outcome->is<TransferError::Damaged>()) {
        lock.unlock();
        co_await async::run_blocking([&] { remove_beneath(root, partial(i)); });
      }
      continue;
    }
    if (slot.remaining > 0) {
      slot.outcome = TransferError::damaged(files[i].path);
      continue;
    }
    complete.push_back(i);
  }
  std::vector<char> placed(n, 0);
  const bool together = complete.size() >= kFilesFlushedTogether && !flush_each;
  if (together) {
    co_await place_together(complete, placed);
  } else {
    // Each placement waits for its file to reach the disk; several at once let the system write them
    // together instead of one after another.
    co_await fan_out(complete.size(), kPlacementsAtOnce, [&](std::size_t k) -> async::Task<void> {
      const std::size_t i = complete[k];
      std::error_code e;
      std::expected<platform::EntryInfo, std::error_code> settled = std::unexpected(std::error_code());
      try {
        e = co_await async::run_blocking([&] {
          PlacedFile put;
          auto failed = place_pulled_file(root, partial(i), files[i].target, files[i].seen, &put);
          if (!failed) settled = settle_placed_file(root, files[i].target, read_only, put);
          return failed;
        });
      } catch (...) {
        mark(i, error_text("placement", std::current_exception()));
        co_return;
      }
      if (e) {
        mark(i, placement_failed(i, e));
        co_return;
      }
      if (replaced_after_placing(i, settled)) co_return;
      placed_in(i, placed, std::move(settled));
    });
  }

  std::vector<std::string> folders;
  {
    std::lock_guard lock(touched.m);
    folders = touched.folders;
  }
  if (!folders.empty()) {
    std::optional<TransferError> flush_error;
    try {
      auto e =
          co_await async::run_blocking([&] { return together ? flush_file_systems() : flush_folders(root, folders); });
      if (e) flush_error = TransferError::failed("couldn't flush the pulled files to disk: " + io_text(e));
    } catch (...) {
      flush_error = error_text("folder flush", std::current_exception());
    }
    if (flush_error)
      for (std::size_t i = 0; i < n; ++i)
        if (placed[i]) mark(i, flush_error->duplicate());
  }
}

}  // namespace

async::Task<std::vector<PullOutcome>> pull(std::filesystem::path root, std::vector<PullFile> files,
                                           const ProjectSession& session, CancelToken cancel,
                                           std::optional<bool> read_only) {
  std::vector<PullOutcome> out;
  if (files.empty()) co_return out;
  out.reserve(files.size());
  Pull p{session, std::move(root), std::move(files), cancel, read_only, {}, {}, {}, {}, {}};
  if (session.progress)
    p.progress = session.progress->begin_files(
        "download", p.files.size(),
        [&](std::size_t i) {
          return FileRef{p.files[i].path, p.files[i].size};
        },
        cancel);
  p.slots.reserve(p.files.size());
  for (std::size_t i = 0; i < p.files.size(); ++i) p.slots.push_back(std::make_unique<Slot>());
  co_await p.run(cancel);
  for (std::size_t i = 0; i < p.files.size(); ++i) {
    Slot& slot = *p.slots[i];
    std::lock_guard lock(slot.m);
    if (slot.outcome) {
      if (p.progress) p.progress->finish(i, slot.outcome->text());
      out.push_back({std::move(p.files[i].path), std::unexpected(std::move(*slot.outcome)), std::nullopt});
    } else {
      if (p.progress) p.progress->finish(i, std::nullopt);
      out.push_back({std::move(p.files[i].path), slot.reused, slot.placed});
    }
  }
  p.progress.reset();
  co_return out;
}

}  // namespace norvane::transfer
