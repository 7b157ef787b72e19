#pragma once
// Pieces shared by the content module's sources; not for other modules.

#include "content.h"

namespace norvane::protocol::content::detail {

// The cut rule, resumable: fed the bytes of one chunk in pieces of any size, it finds the same
// cut as cut_point over the whole buffer.
class CutScanner {
 public:
  // Feeds the next bytes. When the cut falls inside them, gives how many of them end the
  // chunk (the scanner then starts the next chunk); otherwise consumes them all and gives none.
  std::optional<std::size_t> feed(const std::uint8_t* data, std::size_t size);
  // Bytes of the current chunk fed so far.
  std::size_t length() const { return length_; }

 private:
  std::uint64_t hash_ = 0;
  std::size_t length_ = 0;
};

}  // namespace norvane::protocol::content::detail
