#include "pack.h"

#include "digest.h"

#include <cstdlib>

namespace testserver {

std::string frame_header(std::string_view hash, std::uint32_t length) {
  auto raw = hash_bytes(hash);
  if (!raw) std::abort();  // callers name frames by well-formed hashes only
  std::string out(reinterpret_cast<const char*>(raw->data()), raw->size());
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((length >> (24 - 8 * k)) & 0xff));
  return out;
}

void append_frame(std::string& out, std::string_view hash, std::string_view bytes) {
  out += frame_header(hash, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void PackReader::push(std::string_view bytes) {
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
  if (len > kFrameMax) return FrameTooLarge{len};
  if (buf_.size() - pos_ < kFrameHeader + len) return NeedMore{};
  Frame f{to_hex(std::string_view(buf_.data() + pos_, 32)), buf_.substr(pos_ + kFrameHeader, len)};
  pos_ += kFrameHeader + len;
  if (pos_ > kFrameMax) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return f;
}

std::variant<std::vector<Frame>, PackError> parse_pack(std::string_view body) {
  PackReader r;
  r.push(body);
  std::vector<Frame> frames;
  for (;;) {
    auto step = r.next();
    if (auto* f = std::get_if<Frame>(&step)) {
      frames.push_back(std::move(*f));
      continue;
    }
    if (std::holds_alternative<FrameTooLarge>(step)) return PackError::TooLarge;
    if (!r.at_frame_boundary()) return PackError::Truncated;
    return frames;
  }
}

}  // namespace testserver
