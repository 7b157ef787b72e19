// Chunk downloads: from signed storage URLs, and from the server in packs; and the fetch of one content
// into memory. Every chunk counts only once its bytes hash to its name and its size is the expected one.
#pragma once

#include "async.h"
#include "content.h"
#include "records.h"
#include "transfer/buffers.h"
#include "transfer/cancel.h"
#include "transfer/error.h"
#include "transfer/session.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace norvane::transfer {

using protocol::ChunkRef;
using Bytes = protocol::content::Bytes;

// Keeps a verified chunk; the pull writes it into partial files, the fetch of one content into memory.
// The buffer goes back to the pool once the callee lets it go.
using OnChunk = std::function<async::Task<void>(std::string hash, ChunkBuffer bytes)>;
// Verified chunks of one pack answer that share one buffer of the pool: each frame's hash and where its
// bytes lie in the buffer. A chunk too large to share a buffer comes alone, its bytes the buffer's own
// (offset 0, the buffer's size), so that it can be written the way a single chunk is.
struct FrameBatch {
  struct Frame {
    std::string hash;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  ChunkBuffer buffer;
  std::vector<Frame> frames;
  protocol::content::ByteView bytes(const Frame& f) const { return {buffer.data() + f.offset, f.size}; }
  std::size_t total() const;
};
// Keeps the verified chunks of a batch; the buffer goes back to the pool once the callee lets it go.
using OnFrames = std::function<async::Task<void>(FrameBatch batch)>;
// The tokens of every requester of a chunk; an empty list is never cancelled.
using TokensFor = std::function<Tokens(const std::string& hash)>;

inline constexpr std::chrono::seconds kChunkBase{60};
// base + 60 s + one second per whole 32768 bytes.
std::chrono::milliseconds chunk_timeout(std::chrono::milliseconds base, std::uint64_t size);

struct Expired {};
using ChunkDownload = std::variant<ChunkBuffer, Expired, TransferError>;

// One chunk from its signed URL: size and hash checked (the damaged error names the hash), 403 is expired.
async::Task<ChunkDownload> download_chunk(const ProjectSession& session, std::string url, const ChunkRef& chunk,
                                          std::chrono::milliseconds base, Tokens tokens);

using ChunkFailure = std::pair<std::string, TransferError>;

// Downloads the chunks through signed URLs, 16 at once, asking again for URLs that expired (at most 20
// rounds). Returns the chunks that failed; a chunk the server gives no URL for is neither.
async::Task<std::vector<ChunkFailure>> download_via_urls(std::vector<ChunkRef> chunks, std::chrono::milliseconds base,
                                                         const ProjectSession& session, OnChunk on_chunk,
                                                         TokensFor tokens_for);

// Groups of at most 1000 chunks and `max_bytes` (a group's first chunk always fits).
std::vector<std::vector<ChunkRef>> group_chunks(const std::vector<ChunkRef>& chunks, std::uint64_t max_bytes);
inline constexpr std::uint64_t kUrlGroupBytes = 67108864;
inline constexpr std::uint64_t kFetchBatchBytes = 33554432;

// The largest pack answer for these chunks: a frame header and the bytes of each.
std::uint64_t pack_cap(const std::vector<ChunkRef>& chunks);

// One batch of the pull's pack path. The worker halves a batch that partly failed and sends it again,
// sends once more a batch whose request could not be carried out, and records what stays failed through
// `fail` (the label is the path of the first file waiting for the attempt's first chunk).
struct PackFetch {
  const ProjectSession& session;
  OnFrames deliver;
  TokensFor tokens_for;
  // Records a failure for every file waiting for the chunk.
  std::function<void(const std::string& hash, const TransferError& error)> fail;
  std::function<std::string(const std::string& hash)> label;
};
async::Task<void> fetch_worker(const PackFetch& fetch, std::vector<ChunkRef> batch);

struct Manifests {
  std::map<std::string, protocol::Manifest> manifests;  // only those that passed the checks
  bool direct = false;
};
// A manifest is kept only when its hashes are well formed, its chunks 1 byte to 8 MiB, its sizes add up
// and its chunk list gives the content id it is filed under.
bool manifest_valid(const std::string& id, const protocol::Manifest& manifest);
// The manifests of the contents, 1000 ids a request.
async::Task<std::expected<Manifests, TransferError>> fetch_manifests(const ProjectSession& session,
                                                                     std::vector<std::string> ids);

// The bytes of one content, refused above `limit`. Each pack request of it must bring its whole answer
// within `within` (60 s unless a test gives less), or the read ends as stalled.
async::Task<std::expected<Bytes, TransferError>> fetch_content(const ProjectSession& session, std::string id,
                                                               std::uint64_t limit,
                                                               std::chrono::milliseconds within = kChunkBase);

}  // namespace norvane::transfer
