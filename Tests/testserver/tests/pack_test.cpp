/*
 * Checks the pack format from both sides: frames are written one after another into a string, then
 * read back either as a whole body or through a reader fed piece by piece. A frame is a 32-byte
 * hash, a 4-byte length and the bytes themselves.
 */
#include "pack.h"

#include "digest.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

// The first frame takes 32 + 4 + 5 = 41 bytes and the empty one 36, so the cuts made below at 35
// and 40 both fall inside the first.
std::string two_frames() {
  std::string pack;
  append_frame(pack, chunk_hash("alpha"), "alpha");
  append_frame(pack, chunk_hash(""), "");
  return pack;
}

TEST(ServerPack, WritesHashLengthAndBytes) {
  std::string pack;
  append_frame(pack, chunk_hash("xyz"), "xyz");
  ASSERT_EQ(pack.size(), 39u);
  EXPECT_EQ(to_hex(std::string_view(pack).substr(0, 32)), chunk_hash("xyz"));
  // The length is big-endian. The explicit 4 is needed because the literal would otherwise end at
  // its first zero byte.
  EXPECT_EQ(pack.substr(32, 4), std::string("\0\0\0\3", 4));
  EXPECT_EQ(pack.substr(36), "xyz");
}

TEST(ServerPack, ParsesWholeBodies) {
  // A header with no body after it: the length is judged first, so this is TooLarge and not
  // Truncated.
  std::string too_large = frame_header(chunk_hash("a"), kFrameMax + 1);
  struct Case {
    std::string name, body;
    std::size_t frames;
    std::optional<PackError> error;
  } cases[] = {
      {"empty body", "", 0, std::nullopt},
      {"two frames", two_frames(), 2, std::nullopt},
      {"35 bytes", two_frames().substr(0, 35), 0, PackError::Truncated},
      {"stray bytes after frames", two_frames() + std::string(10, 'x'), 0, PackError::Truncated},
      {"cut inside the bytes", two_frames().substr(0, 40), 0, PackError::Truncated},
      {"length above the largest chunk", too_large, 0, PackError::TooLarge},
  };
  for (const auto& c : cases) {
    auto r = parse_pack(c.body);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<PackError>(r)) << c.name;
      EXPECT_EQ(std::get<PackError>(r), *c.error) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<Frame>>(r)) << c.name;
      EXPECT_EQ(std::get<std::vector<Frame>>(r).size(), c.frames) << c.name;
    }
  }
}

TEST(ServerPack, ReadsAPackFedOneByteAtATime) {
  std::string pack = two_frames();
  append_frame(pack, chunk_hash(std::string(5000, 'q')), std::string(5000, 'q'));
  PackReader reader;
  std::vector<Frame> frames;
  for (char c : pack) {
    reader.push(std::string_view(&c, 1));
    // Drained after each byte until no frame is ready; the empty frame is complete as soon as its
    // header is.
    for (;;) {
      auto step = reader.next();
      ASSERT_FALSE(std::holds_alternative<FrameTooLarge>(step));
      if (!std::holds_alternative<Frame>(step)) break;
      frames.push_back(std::get<Frame>(std::move(step)));
    }
  }
  EXPECT_TRUE(reader.at_frame_boundary());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].bytes, "alpha");
  EXPECT_EQ(frames[0].hash, chunk_hash("alpha"));
  EXPECT_EQ(frames[1].bytes, "");
  // 5000 is 0x1388, so this length fills two of its four bytes.
  EXPECT_EQ(frames[2].bytes.size(), 5000u);
}

TEST(ServerPack, RefusesAnOversizedHeaderBeforeItsBody) {
  PackReader reader;
  reader.push(frame_header(chunk_hash("a"), kFrameMax + 1));
  auto step = reader.next();
  ASSERT_TRUE(std::holds_alternative<FrameTooLarge>(step));
  EXPECT_EQ(std::get<FrameTooLarge>(step).length, kFrameMax + 1);
}

}  // namespace
}  // namespace testserver
