/*
 * Writes and reads packs, which are frames laid end to end: 32 raw hash bytes, a four-byte
 * big-endian length, then the content. A pack can be read piecemeal, by pushing bytes and asking
 * for the next frame until more are needed, or whole from one buffer. Both ways refuse a length
 * above the limit before looking for the content.
 */
#include "pack.h"

#include "digest.h"

#include <cstdlib>

namespace testserver {

std::string frame_header(std::string_view hash, std::uint32_t length) {
  auto raw = hash_bytes(hash);
  if (!raw) std::abort();  // callers name frames by well-formed hashes only
  std::string out(reinterpret_cast<const char*>(raw->data()), raw->size());
  // Highest byte first: a length of 258 is written as 0, 0, 1, 2.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((length >> (24 - 8 * k)) & 0xff));
  return out;
}

void append_frame(std::string& out, std::string_view hash, std::string_view bytes) {
  out += frame_header(hash, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void PackReader::push(std::string_view bytes) {
  // Once every byte is consumed the buffer restarts at zero, with nothing to move.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::variant<Frame, NeedMore, FrameTooLarge> PackReader::next() {
  if (buf_.size() - pos_ < kFrameHeader) return NeedMore{};
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  std::uint32_t len =
      (std::uint32_t{p[32]} << 24) | (std::uint32_t{p[33]} << 16) | (std::uint32_t{p[34]} << 8) | std::uint32_t{p[35]};
  // `pos_` stays put here, so later calls give the same answer: the reader does not skip past such
  // a frame.
  if (len > kFrameMax) return FrameTooLarge{len};
  if (buf_.size() - pos_ < kFrameHeader + len) return NeedMore{};
  Frame f{to_hex(std::string_view(buf_.data() + pos_, 32)), buf_.substr(pos_ + kFrameHeader, len)};
  pos_ += kFrameHeader + len;
  // Consumed bytes are dropped only after more than `kFrameMax` of them pile up, so the rest is
  // not shifted down for every small frame.
  if (pos_ > kFrameMax) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return f;
}

// The views point into `body`, which must outlive them. An empty body gives an empty list, and one
// bad frame discards those before it.
std::variant<std::vector<FrameView>, PackError> parse_pack_views(std::string_view body) {
  std::vector<FrameView> frames;
  while (!body.empty()) {
    if (body.size() < kFrameHeader) return PackError::Truncated;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    std::uint32_t len = (std::uint32_t{p[32]} << 24) | (std::uint32_t{p[33]} << 16) | (std::uint32_t{p[34]} << 8) |
                        std::uint32_t{p[35]};
    if (len > kFrameMax) return PackError::TooLarge;
    if (body.size() - kFrameHeader < len) return PackError::Truncated;
    frames.push_back({to_hex(body.substr(0, 32)), body.substr(kFrameHeader, len)});
    body.remove_prefix(kFrameHeader + len);
  }
  return frames;
}

std::variant<std::vector<Frame>, PackError> parse_pack(std::string_view body) {
  auto views = parse_pack_views(body);
  if (auto* err = std::get_if<PackError>(&views)) return *err;
  std::vector<Frame> frames;
  for (auto& f : std::get<std::vector<FrameView>>(views)) frames.push_back({std::move(f.hash), std::string(f.bytes)});
  return frames;
}

}  // namespace testserver
