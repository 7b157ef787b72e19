// The large buffers of the workspace's tables, taken as whole pages from the system, in huge pages where
// it has them: fresh memory is faulted in once per 2 MiB instead of once per 4 KiB, which is most of what
// filling a table of 100,000 rows costs in a virtual machine. Smaller buffers come from the allocator.
#pragma once

#include <cstddef>

namespace norvane::local_db {

// A buffer of at least this many bytes is whole pages of its own.
inline constexpr std::size_t kPagedBytes = std::size_t{2} << 20;

// `bytes` bytes aligned for any row type; throws std::bad_alloc when there are none.
void* take_bytes(std::size_t bytes);
// Gives back what take_bytes gave for the same `bytes`.
void give_bytes(void* at, std::size_t bytes) noexcept;

// The tables' vectors: their buffers through take_bytes.
template <class T>
struct PagedAllocator {
  using value_type = T;
  PagedAllocator() = default;
  template <class U>
  PagedAllocator(const PagedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(take_bytes(n * sizeof(T))); }
  void deallocate(T* at, std::size_t n) noexcept { give_bytes(at, n * sizeof(T)); }
  friend bool operator==(const PagedAllocator&, const PagedAllocator&) { return true; }
};

}  // namespace norvane::local_db
