#pragma once
// Content naming and transport: chunk hashes and content ids, the content-defined chunker,
// and the frames that carry chunks in packs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// OpenSSL's digest context (EVP_MD_CTX), kept out of this header.

namespace norvane::protocol {

// One chunk of a content: its chunk hash and its length in bytes.
struct ChunkRef {
  std::string hash;
  std::uint64_t size = 0;

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

}  // namespace norvane::protocol

namespace norvane::protocol::content {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- hashes and ids -------------------------------------------------------------------------

// The first line of every content id's hashed text.
inline constexpr std::string_view kContentIdPrefix = "norvane content 1\n";

// Lower-case hex, high half of each byte first.
std::string to_hex(ByteView bytes);
Digest sha256(ByteView bytes);
// SHA-256 over bytes given in pieces (whole files, chunks as they are cut).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, std::size_t size);
  void update(ByteView bytes) { update(bytes.data(), bytes.size()); }
  // Gives the digest and starts over.
  Digest finish();
  std::string finish_hex() { return to_hex(finish()); }

 private:
  // OpenSSL's SHA-256 state, held in place.
  alignas(8) unsigned char state_[112];
};
// A chunk's name: the hex SHA-256 of its bytes.
std::string hash_hex(ByteView bytes);
// Exactly 64 characters from 0-9 and a-f.
bool is_well_formed_hash(std::string_view text);
// The 32 bytes a well-formed hash spells, or none.
std::optional<Digest> decode_hash(std::string_view text);
// SHA-256 over the prefix, then per chunk its 32 hash bytes (zeros when malformed) and its
// size as 8 big-endian bytes; as hex.
std::string content_id(std::span<const ChunkRef> chunks);

// ---- chunking -------------------------------------------------------------------------------

inline constexpr std::size_t kMinChunk = 524288;      // no cut at or before this length
inline constexpr std::size_t kNormalChunk = 2097152;  // the hard test up to here, the easy one beyond
inline constexpr std::size_t kMaxChunk = 8388608;     // forced cut; the largest buffer a reader holds
inline constexpr std::size_t kFirstRead = 16384;
inline constexpr std::size_t kLargestRead = 1048576;

using GearTable = std::array<std::uint64_t, 256>;

// Entry i: the first 8 bytes (big-endian) of SHA-256("norvane gear " + decimal i). Computed once.
const GearTable& gear_table();

// Length of the first chunk of the buffer: 1 to its length (0 when empty). Pure.
std::size_t cut_point(ByteView buffer);

struct Chunk {
  Bytes bytes;
  std::string hash;
  std::uint64_t offset = 0;
};

struct ChunkSpan {
  std::uint64_t offset = 0;
  std::string hash;
  std::uint64_t size = 0;

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// Streams a file or a byte slice into chunks. The cuts depend only on the bytes, never on how
// the reads happened to split them.
class ChunkReader {
 public:
  // Takes ownership of an open file descriptor (closed when the reader goes).
  static ChunkReader over_file(int fd);
  // Borrows the bytes; they must outlive the reader.
  static ChunkReader over_memory(ByteView bytes);

  ChunkReader(ChunkReader&&) noexcept;
  ChunkReader& operator=(ChunkReader&&) noexcept;
  ~ChunkReader();

  // The next chunk, none at the end, or a read error (the reader stays usable).
  std::expected<std::optional<Chunk>, std::error_code> next();

 private:
  struct State;
  explicit ChunkReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The chunks of a file on disk, in order, without their bytes. Other processes may read,
// write and delete the file meanwhile.
std::expected<std::vector<ChunkSpan>, std::error_code> chunk_file(const std::filesystem::path& path);
// The same over a file the caller opened (the descriptor stays the caller's).
std::expected<std::vector<ChunkSpan>, std::error_code> chunk_open_file(int fd);

// ---- frames and packs -----------------------------------------------------------------------

inline constexpr std::string_view kPackMediaType = "application/vnd.norvane.pack";
inline constexpr std::size_t kFrameHeaderSize = 36;
inline constexpr std::uint32_t kMaxFrameLength = 8388608;

struct Frame {
  std::string hash;  // 64 lower-case hex digits, as the frame names it
  Bytes bytes;

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct FrameError {
  enum class Kind { TooLarge, Truncated };
  Kind kind = Kind::Truncated;
  std::uint32_t length = 0;  // the announced length, for TooLarge

  static FrameError too_large(std::uint32_t length) { return {Kind::TooLarge, length}; }
  static FrameError truncated() { return {Kind::Truncated, 0}; }

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Appends one frame: the 32 hash bytes, the length as 4 big-endian bytes, the bytes.
// The hash must be well formed and the bytes fit a 32-bit length, or the program stops.
void write_frame(Bytes& out, std::string_view hash, ByteView bytes);
void write_frame(std::string& out, std::string_view hash, ByteView bytes);
// The head of such a frame alone, for a writer that places the bytes itself; the same rules hold.
std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::string_view hash, std::uint64_t size);

// A frame's header: the hash it names and the length of the bytes behind it.
struct FrameHeader {
  std::string hash;  // 64 lower-case hex digits
  std::uint32_t length = 0;
};
// Reads the first kFrameHeaderSize bytes (the span must hold them); a length over kMaxFrameLength is
// TooLarge.
std::expected<FrameHeader, FrameError> read_frame_header(ByteView header);

// Takes frames out of a body that arrives piece by piece.
class FrameReader {
 public:
  void push(ByteView bytes);
  // The next complete frame, none while it is incomplete, or TooLarge (given again on every
  // later call).
  std::expected<std::optional<Frame>, FrameError> next_frame();
  // The next frame's hash and how many of its body bytes have arrived, once its header has.
  std::optional<std::pair<std::string, std::size_t>> peek_hash() const;

 private:
  Bytes buffer_;
  std::size_t position_ = 0;
};

// Splits a whole body into its frames.
std::expected<std::vector<Frame>, FrameError> parse_frames(ByteView body);

}  // namespace norvane::protocol::content
