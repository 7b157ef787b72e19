// Packs: frames of (32-byte digest, big-endian 32-bit length, bytes) laid end to end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testserver {

inline constexpr std::string_view kPackMediaType = "application/vnd.norvane.pack";
inline constexpr std::uint32_t kFrameMax = 8388608;
inline constexpr std::size_t kFrameHeader = 36;

struct Frame {
  std::string hash;  // 64 lower-case hex digits, as read (not yet checked against the bytes)
  std::string bytes;
};

// Appends one frame; the hash must be well formed.
void append_frame(std::string& out, std::string_view hash, std::string_view bytes);
// The 36-byte header alone, for writers that send the bytes separately.
std::string frame_header(std::string_view hash, std::uint32_t length);

struct FrameTooLarge {
  std::uint32_t length;
};
struct NeedMore {};

// Takes frames out of a body that arrives piece by piece.
class PackReader {
 public:
  void push(std::string_view bytes);
  std::variant<Frame, NeedMore, FrameTooLarge> next();
  // True when every pushed byte has been consumed as whole frames.
  bool at_frame_boundary() const { return pos_ == buf_.size(); }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

// A frame whose bytes stay in the body it was read from.
struct FrameView {
  std::string hash;  // as in Frame
  std::string_view bytes;
};

enum class PackError { TooLarge, Truncated };
// Splits a whole body.
std::variant<std::vector<Frame>, PackError> parse_pack(std::string_view body);
// Splits a whole body without copying the chunk bytes.
std::variant<std::vector<FrameView>, PackError> parse_pack_views(std::string_view body);

}  // namespace testserver
