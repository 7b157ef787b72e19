/*
 * Packs texts one after another into blocks that are never resized, so views handed out earlier
 * stay put as more is kept.
 */
#include "local_db/path_map.h"

#include <bit>
#include <cstring>

namespace norvane::local_db {

namespace {
constexpr std::size_t kLargestBlock = kPagedBytes;
}

void KeyText::expect(std::size_t bytes) {
  // 5000 bytes round up to 8192; a smaller request never lowers the size.
  next_size_ = std::max(next_size_, std::min(std::bit_ceil(std::max<std::size_t>(bytes, 1)), kLargestBlock));
}

std::string_view KeyText::keep(std::string_view text) {
  if (text.size() > left_) {
    // A text longer than the next block size gets a block of exactly its length.
    const std::size_t size = std::max(next_size_, text.size());
    next_size_ = std::min(next_size_ * 2, kLargestBlock);
    std::shared_ptr<char[]> block(static_cast<char*>(take_bytes(size)), [size](char* at) { give_bytes(at, size); });
    blocks_.push_back(std::move(block));
    at_ = blocks_.back().get();
    left_ = size;
    bytes_ += size;
  }
  char* placed = at_;
  std::memcpy(placed, text.data(), text.size());
  at_ += text.size();
  left_ -= text.size();
  return {placed, text.size()};
}

}  // namespace norvane::local_db
