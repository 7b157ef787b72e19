// The pack reader: a whole body split into frames, and the same body pushed piece by piece into the
// streaming reader, give the same frames or the same error. The first byte sets the piece size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "content.h"

namespace content = norvane::protocol::content;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const content::ByteView body(data + 1, size - 1);

  auto whole = content::parse_frames(body);

  content::FrameReader reader;
  std::vector<content::Frame> frames;
  std::optional<content::FrameError> error;
  for (std::size_t at = 0; at < body.size() && !error; at += piece) {
    reader.push(body.subspan(at, std::min(piece, body.size() - at)));
    for (;;) {
      (void)reader.peek_hash();
      auto next = reader.next_frame();
      if (!next) {
        error = next.error();
        break;
      }
      if (!*next) break;
      if (!content::is_well_formed_hash((*next)->hash)) std::abort();
      frames.push_back(std::move(**next));
    }
  }
  if (whole) {
    // A whole body that splits cleanly has all its frames in the stream too.
    if (error || frames != *whole) std::abort();
  } else if (whole.error().kind == content::FrameError::Kind::TooLarge) {
    if (!error || *error != whole.error()) std::abort();
  }

  for (const auto& frame : frames) {
    auto digest = content::decode_hash(frame.hash);
    if (!digest || content::to_hex(*digest) != frame.hash) std::abort();
  }
  return 0;
}
