#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern "C" char end;  // the end of the program's data, after which its heap begins

namespace norvane::platform {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2u << 20;
// The largest pool of memory the C library makes for threads, each on a boundary of its size.
constexpr std::uintptr_t kThreadPool = std::uintptr_t{64} << 20;

std::mutex notice_mutex;
std::function<void()> freed_notice;
std::function<void(std::shared_ptr<void>)> passing_keeper;
}  // namespace

void advise_huge_pages(void* p, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = (begin + size) / kHugePage * kHugePage;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::uint8_t* map_pages(std::size_t size) {
  if (size < kHugePage) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  // Large areas begin on a huge-page boundary and ask for huge pages: where a fault costs much (virtual
  // machines), one per 2 MiB instead of one per 4 KiB makes fresh memory several times faster to fill.
  const std::size_t length = (size + kPage - 1) / kPage * kPage;  // what trimming the tail must keep
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* base = static_cast<std::uint8_t*>(raw);
  const auto at = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t head = (kHugePage - at % kHugePage) % kHugePage;
  if (head) ::munmap(base, head);
  ::munmap(base + head + length, kHugePage - head);
  advise_huge_pages(base + head, length);
  return base + head;
}

void unmap_pages(std::uint8_t* pages, std::size_t size) {
  if (pages) ::munmap(pages, size);
}

void release_free_memory() {
  ::malloc_trim(0);
}

std::size_t free_memory_held() {
  return ::mallinfo2().fordblks;
}

void on_memory_freed(std::function<void()> notice) {
  std::lock_guard lock(notice_mutex);
  freed_notice = std::move(notice);
}

void memory_freed() {
  std::function<void()> notice;
  {
    std::lock_guard lock(notice_mutex);
    notice = freed_notice;
  }
  if (notice) notice();
}

void on_free_later(std::function<void(std::shared_ptr<void>)> keeper) {
  std::lock_guard lock(notice_mutex);
  passing_keeper = std::move(keeper);
}

void free_later(std::shared_ptr<void> passing) {
  std::function<void(std::shared_ptr<void>)> keeper;
  {
    std::lock_guard lock(notice_mutex);
    keeper = passing_keeper;
  }
  if (keeper) keeper(std::move(passing));
}  // without a keeper, the last holder frees it here

void keep_until_exit(std::shared_ptr<const void> memory) {
  static std::mutex kept_mutex;
  static auto* const kept = new std::vector<std::shared_ptr<const void>>;  // never freed
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(memory));
}

void limit_allocator_arenas(int arenas) {
  ::mallopt(M_ARENA_MAX, arenas);
}

namespace {
constexpr const char* kSettings = "GLIBC_TUNABLES";
constexpr std::string_view kHugePools = "glibc.malloc.hugetlb=1";
}  // namespace

void add_huge_pool_pages_setting(std::vector<std::string>& environment) {
  const std::string entry = std::string(kSettings) + "=";
  for (const auto& given : environment)
    if (given.starts_with(entry)) return;
  environment.push_back(entry + std::string(kHugePools));
}

void forget_huge_pool_pages_setting() {
  const char* set = std::getenv(kSettings);
  if (set != nullptr && set == kHugePools) ::unsetenv(kSettings);
}

void grow_allocator_pools_by(std::size_t bytes) {
  ::mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(bytes, 64u << 20)));
}

void open_allocator_pools_whole() {
  // A thread's pool is at most 64 MiB; padding its top by as much opens all of it when it is made.
  grow_allocator_pools_by(kThreadPool);
}

namespace {
// The first pool is the program's heap, grown by moving its break: grown once now, then advised from the
// end of the program's data (where the heap begins) to the new break.
void first_pool_in_huge_pages() {
  auto* const before = static_cast<char*>(::sbrk(0));
  std::vector<void*> pieces;
  while (static_cast<char*>(::sbrk(0)) == before && pieces.size() < 64) pieces.push_back(::malloc(32u << 10));
  const auto heap = reinterpret_cast<std::uintptr_t>(&end);
  const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (top > heap) advise_huge_pages(&end, top - heap);
  for (void* piece : pieces) ::free(piece);
}

bool in_first_pool(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= reinterpret_cast<std::uintptr_t>(&end) && at < reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

// A new thread's first allocation makes a pool of its own while the allocator may make more, on a
// boundary of the pool's largest size. The pool's first 2 MiB were written when it was made, so they
// stay in small pages; pieces that are never freed (and so never written but for their headers) fill
// them, and what the thread's pool hands out after them is in huge pages.
void own_pool_in_huge_pages() {
  void* const first = ::malloc(64);
  if (first == nullptr || in_first_pool(first)) return;  // every pool was made already
  auto* const pool = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(first) & ~(kThreadPool - 1));
  (void)::madvise(pool, kThreadPool, MADV_HUGEPAGE);
  constexpr std::size_t kPiece = 120u << 10;  // below the size the allocator maps by itself
  constexpr std::size_t kMostPieces = 2 * kHugePage / kPiece;
  std::vector<void*> pieces;
  pieces.reserve(kMostPieces);
  while (pieces.size() < kMostPieces) {
    auto* const piece = static_cast<char*>(::malloc(kPiece));
    if (piece == nullptr) break;
    pieces.push_back(piece);
    if (piece + kPiece >= pool + kHugePage) break;
  }
  ::free(first);
  keep_until_exit(std::make_shared<const std::vector<void*>>(std::move(pieces)));  // the pieces themselves never freed
}
}  // namespace

void take_allocator_pools_in_huge_pages(int pools) {
  if (std::getenv(kSettings) != nullptr) return;
  first_pool_in_huge_pages();
  // The threads wait for each other: a thread that ended would leave its pool to the next one.
  const int others = std::max(pools - 1, 0);
  std::latch made(others);
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < others; ++i) {
    try {
      threads.emplace_back([&] {
        own_pool_in_huge_pages();
        made.count_down();
        go.wait();
      });
    } catch (const std::system_error&) {
      made.count_down(others - i);  // no more threads: the pools not made here come as before
      break;
    }
  }
  made.wait();
  go.count_down();
  for (auto& thread : threads) thread.join();
}

}  // namespace norvane::platform
