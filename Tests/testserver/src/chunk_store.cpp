/*
 * Keeps each chunk in a file named by its hash and answers look-ups from an in-memory index of
 * sizes. Bytes are checked, written to a temporary file beside the target and renamed into place,
 * so a reader never meets a half-written chunk under its final name. put does all this at once,
 * while put_pending and confirm split it into two steps. mu_ guards the index, the total and the
 * pending entries; chunk bytes are written and files renamed outside it, so uploads run side by
 * side.
 */
#include "chunk_store.h"

#include "chunking.h"
#include "digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace testserver {

namespace fs = std::filesystem;

namespace {
// The form of the hash is tested first and the costly hashing of the bytes comes last.
bool sound(std::string_view hash, std::string_view bytes) {
  return is_hash(hash) && !bytes.empty() && bytes.size() <= kChunkMax && chunk_hash(bytes) == hash;
}

// Direct writes need memory address, file offset and length aligned to the device's block size.
constexpr std::size_t kBlock = 4096;

// Block-aligned buffers kept for the next direct writes.
class AlignedPool {
 public:
  using Buffer = std::unique_ptr<char, decltype(&std::free)>;

  Buffer take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    // Allocated outside the lock; the result may be null, which write_direct checks.
    return Buffer(static_cast<char*>(std::aligned_alloc(kBlock, kSize)), &std::free);
  }
  void give(Buffer b) {
    std::lock_guard lock(mu_);
    if (b && spare_.size() < kKept) spare_.push_back(std::move(b));
  }

  // Rounded up to whole blocks, as aligned_alloc wants a multiple of the alignment: 5000 bytes
  // would give 8192.
  static constexpr std::size_t kSize = (kChunkMax + kBlock - 1) / kBlock * kBlock;

 private:
  static constexpr std::size_t kKept = 16;
  std::mutex mu_;
  std::vector<Buffer> spare_;
};

AlignedPool& aligned_pool() {
  static AlignedPool pool;
  return pool;
}

