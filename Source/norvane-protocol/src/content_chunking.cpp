// The content-defined chunker: gear table, cut rule, streaming reader and chunk_file.

#include "content.h"
#include "content_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace norvane::protocol::content {

namespace {

constexpr std::uint64_t kHardLimit = std::uint64_t{1} << 41;  // top 23 bits zero
constexpr std::uint64_t kEasyLimit = std::uint64_t{1} << 45;  // top 19 bits zero

std::error_code last_error() {
  return {errno, std::system_category()};
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One read, tried again when interrupted: the count read (0 at the end) or the error.
std::expected<std::size_t, std::error_code> read_some(int fd, std::uint8_t* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Scans runs of gear positions [i, end) of data; gives the index just past the byte that
// passes the test, or end.
inline std::size_t scan_run(const std::uint8_t* data, std::size_t i, std::size_t end, std::uint64_t& hash,
                            std::uint64_t limit, const GearTable& gear) {
  std::uint64_t h = hash;
  for (; i < end; ++i) {
    h = (h << 1) + gear[data[i]];
    if (h < limit) {
      hash = h;
      return i + 1;
    }
  }
  hash = h;
  return end;
}

}  // namespace

const GearTable& gear_table() {
  static const GearTable table = [] {
    GearTable t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::string seed = "norvane gear " + std::to_string(i);
      const Digest d = sha256(as_bytes(seed));
      std::uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = v << 8 | d[static_cast<std::size_t>(k)];
      t[i] = v;
    }
    return t;
  }();
  return table;
}

namespace detail {

std::optional<std::size_t> CutScanner::feed(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  if (length_ < kMinChunk) {  // the first bytes of a chunk never enter the hash
    i = std::min(size, kMinChunk - length_);
    length_ += i;
  }
  const GearTable& gear = gear_table();
  const auto cut_at = [this](std::size_t n) {
    hash_ = 0;
    length_ = 0;
    return n;
  };
  // The hard test up to the normal size, then the easy one; the hash runs on across both.
  static constexpr std::pair<std::size_t, std::uint64_t> kPhases[] = {{kNormalChunk, kHardLimit},
                                                                      {kMaxChunk, kEasyLimit}};
  for (const auto& [until, limit] : kPhases) {
    if (i == size || length_ >= until) continue;
    const std::size_t end = i + std::min(size - i, until - length_);
    const std::size_t stop = scan_run(data, i, end, hash_, limit, gear);
    if (stop < end || hash_ < limit) return cut_at(stop);
    length_ += end - i;
    i = end;
  }
  if (length_ == kMaxChunk) return cut_at(i);
  return std::nullopt;
}

}  // namespace detail

std::size_t cut_point(ByteView buffer) {
  if (buffer.size() <= kMinChunk) return buffer.size();
  const std::size_t n = std::min(buffer.size(), kMaxChunk);
  detail::CutScanner scanner;
  return scanner.feed(buffer.data(), n).value_or(n);
}

// ---- ChunkReader ----------------------------------------------------------------------------

struct ChunkReader::State {
  // File source: the descriptor and a ring of kMaxChunk bytes holding what is read but not cut.
  int fd = -1;
  std::unique_ptr<std::uint8_t[]> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool end = false;
  // Memory source.
  ByteView memory;
  std::size_t memory_position = 0;

  std::uint64_t offset = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  std::optional<std::error_code> fill() {
    while (!end && size < kMaxChunk) {
      std::size_t want = size <= kFirstRead ? kFirstRead : size;
      want = std::min({want, kLargestRead, kMaxChunk - size});
      const std::size_t at = (head + size) % kMaxChunk;
      auto n = read_some(fd, ring.get() + at, std::min(want, kMaxChunk - at));
      if (!n) return n.error();
      if (*n == 0) end = true;
      size += *n;
    }
    return std::nullopt;
  }

  Chunk take_from_ring() {
    const std::size_t first = std::min(size, kMaxChunk - head);
    detail::CutScanner scanner;
    std::size_t length = size;
    if (size > kMinChunk) {
      auto cut = scanner.feed(ring.get() + head, first);
      if (!cut && first < size)
        cut = scanner.feed(ring.get(), size - first).transform([&](auto n) { return first + n; });
      length = cut.value_or(size);
    }
    Chunk chunk;
    chunk.bytes.resize(length);
    const std::size_t from_head = std::min(length, first);
    std::memcpy(chunk.bytes.data(), ring.get() + head, from_head);
    std::memcpy(chunk.bytes.data() + from_head, ring.get(), length - from_head);
    head = (head + length) % kMaxChunk;
    size -= length;
    return chunk;
  }
};

ChunkReader::ChunkReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;
ChunkReader::~ChunkReader() = default;

ChunkReader ChunkReader::over_file(int fd) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->ring = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxChunk);
  return ChunkReader(std::move(state));
}

ChunkReader ChunkReader::over_memory(ByteView bytes) {
  auto state = std::make_unique<State>();
  state->memory = bytes;
  return ChunkReader(std::move(state));
}

