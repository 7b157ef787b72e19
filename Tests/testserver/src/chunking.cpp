/*
 * Splits bytes into chunks at places chosen by a rolling hash of the content, and derives an id
 * from a list of chunks. The table behind the hash comes from fixed strings, so equal bytes are
 * cut alike in every run.
 */
#include "chunking.h"

#include "digest.h"

namespace testserver {

const std::array<std::uint64_t, 256>& gear_table() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      Digest d = sha256("norvane gear " + std::to_string(i));
      std::uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 8) | d[k];
      t[i] = v;
    }
    return t;
  }();
  return table;
}

std::size_t cut_point(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n <= kChunkMin) return n;
  const auto& gear = gear_table();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::uint64_t h = 0;
  const std::size_t hard_end = std::min(n, kChunkNormal);
  for (std::size_t i = kChunkMin + 1; i <= hard_end; ++i) {
    // Doubling pushes old bytes out at the top: after 64 more steps a byte has no influence left.
    h = 2 * h + gear[p[i - 1]];
    if (h < (std::uint64_t{1} << 41)) return i;
  }
  if (n <= kChunkNormal) return n;
  const std::size_t easy_end = std::min(n, kChunkMax);
  for (std::size_t i = kChunkNormal + 1; i <= easy_end; ++i) {
    h = 2 * h + gear[p[i - 1]];
    // Past the normal size the limit is 16 times higher, so a cut is found sooner.
    if (h < (std::uint64_t{1} << 45)) return i;
  }
  return easy_end;
}

std::vector<Cut> cut_all(std::string_view bytes) {
  std::vector<Cut> out;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // The window is what a reader holding at most the largest chunk would see.
    std::string_view window = bytes.substr(offset, kChunkMax);
    // At least 1 for a window that is not empty, so the loop moves on.
    std::size_t len = cut_point(window);
    out.push_back({offset, len, chunk_hash(window.substr(0, len))});
    offset += len;
  }
  return out;
}

std::string content_id(const std::vector<ChunkRef>& chunks) {
  Sha256 h;
  h.update("norvane content 1\n");
  for (const ChunkRef& c : chunks) {
    Digest raw{};
    if (auto b = hash_bytes(c.hash)) raw = *b;
    h.update(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    char size[8];
    // Highest byte first, on any machine: 524288 becomes 00 00 00 00 00 08 00 00.
    for (int k = 0; k < 8; ++k) size[k] = static_cast<char>((c.size >> (56 - 8 * k)) & 0xff);
    h.update(std::string_view(size, 8));
  }
  return to_hex(h.finish());
}

}  // namespace testserver
