/*
 * Names chunks and contents by SHA-256 and packs chunks into frames that can be taken apart again.
 * Hashes travel as lower-case hex in strings and as 32 raw bytes in frames and content ids, with
 * to_hex and decode_hash converting between the two. On the reading side, FrameReader collects
 * arriving bytes in one buffer, and parse_frames runs a whole body through it. Oversized or
 * cut-off input comes back as a FrameError, while a caller's broken precondition stops the
 * program.
 */
#include "content.h"

#include "content_internal.h"

// SHA-256 through OpenSSL's own functions for it, not its providers: a process that hashes only a
// few bytes (a front end naming the service's socket) then never loads OpenSSL's configuration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvane::protocol::content {

namespace {
// Views the stream's raw bytes as OpenSSL's state. The 112 and 8 repeat the size and alignment of
// state_ in the header, so the build fails if the type outgrows them.
SHA256_CTX* sha256_state(unsigned char* state) {
  static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);
  return reinterpret_cast<SHA256_CTX*>(state);
}
}  // namespace

Sha256Stream::Sha256Stream() {
  SHA256_Init(sha256_state(state_));
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) {
  // An empty view may carry a null pointer, so nothing is passed on for size 0.
  if (size != 0) SHA256_Update(sha256_state(state_), data, size);
}

Digest Sha256Stream::finish() {
  Digest digest{};
  SHA256_Final(digest.data(), sha256_state(state_));
  // SHA256_Final ends the state; setting it up again lets the same stream take the next input.
  SHA256_Init(sha256_state(state_));
  return digest;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Upper-case digits give -1 like any other character, so a digest has just one accepted spelling
// and hashes can be compared as strings.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

[[noreturn]] void broken_invariant(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The byte 0xa7 becomes "a7": the shift gives 10 and the mask gives 7.
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

Digest sha256(ByteView bytes) {
  Sha256Stream stream;
  stream.update(bytes.data(), bytes.size());
  return stream.finish();
}

std::string hash_hex(ByteView bytes) {
  return to_hex(sha256(bytes));
}

bool is_well_formed_hash(std::string_view text) {
  return decode_hash(text).has_value();
}

std::optional<Digest> decode_hash(std::string_view text) {
  // The fixed length is checked first, so the loop's reads up to index 63 stay inside the text.
  if (text.size() != 64) return std::nullopt;
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

std::string content_id(std::span<const ChunkRef> chunks) {
  Sha256Stream stream;
  stream.update(kContentIdPrefix.data(), kContentIdPrefix.size());
  for (const ChunkRef& chunk : chunks) {
    std::array<std::uint8_t, 40> entry{};  // hash bytes (zeros when malformed), then the size
    if (auto digest = decode_hash(chunk.hash)) std::memcpy(entry.data(), digest->data(), digest->size());
    // Most significant byte first: a size of 258 leaves entry[32] to entry[37] at zero and sets
    // entry[38] to 1 and entry[39] to 2.
    for (int i = 0; i < 8; ++i) entry[32 + i] = static_cast<std::uint8_t>(chunk.size >> (56 - 8 * i));
    stream.update(entry.data(), entry.size());
  }
  return to_hex(stream.finish());
}

// ---- frames ---------------------------------------------------------------------------------

namespace {

template <class Out>
void write_frame_into(Out& out, std::string_view hash, ByteView bytes) {
  const auto header = frame_header(hash, bytes.size());
  // Grows by at least doubling: a pack appended frame by frame is copied a few times, not once a frame.
  const std::size_t need = out.size() + kFrameHeaderSize + bytes.size();
  // With capacity 100 and a need of 120 this reserves 200; with a need of 500 it reserves 500.
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::string_view hash, std::uint64_t size) {
  const auto digest = decode_hash(hash);
  if (!digest) broken_invariant("a frame is named by a hash");
  // Only the width of the length field is enforced here. The reader's limit, kMaxFrameLength, is
  // lower, so a frame between the two can be written but is refused by read_frame_header.
  if (size > UINT32_MAX) broken_invariant("a chunk fits a frame");
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  std::memcpy(header.data(), digest->data(), digest->size());
  for (int i = 0; i < 4; ++i) header[32 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  return header;
}

void write_frame(Bytes& out, std::string_view hash, ByteView bytes) {
  write_frame_into(out, hash, bytes);
}
void write_frame(std::string& out, std::string_view hash, ByteView bytes) {
  write_frame_into(out, hash, bytes);
}

std::expected<FrameHeader, FrameError> read_frame_header(ByteView header) {
  if (header.size() < kFrameHeaderSize) broken_invariant("a frame header is read whole");
  const std::uint32_t length = read_be32(header.data() + 32);
  // Refused on the header alone, so a reader does not go on buffering for a body of that announced
  // size.
  if (length > kMaxFrameLength) return std::unexpected(FrameError::too_large(length));
  return FrameHeader{to_hex(header.first(32)), length};
}

void FrameReader::push(ByteView bytes) {
  // Everything was taken, so the buffer restarts at the front and keeps its capacity.
  if (position_ != 0 && position_ == buffer_.size()) {
    buffer_.clear();
    position_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Frame>, FrameError> FrameReader::next_frame() {
  const std::size_t available = buffer_.size() - position_;
  if (available < kFrameHeaderSize) return std::nullopt;
  // Points into buffer_, so the frame's bytes must be copied out before the erase below moves the
  // rest.
  const std::uint8_t* header = buffer_.data() + position_;
  auto head = read_frame_header({header, kFrameHeaderSize});
  // position_ has not moved, so the next call meets the same header and gives the same error.
  if (!head) return std::unexpected(head.error());
  const std::uint32_t length = head->length;
  // Nothing is consumed for an incomplete frame; its header is simply read again on the next call.
  if (available < kFrameHeaderSize + length) return std::nullopt;

  Frame frame;
  frame.hash = std::move(head->hash);
  frame.bytes.assign(header + kFrameHeaderSize, header + kFrameHeaderSize + length);
  position_ += kFrameHeaderSize + length;
  // Drop what was taken once it is at least what is left: the move stays short, and the buffer holds
  // little more than the frame still arriving.
  if (position_ >= buffer_.size() - position_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = 0;
  }
  return frame;
}

// Consumes nothing and does not check the length against kMaxFrameLength, so an oversized frame
// still gives its hash here while next_frame refuses it.
std::optional<std::pair<std::string, std::size_t>> FrameReader::peek_hash() const {
  const std::size_t available = buffer_.size() - position_;
  if (available < kFrameHeaderSize) return std::nullopt;
  const std::uint8_t* header = buffer_.data() + position_;
  // Anything beyond the announced length belongs to the frames behind this one.
  const std::size_t arrived = std::min<std::size_t>(available - kFrameHeaderSize, read_be32(header + 32));
  return std::pair{to_hex({header, 32}), arrived};
}

std::expected<std::vector<Frame>, FrameError> parse_frames(ByteView body) {
  FrameReader reader;
  reader.push(body);
  std::vector<Frame> frames;
  std::size_t consumed = 0;
  while (true) {
    auto next = reader.next_frame();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    consumed += kFrameHeaderSize + (*next)->bytes.size();
    frames.push_back(std::move(**next));
  }
  // next_frame gives none both at a clean end and inside a frame, and the count tells them apart.
  // A 51-byte body whose first frame carries 10 bytes consumes 46, and the 5 left over make it
  // truncated. An empty body gives no frames and no error.
  if (consumed != body.size()) return std::unexpected(FrameError::truncated());
  return frames;
}

}  // namespace norvane::protocol::content