std::expected<std::optional<Chunk>, std::error_code> ChunkReader::next() {
  State& s = *state_;
  Chunk chunk;
  if (s.ring) {
    if (auto error = s.fill()) return std::unexpected(*error);
    if (s.size == 0) return std::nullopt;
    chunk = s.take_from_ring();
  } else {
    const ByteView rest = s.memory.subspan(s.memory_position);
    if (rest.empty()) return std::nullopt;
    const std::size_t length = cut_point(rest);
    chunk.bytes.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
    s.memory_position += length;
  }
  chunk.hash = hash_hex(chunk.bytes);
  chunk.offset = s.offset;
  s.offset += chunk.bytes.size();
  return chunk;
}

// ---- chunk_file -----------------------------------------------------------------------------

namespace {

// Hashes chunks on its own thread while the caller reads and cuts the bytes that follow.
// Segments are pieces of one ring buffer, pushed in stream order; a segment marked last ends
// its chunk.
class HashWorker {
 public:
  struct Segment {
    const std::uint8_t* data;
    std::size_t size;
    bool last;
  };

  HashWorker() : thread_([this] { run(); }) {}
  ~HashWorker() {
    if (thread_.joinable()) finish(true);
  }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  void push(Segment segment) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(segment);
    }
    work_.notify_one();
  }

  // Waits until more than `floor` bytes have been hashed and released.
  void wait_released_beyond(std::uint64_t floor) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return released_ > floor; });
  }

  std::uint64_t released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

  // Hashes what is queued (unless abandoned) and gives the spans.
  std::vector<ChunkSpan> finish(bool abandon = false) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      abandoned_ = abandon;
    }
    work_.notify_one();
    thread_.join();
    return std::move(spans_);
  }

 private:
  void run() {
    Sha256Stream sha;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    while (true) {
      Segment segment;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (abandoned_ || queue_.empty()) return;
        segment = queue_.front();
        queue_.pop_front();
      }
      sha.update(segment.data, segment.size);
      length += segment.size;
      if (segment.last) {
        spans_.push_back({offset, to_hex(sha.finish()), length});
        offset += length;
        length = 0;
      }
      {
        std::lock_guard lock(mutex_);
        released_ += segment.size;
      }
      space_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<Segment> queue_;
  std::uint64_t released_ = 0;
  bool done_ = false;
  bool abandoned_ = false;
  std::vector<ChunkSpan> spans_;
  std::thread thread_;
};

// Cuts the stream (the bytes of `prefix`, then the rest of the file) with one ring buffer: the cut
// rule runs here, the hashing on the worker. The ring holds only what is read but not yet hashed (a
// chunk's hash is taken in pieces), so it is far smaller than a chunk: every file's ring is new memory,
// and new pages cost this machine a fault each.
std::expected<std::vector<ChunkSpan>, std::error_code> chunk_stream(int fd, ByteView prefix) {
  constexpr std::size_t kRing = kLargestRead;
  static_assert(kRing >= kMinChunk + 1, "a small file's prefix fits the ring");
  auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(kRing);
  std::copy(prefix.begin(), prefix.end(), ring.get());
  std::uint64_t filled = prefix.size();
  std::uint64_t scanned = 0;
  bool end = false;
  detail::CutScanner scanner;
  HashWorker worker;

  while (true) {
    if (scanned == filled) {
      if (end) break;
      const std::uint64_t used = filled - worker.released();
      if (used == kRing) {
        worker.wait_released_beyond(filled - kRing);
        continue;
      }
      const std::size_t at = filled % kRing;
      const std::size_t room = std::min({static_cast<std::size_t>(kRing - used), kRing - at, kLargestRead});
      auto n = read_some(fd, ring.get() + at, room);
      if (!n) {
        worker.finish(true);
        return std::unexpected(n.error());
      }
      if (*n == 0) end = true;
      filled += *n;
      continue;
    }
    const std::size_t at = scanned % kRing;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(filled - scanned, kRing - at));
    const auto cut = scanner.feed(ring.get() + at, size);
    const std::size_t taken = cut.value_or(size);
    worker.push({ring.get() + at, taken, cut.has_value()});
    scanned += taken;
  }
  if (scanner.length() > 0) worker.push({nullptr, 0, true});
  return worker.finish();
}

}  // namespace

std::expected<std::vector<ChunkSpan>, std::error_code> chunk_file(const std::filesystem::path& path) {
  const FdGuard file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_error());
  return chunk_open_file(file.get());
}

std::expected<std::vector<ChunkSpan>, std::error_code> chunk_open_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());

  // A small file is read whole and hashed once. It may have grown since the size was taken:
  // read one byte past the smallest cut at most, and stream whatever follows.
  Bytes prefix;
  if (info.st_size <= static_cast<off_t>(kMinChunk)) {
    // Start at the size seen (plus one byte, to notice growth) and widen only if more arrives.
    const std::size_t limit = kMinChunk + 1;
    prefix.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, limit));
    std::size_t got = 0;
    while (got < limit) {
      if (got == prefix.size()) prefix.resize(std::min(prefix.size() * 2, limit));
      auto n = read_some(fd, prefix.data() + got, prefix.size() - got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got += *n;
    }
    prefix.resize(got);
    if (got == 0) return std::vector<ChunkSpan>{};
    if (got <= kMinChunk) return std::vector<ChunkSpan>{{0, hash_hex(prefix), got}};
  }
  try {
    return chunk_stream(fd, prefix);
  } catch (const std::system_error& e) {  // no thread for the hashing
    return std::unexpected(e.code());
  }
}

}  // namespace norvane::protocol::content
