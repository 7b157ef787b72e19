/*
 * Chooses between the heap and mapped pages by size alone; nothing else records the choice, so a
 * buffer must go back with its original size.
 */
#include "local_db/pages.h"

#include <new>

#include "platform/memory.h"

namespace norvane::local_db {

void* take_bytes(std::size_t bytes) {
  if (bytes < kPagedBytes) return ::operator new(bytes);
  void* pages = platform::map_pages(bytes);
  if (!pages) throw std::bad_alloc();
  return pages;
}

void give_bytes(void* at, std::size_t bytes) noexcept {
  if (bytes < kPagedBytes)
    ::operator delete(at);
  else
    platform::unmap_pages(static_cast<std::uint8_t*>(at), bytes);
}

}  // namespace norvane::local_db
