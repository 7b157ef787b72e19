#include "local_db/content_id.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <span>
#include <vector>

#include "local_db/pages.h"

namespace norvane::local_db {
namespace {

using Node = ContentId::Node;

// Ids of up to kSlotText characters (every content id) sit in slots of one size, cut from runs that the
// parts of the set take from shared blocks and never give back: a part reuses the slots its ids left.
// The first runs come from the allocator, so a few ids cost little; the rest are cut from blocks of
// whole huge pages, so 100,000 ids are faulted in a few times instead of some two thousand.
constexpr std::size_t kSlotBytes = 80;
constexpr std::size_t kSlotText = kSlotBytes - offsetof(Node, text) - 1;
constexpr std::size_t kRunBytes = std::size_t{32} << 10;

static_assert(kSlotBytes % alignof(Node) == 0 && kSlotText >= sizeof(Node*));

bool fits_slot(std::size_t size) {
  return size <= kSlotText;
}

char* take_run() {
  struct Runs {
    std::mutex mutex;
    std::size_t taken = 0;
    char* block_at = nullptr;
    std::size_t block_left = 0;
  };
  static auto* const runs = new Runs();  // never freed, like the set
  std::lock_guard lock(runs->mutex);
  if (++runs->taken * kRunBytes <= kPagedBytes) return static_cast<char*>(::operator new(kRunBytes));
  if (runs->block_left < kRunBytes) {
    runs->block_at = static_cast<char*>(take_bytes(kPagedBytes));
    runs->block_left = kPagedBytes;
  }
  char* run = runs->block_at;
  runs->block_at += kRunBytes;
  runs->block_left -= kRunBytes;
  return run;
}

std::size_t hash_of(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

std::string_view text_of(const Node* node) {
  return {node->text, node->size};
}

// A slot of the set: a node's address and, in the sixteen bits above every user address, sixteen bits
// of its id's hash, so that a look passes the other ids' slots without reading their nodes (each read a
// wait on memory in a large set). Zero is an empty slot.
using Slot = std::uintptr_t;
constexpr int kTagShift = 48;
constexpr Slot kAddressBits = (Slot{1} << kTagShift) - 1;

Slot tag_of(std::size_t hash) {
  return static_cast<Slot>(hash >> 32) & 0xFFFF;  // the shard and the slot take the top and low bits
}
Node* node_in(Slot slot) {
  return reinterpret_cast<Node*>(slot & kAddressBits);
}
Slot tag_in(Slot slot) {
  return slot >> kTagShift;
}
Slot slot_of(Node* node, std::size_t hash) {
  return reinterpret_cast<Slot>(node) | (tag_of(hash) << kTagShift);
}
// Whether memory at `memory` can be a slot's node: user addresses fit below the tag on the systems served.
bool fits_below_tag(const void* memory) {
  return (reinterpret_cast<Slot>(memory) & ~kAddressBits) == 0;
}

// One part of the process's set of ids: an open-addressed table of nodes, linear probing, at most half
// full. A node whose count reached zero stays in it until its last holder takes it out; a lookup never
// takes such a node back, it puts a new one in its slot.
class Shard {
 public:
  // Asks for the memory a take of `hash` reads first, its lock and its home slot, ahead of the take.
  // Read without the lock, the slots' place may be a moment old: a hint only, as a prefetch never faults.
  void prefetch(std::size_t hash) const {
#if defined(__GNUC__)
    __builtin_prefetch(&mutex_, 1);
    const Slot* slots = hint_slots_.load(std::memory_order_relaxed);
    if (slots) __builtin_prefetch(slots + (hash & hint_mask_.load(std::memory_order_relaxed)));
#else
    (void)hash;
#endif
  }

  Node* take(std::string_view text, std::size_t hash) {
    std::lock_guard lock(mutex_);
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const Slot tag = tag_of(hash);
    std::size_t at = hash & (slots_.size() - 1);
    for (; slots_[at]; at = (at + 1) & (slots_.size() - 1)) {
      if (tag_in(slots_[at]) != tag) continue;
      Node* node = node_in(slots_[at]);
      if (text_of(node) != text) continue;
      std::uint32_t refs = node->refs.load(std::memory_order_relaxed);
      while (refs != 0 && !node->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) {}
      if (refs != 0) return node;
      return place(at, text, hash);  // the dying node's holder frees it
    }
    ++count_;
    return place(at, text, hash);
  }

  // Called by the holder that brought the count to zero.
  void drop(Node* node, std::size_t hash) {
    {
      std::lock_guard lock(mutex_);
      if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        const Slot own = slot_of(node, hash);
        std::size_t at = hash & mask;
        // A node in the slot of its own text stands in for it (see take).
        while (slots_[at] && slots_[at] != own &&
               (tag_in(slots_[at]) != tag_of(hash) || text_of(node_in(slots_[at])) != text_of(node)))
          at = (at + 1) & mask;
        if (slots_[at] == own) erase_at(at);
      }
      if (fits_slot(node->size)) {
        // Kept for this part's next id; the link sits where the text was.
        std::memcpy(node->text, &free_, sizeof free_);
        free_ = node;
        return;
      }
    }
    std::free(node);
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  std::size_t slot_count() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // To `slots` slots, at `zeroed` (zero-filled, never given back) when given, unless it has as many.
  void grow_into(std::size_t slots, Slot* zeroed) {
    std::lock_guard lock(mutex_);
    if (slots > slots_.size()) grow(slots, zeroed);
  }

 private:
  // A new node for `text` in slot `at`.
  Node* place(std::size_t at, std::string_view text, std::size_t hash) {
    Node* node = make(text);
    slots_[at] = slot_of(node, hash);
    return node;
  }

  Node* make(std::string_view text) {
    const bool in_slot = fits_slot(text.size());
    void* memory = in_slot ? slot_memory() : std::malloc(offsetof(Node, text) + text.size() + 1);
    if (!memory) throw std::bad_alloc();
    if (!fits_below_tag(memory)) {  // a slot of a run stays unused then
      if (!in_slot) std::free(memory);
      throw std::bad_alloc();
    }
    Node* node = static_cast<Node*>(memory);
    new (&node->refs) std::atomic<std::uint32_t>(1);
    node->size = static_cast<std::uint32_t>(text.size());
    std::memcpy(node->text, text.data(), text.size());
    node->text[text.size()] = '\0';
    return node;
  }

  // To twice the slots or `size` (a power of two), whichever is more; at `zeroed` when given, to `size`.
  void grow(std::size_t size = 0, Slot* zeroed = nullptr) {
    std::vector<Slot> fresh;
    const std::span<Slot> old = slots_;
    if (zeroed) {
      slots_ = {zeroed, size};
    } else {
      fresh.assign(std::max({std::size_t{64}, slots_.size() * 2, size}), Slot{0});
      slots_ = fresh;
    }
    const std::size_t mask = slots_.size() - 1;
    hint_slots_.store(slots_.data(), std::memory_order_relaxed);
    hint_mask_.store(mask, std::memory_order_relaxed);
    for (const Slot slot : old) {
      if (!slot) continue;
      std::size_t at = hash_of(text_of(node_in(slot))) & mask;
      while (slots_[at]) at = (at + 1) & mask;
      slots_[at] = slot;
    }
    own_slots_ = std::move(fresh);  // lets the old slots go; a moved vector keeps its buffer
  }

  // Backward-shift deletion: later nodes of the same run move up so that no lookup stops early.
  void erase_at(std::size_t hole) {
    const std::size_t mask = slots_.size() - 1;
    slots_[hole] = 0;
    --count_;
    for (std::size_t at = (hole + 1) & mask; slots_[at]; at = (at + 1) & mask) {
      const std::size_t home = hash_of(text_of(node_in(slots_[at]))) & mask;
      // The node may fill the hole when its home is not cyclically in (hole, at].
      const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (stays) continue;
      slots_[hole] = slots_[at];
      slots_[at] = 0;
      hole = at;
    }
  }

  // A slot's memory: one this part dropped before, else the next of its run.
  void* slot_memory() {
    if (free_) {
      Node* node = free_;
      std::memcpy(&free_, node->text, sizeof free_);
      return node;
    }
    if (run_left_ < kSlotBytes) {
      run_at_ = take_run();
      run_left_ = kRunBytes;
    }
    void* memory = run_at_;
    run_at_ += kSlotBytes;
    run_left_ -= kSlotBytes;
    return memory;
  }

  std::mutex mutex_;
  std::span<Slot> slots_;                         // in own_slots_, or in a reserved block
  std::atomic<const Slot*> hint_slots_{nullptr};  // slots_ for prefetch, read without the lock
  std::atomic<std::size_t> hint_mask_{0};
  std::vector<Slot> own_slots_;
  std::size_t count_ = 0;
  Node* free_ = nullptr;  // dropped slots, linked through their text
  char* run_at_ = nullptr;
  std::size_t run_left_ = 0;
};

constexpr std::size_t kShards = 64;

std::array<Shard, kShards>& shards() {
  static auto* all = new std::array<Shard, kShards>();  // never freed: ids live until the process ends
  return *all;
}

Shard& shard_of(std::size_t hash) {
  return shards()[(hash >> 58) % kShards];
}

}  // namespace

ContentId::ContentId(std::string_view text) : ContentId(text, hash_of(text)) {}

ContentId::ContentId(std::string_view text, std::size_t hashed) {
  if (text.empty()) return;
  node_ = shard_of(hashed).take(text, hashed);
}

std::size_t ContentId::hash(std::string_view text) {
  return hash_of(text);
}

void ContentId::prefetch(std::size_t hashed) {
  shard_of(hashed).prefetch(hashed);
}

ContentId& ContentId::operator=(const ContentId& other) noexcept {
  other.hold();
  release();
  node_ = other.node_;
  return *this;
}

ContentId& ContentId::operator=(ContentId&& other) noexcept {
  if (this != &other) {
    release();
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

void ContentId::release() {
  Node* node = node_;
  node_ = nullptr;
  if (!node || node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::size_t hash = hash_of(text_of(node));
  shard_of(hash).drop(node, hash);
}

std::ostream& operator<<(std::ostream& os, const ContentId& id) {
  return os << id.view();
}

void ContentId::reserve(std::size_t distinct) {
  // The ids spread evenly over the parts; an eighth more leaves room for the uneven. At most half full.
  const std::size_t per_part = distinct / kShards + distinct / kShards / 8 + 16;
  std::size_t slots = 64;
  while (slots < per_part * 2) slots *= 2;
  // The parts' slots side by side in one block of whole pages, which come from the system zero-filled
  // and are faulted in once per huge page instead of once per 4 KiB. The block is never given back (the
  // set lives as long as the process); a part that grows past it again leaves its share unused.
  auto& all = shards();
  if (slots * kShards * sizeof(Slot) < kPagedBytes) {
    for (auto& shard : all) shard.grow_into(slots, nullptr);
    return;
  }
  static std::mutex reserving;  // the three loads ask at once; one block serves them all
  std::lock_guard lock(reserving);
  if (std::all_of(all.begin(), all.end(), [&](Shard& shard) { return shard.slot_count() >= slots; })) return;
  auto* block = static_cast<Slot*>(take_bytes(slots * kShards * sizeof(Slot)));
  for (std::size_t part = 0; part < kShards; ++part) all[part].grow_into(slots, block + part * slots);
}

std::size_t ContentId::distinct_count() {
  std::size_t n = 0;
  for (auto& shard : shards()) n += shard.count();
  return n;
}

}  // namespace norvane::local_db
