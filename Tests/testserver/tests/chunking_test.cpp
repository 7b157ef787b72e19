/*
 * Pins down where the server cuts a byte stream into chunks and how a content's id follows from
 * its chunks. Fixed digests and sizes serve as expected values, so a change to the table, the cut
 * test or the hashing shows up here. The input comes from a seeded generator and must stay the
 * same from run to run for those values to hold.
 */
#include "chunking.h"

#include "digest.h"
#include "project_fixture.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

std::vector<std::size_t> sizes(const std::vector<Cut>& cuts) {
  std::vector<std::size_t> out;
  for (const auto& c : cuts) out.push_back(c.size);
  return out;
}

TEST(ServerCutRule, GearTableComesFromTheNamedDigests) {
  EXPECT_EQ(gear_table()[0], 0x515c679ef192c1d9ULL);
  EXPECT_EQ(gear_table()[255], 0xd233a4ec30e04cb0ULL);
}

TEST(ServerCutRule, SmallBuffersAreOneChunk) {
  // Up to the smallest chunk size there is no cut to find, so the cut point is the buffer's own
  // length.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChunkMin, kChunkMin + 1}) {
    std::string b = noise(n, 1);
    EXPECT_EQ(cut_point(b), n) << n;
  }
}

TEST(ServerCutRule, CutsWhereAnIndependentModelCuts) {
  // Reference cuts of the same bytes, computed apart from this code.
  auto cuts = cut_all(noise(6 * 1024 * 1024, 1));
  // The sizes add up to the 6291456 bytes given, so nothing is lost between cuts.
  EXPECT_EQ(sizes(cuts), (std::vector<std::size_t>{1750557, 2759435, 1781464}));
  EXPECT_EQ(cuts[0].hash, "5878d3fe666fa0e986e52e2f6dbb1625aa1a0a064c8acbd6d9ab0617d8353051");
  EXPECT_EQ(cuts[1].offset, 1750557u);
  // Bytes that never pass a test are cut at the largest chunk.
  EXPECT_EQ(sizes(cut_all(std::string(20 * 1024 * 1024, '\0'))),
            (std::vector<std::size_t>{kChunkMax, kChunkMax, 4194304}));
}

TEST(ServerCutRule, AnEditChangesOnlyTheChunksAroundIt) {
  std::string a = noise(20 * 1024 * 1024, 7);
  std::string b = a;
  // Changes one byte in place; the length and the offsets of the other bytes stay.
  b[10 * 1024 * 1024] ^= 0x5a;
  auto ca = cut_all(a), cb = cut_all(b);
  std::size_t differing = 0;
  for (const auto& c : cb) {
    bool found = false;
    for (const auto& o : ca) found = found || (o.hash == c.hash && o.offset == c.offset);
    differing += found ? 0 : 1;
  }
  // The edited chunk must differ. A second may, when the edit moves the cut between two chunks.
  EXPECT_GE(differing, 1u);
  EXPECT_LE(differing, 2u);
}

TEST(ServerContentId, HashesPrefixHashesAndSizes) {
  EXPECT_EQ(content_id({}), "840b2f4dfe40b0067f1f9e5246267c83b748585cd85447e85244d9bceb1aa945");
  ChunkRef a{chunk_hash("a"), 1}, bc{chunk_hash("bc"), 2};
  EXPECT_EQ(content_id({a, bc}), "3304cee22cbe0c1d801fdd03837529b22b5ede284cf544bfa687db69d9631953");
  EXPECT_NE(content_id({a, bc}), content_id({bc, a}));
  // The size is part of the hashed bytes, not just the chunk's hash.
  EXPECT_NE(content_id({{a.hash, 0}}), content_id({{a.hash, 1}}));
  // A malformed hash counts as 32 zero bytes.
  std::string upper = a.hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(content_id({{upper, 1}}), content_id({{std::string(64, '0'), 1}}));
  EXPECT_NE(content_id({{upper, 1}}), content_id({a}));
}

}  // namespace
}  // namespace testserver
