/*
 * Exercises the frame format, in which 32 raw hash bytes and a 4-byte big-endian length precede
 * the chunk's bytes. Packs are built with write_frame and read back in two ways: whole through
 * parse_frames, or piece by piece through FrameReader, where push adds bytes and next_frame is
 * called until it has nothing complete. Hand-built headers cover lengths and cuts that the writer
 * would not produce. The results tell a complete frame, a need for more bytes and an error apart.
 */
#include "content.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <vector>

namespace norvane::protocol::content {
namespace {

using Next = std::expected<std::optional<Frame>, FrameError>;
// A success holding no frame: the reader needs more bytes. It differs from an unexpected value,
// which reports broken input.
const Next kIncomplete{std::optional<Frame>{}};

// Builds the 36 header bytes without write_frame, so the two can be checked against each other and
// lengths over the limit can be announced. The hash must be well formed, because the decoded
// result is used unchecked.
Bytes frame_header(const std::string& hash, std::uint32_t length) {
  Bytes out = [&] {
    const auto d = decode_hash(hash);
    return Bytes(d->begin(), d->end());
  }();
  // Most significant byte first: a length of 3 becomes 00 00 00 03.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  return out;
}

Bytes random_frame_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A pack of frames of the given sizes, each named by the hash of its bytes.
std::pair<Bytes, std::vector<Frame>> make_pack(const std::vector<std::size_t>& sizes) {
  Bytes pack;
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The seed follows the position, so two non-empty frames of equal size still get different
    // bytes and mixing them up would show.
    Frame f{"", random_frame_bytes(sizes[i], i + 1)};
    f.hash = hash_hex(f.bytes);
    write_frame(pack, f.hash, f.bytes);
    frames.push_back(std::move(f));
  }
  return {pack, frames};
}

TEST(Frames, WriteLaysOutHashLengthBytes) {
  const Bytes data{1, 2, 3};
  const std::string hash = hash_hex(data);
  Bytes out{9};  // appends, keeping what is there
  write_frame(out, hash, data);
  Bytes expected{9};
  const Bytes header = frame_header(hash, 3);
  expected.insert(expected.end(), header.begin(), header.end());
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size(), 1 + 36 + 3u);
}

// Growing to the exact size on each call would reallocate about 10,000 times and copy the pack
// each time. Doubling from 136 bytes to the final 1,360,000 takes about 14 steps, so the bound of
// 40 leaves room for slower geometric growth.
TEST(Frames, AppendingManyFramesReallocatesOnlyAFewTimes) {
  const Bytes data(100, 7);
  const std::string hash = hash_hex(data);
  Bytes pack;
  int reallocations = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto before = pack.capacity();
    write_frame(pack, hash, data);
    if (pack.capacity() != before) ++reallocations;
  }
  EXPECT_EQ(pack.size(), 10'000u * (36 + 100));
  EXPECT_LT(reallocations, 40);
}

