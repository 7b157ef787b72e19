#pragma once
// Memory taken from the system by whole pages and given back to it whole, never kept by the allocator.

#include <cstddef>
#include <cstdint>

namespace norvane::platform {

// `size` bytes of fresh zeroed pages, page-aligned; nullptr when the system has none.
std::uint8_t* map_pages(std::size_t size);
// Gives pages from map_pages back to the system.
void unmap_pages(std::uint8_t* pages, std::size_t size);
// Asks for huge pages for the whole 2 MiB pages inside [p, p + size): memory the allocator gives for a
// large buffer, faulted in a huge page at a time instead of 4 KiB at a time.
void advise_huge_pages(void* p, std::size_t size);
// Gives the memory the allocator keeps free for reuse back to the system (after a busy spell).
void release_free_memory();

}  // namespace norvane::platform
