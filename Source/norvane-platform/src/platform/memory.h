#pragma once
// Memory taken from the system by whole pages and given back to it whole, never kept by the allocator.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// How many bytes the allocator holds freed for reuse.
std::size_t free_memory_held();
// Work that has just freed much memory (a whole refresh's passing tables) says so with `memory_freed`;
// a long-lived process installs with `on_memory_freed` what gives it back, off the caller's thread
// (none by default; an empty function removes it).
void on_memory_freed(std::function<void()> notice);
void memory_freed();
// Passing memory that work is done with, whose freeing (many small pieces) would hold up the work's
// answer: handed to the keeper a process installs with `on_free_later`, which frees it once the answer
// is out (the service) or never (a process that ends after one command); freed here when there is none
// (an empty function removes it).
void free_later(std::shared_ptr<void> passing);
void on_free_later(std::function<void(std::shared_ptr<void>)> keeper);
// Holds `memory` until the process ends, never freeing it: a process about to end gives it back whole
// with its pages instead of freeing many small pieces one by one.
void keep_until_exit(std::shared_ptr<const void> memory);
// Keeps the allocator to `arenas` pools of memory for all threads. By default each thread that meets
// another in the allocator gets a pool of its own (up to 8 per processor), and memory freed in one
// pool is never reused by the threads of another: a long-lived process whose tasks move between many
// threads grows by every pool's leftovers. Called before the threads start.
void limit_allocator_arenas(int arenas);
// Has each pool of memory grow by at least `bytes` beyond what is asked for, instead of by the C
// library's 128 KiB: each growth is a system call that, in a virtual machine, stops every thread of the
// process. Room made but never written takes no memory. Called before the threads start.
void grow_allocator_pools_by(std::size_t bytes);
// Lets each pool of memory a thread gets be usable whole from the start, instead of being opened up a
// page at a time as it fills (a system call each, which in a virtual machine stops every thread of the
// process): for a process that ends after one command, whose pools are not given back before it ends.
void open_allocator_pools_whole();
// For a process that ends after one command: has the allocator's `pools` pools of memory (as limited by
// limit_allocator_arenas) take their fresh memory in huge pages, faulted in 2 MiB at a time instead of
// 4 KiB (in a virtual machine a fault costs some 10 microseconds; a large workspace's command touches some
// 50 MB once). The pools the threads share are made now, on threads of its own that end before it returns.
// Does nothing where the C library was given settings of another's (GLIBC_TUNABLES). Called before any
// other thread starts, after limit_allocator_arenas and open_allocator_pools_whole.
void take_allocator_pools_in_huge_pages(int pools);
// Adds to `environment` (NAME=VALUE entries, for a program to be started) the setting that has the C
// library take its pools in huge pages, unless it already holds allocator settings of another's;
// `forget_huge_pool_pages_setting` takes exactly that setting out of this process's environment again
// (not settings of another's), so that what it starts does not inherit it.
void add_huge_pool_pages_setting(std::vector<std::string>& environment);
void forget_huge_pool_pages_setting();

}  // namespace norvane::platform