TEST(Frames, ParseTable) {
  // Not the hash of any bytes used here; parsing takes the name as given, so the table can use it
  // freely.
  const std::string h = std::string(64, 'a');
  const auto [two, two_frames] = make_pack({5, 0});
  Bytes two_and_stray = two;
  two_and_stray.resize(two.size() + 10, 0x42);
  // No body follows this header. The expected error is still the size one, so the length has to be
  // judged before looking for the bytes it announces.
  Bytes header_only_too_large = frame_header(h, kMaxFrameLength + 1);
  Bytes huge_length = frame_header(h, 0xffffffffu);
  Bytes zero_frame = frame_header(h, 0);
  // Announces 10 bytes and delivers 9, the smallest shortfall.
  Bytes cut_body = frame_header(h, 10);
  cut_body.resize(cut_body.size() + 9, 1);

  const struct {
    const char* what;
    Bytes body;
    std::expected<std::vector<Frame>, FrameError> expected;
  } cases[] = {
      {"empty body", {}, std::vector<Frame>{}},
      {"one empty frame", zero_frame, std::vector<Frame>{{h, {}}}},
      {"two frames", two, two_frames},
      {"35 bytes", Bytes(35, 0), std::unexpected(FrameError::truncated())},
      {"two frames and 10 stray bytes", two_and_stray, std::unexpected(FrameError::truncated())},
      {"body cut short", cut_body, std::unexpected(FrameError::truncated())},
      {"header announcing 8 MiB + 1", header_only_too_large,
       std::unexpected(FrameError::too_large(kMaxFrameLength + 1))},
      {"header announcing 4 GiB - 1", huge_length, std::unexpected(FrameError::too_large(0xffffffffu))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frames(c.body), c.expected) << c.what;
}

// The limit itself is allowed; one byte more is refused in the table above.
TEST(Frames, LargestFrameIsAccepted) {
  const auto [pack, frames] = make_pack({kMaxFrameLength});
  EXPECT_EQ(parse_frames(pack), frames);
}

TEST(Frames, ByteAtATimeEqualsWholePack) {
  // Long enough that the reader drops consumed bytes along the way.
  const auto [pack, frames] = make_pack({3, 0, 700000, 4000000, 1, 4500000, 36, 100});
  // Settles that the pack parses correctly as a whole, so a later mismatch points at the
  // incremental reader.
  ASSERT_EQ(parse_frames(pack), frames);

  FrameReader reader;
  std::vector<Frame> got;
  for (std::uint8_t byte : pack) {
    reader.push({&byte, 1});
    // Draining after each byte checks both sides: the frame appears with its last byte, and the
    // next call reports that nothing more is complete. An empty frame is complete as soon as its
    // header is.
    while (true) {
      auto next = reader.next_frame();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  EXPECT_EQ(got, frames);
  EXPECT_EQ(reader.next_frame(), kIncomplete);
}

TEST(Frames, TooLargeIsReportedOnceTheHeaderArrivesAndStays) {
  const std::string h(64, 'c');
  const auto [good, good_frames] = make_pack({10});
  FrameReader reader;
  reader.push(good);
  Bytes bad = frame_header(h, kMaxFrameLength + 1);
  // All but the last header byte. The good frame in front must still come out, and the unfinished
  // header must not count as an error yet.
  reader.push({bad.data(), 35});
  EXPECT_EQ(reader.next_frame(), Next(std::optional<Frame>(good_frames[0])));
  EXPECT_EQ(reader.next_frame(), kIncomplete);  // 35 bytes: not a header yet
  reader.push({bad.data() + 35, 1});
  // Asking twice shows that the error remains and the reader does not skip ahead to look for
  // another frame.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(reader.next_frame(), Next(std::unexpected(FrameError::too_large(kMaxFrameLength + 1))));
}

// Covers both ends of the allowed range and the first length beyond it, up to the largest that 32
// bits hold.
TEST(Frames, HeaderGivesTheNamedHashAndLengthAndRefusesMoreThanAChunk) {
  const std::string h = hash_hex(as_bytes("x"));
  const struct {
    std::uint32_t length;
    bool good;
  } cases[] = {{0, true}, {1, true}, {kMaxFrameLength, true}, {kMaxFrameLength + 1, false}, {UINT32_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes header = frame_header(h, c.length);
    header.push_back(7);  // bytes behind the header are not its own
    auto got = read_frame_header(header);
    if (!c.good) {
      EXPECT_EQ(got, std::unexpected(FrameError::too_large(c.length)));
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->hash, h);
    EXPECT_EQ(got->length, c.length);
  }
}

TEST(Frames, PeekHashShowsTheArrivingFrame) {
  const auto [pack, frames] = make_pack({100});
  FrameReader reader;
  EXPECT_EQ(reader.peek_hash(), std::nullopt);
  reader.push({pack.data(), 35});
  EXPECT_EQ(reader.peek_hash(), std::nullopt);
  // Now 40 bytes are in: 36 of header and 4 of body, hence the 4 expected below.
  reader.push({pack.data() + 35, 5});
  EXPECT_EQ(reader.peek_hash(), std::optional(std::pair{frames[0].hash, std::size_t{4}}));
  // An unsuccessful next_frame must leave the partial frame in place, since the rest is pushed
  // right after it.
  EXPECT_EQ(reader.next_frame(), kIncomplete);
  reader.push({pack.data() + 40, pack.size() - 40});
  EXPECT_EQ(reader.next_frame(), Next(std::optional<Frame>(frames[0])));
  EXPECT_EQ(reader.peek_hash(), std::nullopt);
}

TEST(Frames, PeekHashCountsOnlyTheArrivingFramesOwnBytes) {
  // Bytes of the frames behind it have arrived too, but are not part of this frame's progress.
  const auto [pack, frames] = make_pack({100, 20});
  const struct {
    std::size_t pushed;
    std::size_t arrived;
  } cases[] = {{40, 4}, {136, 100}, {137, 100}, {172, 100}, {pack.size(), 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushed);
    FrameReader reader;
    reader.push({pack.data(), c.pushed});
    EXPECT_EQ(reader.peek_hash(), std::optional(std::pair{frames[0].hash, c.arrived}));
  }
  FrameReader reader;
  reader.push(pack);
  // Taking the first frame moves the peek on to the second, whose 20 bytes are already there.
  ASSERT_EQ(reader.next_frame(), Next(std::optional<Frame>(frames[0])));
  EXPECT_EQ(reader.peek_hash(), std::optional(std::pair{frames[1].hash, std::size_t{20}}));
}

TEST(Frames, ReaderPassesTheNamedHashOnForTheCallerToCheck) {
  // The frame's name is taken as it is; a damaged chunk shows as a hash that differs from
  // hash_hex of the bytes.
  const Bytes data{1, 2, 3};
  const std::string wrong = hash_hex(as_bytes("something else"));
  Bytes pack;
  write_frame(pack, wrong, data);
  const auto frames = parse_frames(pack);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].hash, wrong);
  // The mismatch survives parsing, so a caller has to compare the two itself before relying on the
  // bytes.
  EXPECT_NE(hash_hex((*frames)[0].bytes), (*frames)[0].hash);
}

// Each EXPECT_DEATH statement runs in a child process, so out stays empty here. The hash must be
// exactly 64 lower-case hex digits; the first two calls break the case and the length.
TEST(FramesDeathTest, WriterStopsOnBrokenInvariants) {
  Bytes out;
  EXPECT_DEATH(write_frame(out, std::string(64, 'A'), {}), "a frame is named by a hash");
  EXPECT_DEATH(write_frame(out, "abc", {}), "a frame is named by a hash");
  // A range one byte past 4 GiB, reserved but never touched.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  // PROT_NONE makes any access fault, so the expected message can only appear if the length is
  // refused before the bytes are read.
  void* area = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  EXPECT_DEATH(write_frame(out, std::string(64, 'a'), {static_cast<const std::uint8_t*>(area), size}),
               "a chunk fits a frame");
  ::munmap(area, size);
}

}  // namespace
}  // namespace norvane::protocol::content
