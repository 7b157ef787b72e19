// The cut rule and the content id, as the server computes them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testserver {

inline constexpr std::size_t kChunkMin = 524288;
inline constexpr std::size_t kChunkNormal = 2097152;
inline constexpr std::size_t kChunkMax = 8388608;

struct ChunkRef {
  std::string hash;
  std::uint64_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

const std::array<std::uint64_t, 256>& gear_table();
// Length of the first chunk of `bytes` (0 for no bytes).
std::size_t cut_point(std::string_view bytes);

struct Cut {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::string hash;
};
// Every chunk of `bytes`, in order.
std::vector<Cut> cut_all(std::string_view bytes);

// "norvane content 1" id of a chunk list.
std::string content_id(const std::vector<ChunkRef>& chunks);

}  // namespace testserver
