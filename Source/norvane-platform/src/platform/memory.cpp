#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace norvane::platform {

std::uint8_t* map_pages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

void unmap_pages(std::uint8_t* pages, std::size_t size) {
  if (pages) ::munmap(pages, size);
}

void release_free_memory() {
  ::malloc_trim(0);
}

}  // namespace norvane::platform