// The whole blocks from an aligned copy, past the page cache; the last part block through the page
// cache, on the same descriptor switched back (so no padding is written and cut off again: cutting a
// file's length waits for the journal). False when the file system refuses such writes (nothing is
// left behind then).
bool write_direct(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0644);
  if (fd < 0) return false;
  auto buffer = aligned_pool().take();
  bool ok = buffer != nullptr;
  // For 10000 bytes, 8192 go out directly and the last 1808 through the page cache. The copy fits
  // the buffer only because callers pass at most kChunkMax bytes.
  const std::size_t whole = bytes.size() / kBlock * kBlock;
  if (ok) std::memcpy(buffer.get(), bytes.data(), whole);
  for (std::size_t done = 0; ok && done < whole;) {
    const ssize_t n = ::write(fd, buffer.get() + done, whole - done);
    if (n < 0 && errno == EINTR) continue;
    // After a write that ends inside a block the next offset would be unaligned, so this counts as
    // a failure and the caller writes the file anew.
    ok = n > 0 && static_cast<std::size_t>(n) % kBlock == 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The buffer can go back already, since the tail is written straight from the caller's bytes.
  aligned_pool().give(std::move(buffer));
  if (ok && whole < bytes.size()) {
    const int flags = ::fcntl(fd, F_GETFL);
    ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
    for (std::size_t done = whole; ok && done < bytes.size();) {
      const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  // close stands first so that the descriptor is released even after a failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}
}  // namespace

// Rebuilds the index from file names and sizes without hashing the contents again. Pending entries
// live in memory only, so temporary files left by an earlier run can no longer be confirmed and
// are removed.
ChunkStore::ChunkStore(fs::path dir, bool direct) : dir_(std::move(dir)), direct_(direct) {
  fs::create_directories(dir_);
  std::vector<fs::path> stale;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (!is_hash(name)) {
      // Bytes a stopped run wrote aside and never took in.
      if (name.size() > 64 && is_hash(name.substr(0, 64)) && name.substr(64, 4) == ".tmp") stale.push_back(e.path());
      continue;
    }
    sizes_[name] = e.file_size();
    total_ += e.file_size();
  }
  // Removed after the walk, so the directory does not change under the iterator.
  for (const auto& p : stale) fs::remove(p);
}

fs::path ChunkStore::path_of(std::string_view hash) const {
  return dir_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

fs::path ChunkStore::write_aside(const fs::path& target, std::string_view bytes) const {
  static std::atomic<std::uint64_t> serial{0};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::path tmp = target;
  // The serial gives two uploads of the same chunk separate temporary files.
  tmp += ".tmp" + std::to_string(serial++);
  if (direct_ && write_direct(tmp, bytes)) {
    flush_now_and_then(tmp, bytes.size());
    return tmp;
  }
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, because the last buffered bytes are written here and a full disk may
  // show only now.
  out.close();
  if (!out) {
    fs::remove(tmp, ec);
    return {};
  }
  flush_now_and_then(tmp, bytes.size());
  return tmp;
}

void ChunkStore::flush_now_and_then(const fs::path& written, std::uint64_t size) const {
  constexpr std::uint64_t kFlushEvery = std::uint64_t{32} << 20;
  // fetch_add returns the old value, hence the second "+ size": with 8 MiB chunks the fourth
  // reaches 32 MiB and flushes. The flag is tried only past the limit, and a thread that finds it
  // set goes on without waiting.
  if (unflushed_.fetch_add(size) + size < kFlushEvery || flushing_.exchange(true)) return;
  // Reset before the flush, so bytes written during it count towards the next one.
  unflushed_ = 0;
  const int fd = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fdatasync(fd);
    ::close(fd);
  }
  flushing_ = false;
}

// Uses up the temporary file, by deleting or renaming it. A failed rename throws before the index
// is touched.
PutOutcome ChunkStore::take_in(std::string_view hash, const fs::path& tmp, std::uint64_t size) {
  if (has(hash)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return PutOutcome::Already;
  }
  // Renamed without the lock, so uploads store side by side: a chunk stored meanwhile by another
  // request is replaced by the same bytes, atomically, and counted once below.
  fs::rename(tmp, path_of(hash));
  std::unique_lock lock(mu_);
  // When two requests get this far with the same chunk, only the one whose emplace adds the entry
  // raises the total.
  if (!sizes_.emplace(std::string(hash), size).second) return PutOutcome::Already;
  total_ += size;
  return PutOutcome::Stored;
}

PutOutcome ChunkStore::put(std::string_view hash, std::string_view bytes) {
  // Checked before the look-up, so damaged bytes are refused even when the chunk is already
  // stored.
  if (!sound(hash, bytes)) return PutOutcome::Refused;
  if (has(hash)) return PutOutcome::Already;
  fs::path tmp = write_aside(path_of(hash), bytes);
  if (tmp.empty()) return PutOutcome::Refused;
  return take_in(hash, tmp, bytes.size());
}

bool ChunkStore::has(std::string_view hash) const {
  std::shared_lock lock(mu_);
  return sizes_.contains(hash);
}

std::optional<std::uint64_t> ChunkStore::size_of(std::string_view hash) const {
  std::shared_lock lock(mu_);
  auto it = sizes_.find(hash);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

// Reads without holding the lock. A file that is missing or shorter than its indexed size gives
// nullopt.
std::optional<std::string> ChunkStore::get(std::string_view hash) const {
  auto size = size_of(hash);
  if (!size) return std::nullopt;
  std::ifstream in(path_of(hash), std::ios::binary);
  std::string bytes(*size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return std::nullopt;
  return bytes;
}

std::uint64_t ChunkStore::total_bytes() const {
  std::shared_lock lock(mu_);
  return total_;
}

void ChunkStore::put_pending(std::string_view hash, std::string_view bytes) {
  Pending p;
  if (sound(hash, bytes)) {
    p.file = write_aside(path_of(hash), bytes);
    p.size = bytes.size();
  }
  std::unique_lock lock(mu_);
  auto [it, added] = pending_.try_emplace(std::string(hash));
  // A newer upload replaces the pending one, even when the new bytes are damaged, and the older
  // temporary file is deleted.
  if (!added && !it->second.file.empty()) {
    std::error_code ec;
    fs::remove(it->second.file, ec);
  }
  it->second = std::move(p);
}

PutOutcome ChunkStore::confirm(std::string_view hash) {
  Pending p;
  {
    std::unique_lock lock(mu_);
    auto it = pending_.find(hash);
    if (it == pending_.end()) return sizes_.contains(hash) ? PutOutcome::Already : PutOutcome::Refused;
    p = std::move(it->second);
    // Taken out under the lock, so a second confirm cannot move the same file. The lock must end
    // before take_in, which locks mu_ itself.
    pending_.erase(it);
  }
  // Damaged bytes of an earlier attempt do not hide a chunk that arrived by another road.
  if (p.file.empty()) return has(hash) ? PutOutcome::Already : PutOutcome::Refused;
  return take_in(hash, p.file, p.size);
}

}  // namespace testserver
