#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace norvane::platform {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2u << 20;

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

void restart_with_huge_pool_pages(const std::vector<std::string>& args, bool worth) {
  if (const char* set = std::getenv(kSettings)) {
    // Started again by the call below, its process named after the file it was started from
    // (/proc/self/exe): it takes its program's name back, which the system's tools show.
    if (set == kHugePools && !args.empty()) {
      const std::string name = std::filesystem::path(args.front()).filename().string();
      (void)::prctl(PR_SET_NAME, name.c_str());
    }
    forget_huge_pool_pages_setting();  // or given settings of another's
    return;
  }
  if (!worth || args.empty()) return;
  if (::setenv(kSettings, std::string(kHugePools).c_str(), 1) != 0) return;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  ::unsetenv(kSettings);  // not started again: this process goes on as it is
}

void grow_allocator_pools_by(std::size_t bytes) {
  ::mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(bytes, 64u << 20)));
}

void open_allocator_pools_whole() {
  // A thread's pool is at most 64 MiB; padding its top by as much opens all of it when it is made.
  grow_allocator_pools_by(64u << 20);
}

}  // namespace norvane::platform
