#include "platform/look_many.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace norvane::platform {
namespace {

constexpr unsigned kRingEntries = 128;
// Kernel workers serving one thread's ring; the looks of a walk already run on several threads.
constexpr unsigned kRingWorkers = 4;
constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;

std::atomic<unsigned> fork_count{0};

void note_fork() {
  fork_count.fetch_add(1, std::memory_order_relaxed);
}

// The fields are taken whatever the mask says, as stat itself gives them.
EntryInfo info_of_statx(const struct ::statx& sx) {
  return entry_info(sx.stx_mode, static_cast<std::int64_t>(sx.stx_size), sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

std::expected<EntryInfo, std::error_code> look_one(int folder, const char* name) {
  struct ::statx sx {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kWanted, &sx) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return info_of_statx(sx);
}

// One thread's submission ring. A child process made by fork shares the parent's ring, so it
// drops its copy and makes its own.
class StatusRing {
 public:
  StatusRing() = default;
  StatusRing(const StatusRing&) = delete;
  StatusRing& operator=(const StatusRing&) = delete;
  ~StatusRing() { close(); }

  // Looks at every name; false when the ring can't be used (nothing in `out` is set then).
  bool look(int folder, std::span<const char* const> names,
            std::vector<std::expected<EntryInfo, std::error_code>>& out) {
    if (!ready()) return false;
    buffers_.resize(std::min<std::size_t>(names.size(), entries_));
    for (std::size_t done = 0; done < names.size();) {
      if (fd_ < 0) {  // the ring failed on an earlier batch
        for (std::size_t i = done; i < names.size(); ++i) out[i] = look_one(folder, names[i]);
        break;
      }
      const unsigned batch = static_cast<unsigned>(std::min<std::size_t>(names.size() - done, entries_));
      run_batch(folder, names.subspan(done, batch), out.data() + done);
      done += batch;
    }
    return true;
  }

  bool enabled = true;

 private:
  bool ready() {
    if (!enabled) return false;
    const unsigned forks = fork_count.load(std::memory_order_relaxed);
    if (fd_ >= 0 && forks == forks_) return true;
    if (fd_ >= 0) close();
    if (failed_ && forks == forks_) return false;
    forks_ = forks;
    failed_ = !open();
    if (failed_) close();
    return !failed_;
  }

  bool open() {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, note_fork);
      return true;
    }();
    (void)registered;
    io_uring_params params{};
    const long fd = ::syscall(SYS_io_uring_setup, kRingEntries, &params);
    if (fd < 0) return false;
    fd_ = static_cast<int>(fd);
    entries_ = params.sq_entries;
    sq_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    cq_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
    sq_ = map(sq_size_, IORING_OFF_SQ_RING);
    cq_ = map(cq_size_, IORING_OFF_CQ_RING);
    sqes_ = static_cast<io_uring_sqe*>(map(sqes_size_, IORING_OFF_SQES));
    if (!sq_ || !cq_ || !sqes_) return false;
    char* sq = static_cast<char*>(sq_);
    char* cq = static_cast<char*>(cq_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
    unsigned workers[2] = {kRingWorkers, kRingWorkers};
    (void)::syscall(SYS_io_uring_register, fd_, IORING_REGISTER_IOWQ_MAX_WORKERS, workers, 2);
    return true;
  }

  void* map(std::size_t size, off_t offset) const {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, offset);
    return p == MAP_FAILED ? nullptr : p;
  }

  void close() {
    if (sq_) ::munmap(sq_, sq_size_);
    if (cq_) ::munmap(cq_, cq_size_);
    if (sqes_) ::munmap(sqes_, sqes_size_);
    if (fd_ >= 0) ::close(fd_);
    sq_ = cq_ = nullptr;
    sqes_ = nullptr;
    fd_ = -1;
  }

  // Submits one look per name and waits for them all. Looks the ring refused are made one by one,
  // and the ring is given up.
  void run_batch(int folder, std::span<const char* const> names, std::expected<EntryInfo, std::error_code>* out) {
    const auto count = static_cast<unsigned>(names.size());
    const unsigned tail = *sq_tail_;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned slot = (tail + i) & sq_mask_;
      io_uring_sqe& sqe = sqes_[slot];
      std::memset(&sqe, 0, sizeof sqe);
      sqe.opcode = IORING_OP_STATX;
      sqe.fd = folder;
      sqe.addr = reinterpret_cast<std::uintptr_t>(names[i]);
      sqe.len = kWanted;
      sqe.statx_flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT;
      sqe.off = reinterpret_cast<std::uintptr_t>(&buffers_[i]);
      sqe.user_data = i;
      sq_array_[slot] = slot;
    }
    __atomic_store_n(sq_tail_, tail + count, __ATOMIC_RELEASE);
    unsigned submitted = 0;
    while (submitted < count) {
      const long r =
          ::syscall(SYS_io_uring_enter, fd_, count - submitted, count - submitted, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EBUSY)) continue;
      if (r <= 0) break;
      submitted += static_cast<unsigned>(r);
    }
    if (submitted < count) {
      // The ring is in a state we can't reason about: wait for what went in, then stop using it.
      reap(submitted, out, names, folder);
      for (unsigned i = submitted; i < count; ++i) out[i] = look_one(folder, names[i]);
      close();
      failed_ = true;
      return;
    }
    reap(count, out, names, folder);
  }

  void reap(unsigned count, std::expected<EntryInfo, std::error_code>* out, std::span<const char* const> names,
            int folder) {
    unsigned head = *cq_head_;
    for (unsigned got = 0; got < count;) {
      const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
      for (; head != tail && got < count; ++head, ++got) {
        const io_uring_cqe& cqe = cqes_[head & cq_mask_];
        const auto i = static_cast<std::size_t>(cqe.user_data);
        if (cqe.res == -EINVAL || cqe.res == -EOPNOTSUPP) {
          out[i] = look_one(folder, names[i]);  // a kernel whose ring can't look
        } else if (cqe.res < 0) {
          out[i] = std::unexpected(std::error_code(-cqe.res, std::system_category()));
        } else {
          out[i] = info_of_statx(buffers_[i]);
        }
      }
      __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
      if (got < count) {
        const long r = ::syscall(SYS_io_uring_enter, fd_, 0, count - got, IORING_ENTER_GETEVENTS, nullptr, 0);
        if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
          // Waiting failed: spin on the completion queue, the kernel still fills it.
          ::sched_yield();
        }
      }
    }
  }

  int fd_ = -1;
  unsigned forks_ = 0;
  bool failed_ = false;
  unsigned entries_ = 0;
  std::size_t sq_size_ = 0, cq_size_ = 0, sqes_size_ = 0;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  std::vector<struct ::statx> buffers_;
};

thread_local StatusRing this_threads_ring;

}  // namespace

void look_at_names(int folder, std::span<const char* const> names,
                   std::vector<std::expected<EntryInfo, std::error_code>>& out) {
  out.assign(names.size(), std::unexpected(std::error_code()));
  if (names.size() > 1 && this_threads_ring.look(folder, names, out)) return;
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = look_one(folder, names[i]);
}

void use_ring_for_looks(bool use) {
  this_threads_ring.enabled = use;
}

}  // namespace norvane::platform
