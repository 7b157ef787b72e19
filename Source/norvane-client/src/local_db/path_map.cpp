#include "local_db/path_map.h"

#include <cstring>

namespace norvane::local_db {

namespace {
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
}

std::string_view KeyText::keep(std::string_view text) {
  if (text.size() > left_) {
    const std::size_t size = std::max(next_size_, text.size());
    next_size_ = std::min(next_size_ * 2, kLargestBlock);
    blocks_.emplace_back(new char[size]);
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
