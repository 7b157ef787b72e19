/*
 * Checks content-defined chunking against a second, plainly written version of the cut rule kept
 * in the anonymous namespace. The reference rebuilds the gear table from SHA-256, walks a buffer
 * cut by cut and yields spans of offset, hash and size. The tests then run the same seeded bytes
 * through cut_point, the memory reader, the file reader and chunk_file, and expect equal spans.
 * Temporary folders and a pipe-feeding thread supply the file inputs, including ones whose reads
 * come back short.
 */
#include "content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace norvane::protocol::content {
namespace {

namespace fs = std::filesystem;

// ---- an independent, deliberately literal reference of the cut rule -------------------------

std::array<std::uint64_t, 256> reference_gear() {
  std::array<std::uint64_t, 256> gear{};
  for (int i = 0; i < 256; ++i) {
    const std::string text = "norvane gear " + std::to_string(i);
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
    std::uint64_t v = 0;
    // The first digest byte ends up most significant: a digest starting 01 02 gives a value
    // starting 0x0102. Reading it in the other order would change every cut.
    for (int k = 0; k < 8; ++k) v = v * 256 + d[k];
    gear[static_cast<std::size_t>(i)] = v;
  }
  return gear;
}

// Built once on first use, since each build costs 256 digests and reference_cut asks for the table
// on every call.
const std::array<std::uint64_t, 256>& ref_gear() {
  static const auto g = reference_gear();
  return g;
}

// Returns the length of the first chunk of b, which is n itself when no cut is found in up to 8
// MiB. The result is 0 only for n = 0, so a caller looping over non-empty data moves forward each
// time.
std::uint64_t reference_cut(const std::uint8_t* b, std::uint64_t n) {
  const auto& gear = ref_gear();
  if (n <= 524288) return n;
  // Hashing starts behind the first 524288 bytes, so the earliest tested cut gives a chunk of
  // 524289 bytes. Each doubling pushes older bytes up and out of the 64 bits, so a byte stops
  // counting after 64 steps.
  std::uint64_t h = 0;
  for (std::uint64_t i = 524289; i <= std::min<std::uint64_t>(n, 2097152); ++i) {
    h = 2 * h + gear[b[i - 1]];
    if (h < (std::uint64_t{1} << 41)) return i;
  }
  if (n <= 2097152) return n;
  // The hash carries on from the first loop; only the limit rises, from 2^41 to 2^45. That makes a
  // cut 16 times as likely per byte, 1 in 2^19 instead of 1 in 2^23 for evenly spread hashes.
  for (std::uint64_t i = 2097153; i <= std::min<std::uint64_t>(n, 8388608); ++i) {
    h = 2 * h + gear[b[i - 1]];
    if (h < (std::uint64_t{1} << 45)) return i;
  }
  return std::min<std::uint64_t>(n, 8388608);
}

std::string reference_hash(const std::uint8_t* b, std::size_t n) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(b, n, d, &len, EVP_sha256(), nullptr);
  return to_hex({d, 32});
}

std::vector<ChunkSpan> reference_chunks(const Bytes& data) {
  std::vector<ChunkSpan> spans;
  std::uint64_t at = 0;
  // Each round cuts the rest as if it were a new buffer, so the hash and the size limits start
  // over at every chunk. Empty data gives no spans.
  while (at < data.size()) {
    const std::uint64_t n = reference_cut(data.data() + at, data.size() - at);
    spans.push_back({at, reference_hash(data.data() + at, n), n});
    at += n;
  }
  return spans;
}

// ---- helpers --------------------------------------------------------------------------------

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  std::size_t i = 0;
  // Whole 8-byte words first, then single bytes for the remainder: n = 13 takes one word and five
  // bytes.
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

// A byte value that, repeated, never passes either test: the hash of a run of it is
// gear*(2^k - 1), which settles at -gear once k reaches 64.
std::uint8_t byte_that_never_cuts() {
  const auto& gear = ref_gear();
  for (int b = 0; b < 256; ++b) {
    std::uint64_t h = 0;
    bool ok = true;
    // 70 steps go past the point where the value settles, so passing them holds for a run of any
    // length. Staying at or above 2^45 also clears the lower limit of 2^41.
    for (int k = 0; k < 70 && ok; ++k) {
      h = 2 * h + gear[static_cast<std::size_t>(b)];
      ok = h >= (std::uint64_t{1} << 45);
    }
    if (ok) return static_cast<std::uint8_t>(b);
  }
  ADD_FAILURE() << "no byte value avoids every cut";
  return 0;
}

std::vector<ChunkSpan> spans_of(std::vector<Chunk> chunks) {
  std::vector<ChunkSpan> spans;
  for (const auto& c : chunks) spans.push_back({c.offset, c.hash, c.bytes.size()});
  return spans;
}

// Collects chunks until the reader gives an empty optional, its end, or an error. An error is
// recorded as a test failure and ends the loop, so the caller gets the chunks read before it.
std::vector<Chunk> read_all(ChunkReader& reader) {
  std::vector<Chunk> chunks;
  while (true) {
    auto next = reader.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) break;
    chunks.push_back(std::move(**next));
  }
  return chunks;
}

std::vector<ChunkSpan> memory_spans(const Bytes& data) {
  auto reader = ChunkReader::over_memory(data);
  return spans_of(read_all(reader));
}

// A fresh folder for one test, removed with everything in it when the object goes out of scope.
// Anything using its paths has to finish before then.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvane-chunking-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const Bytes& data) const {
    const fs::path p = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed out.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- tests ----------------------------------------------------------------------------------

TEST(Chunking, GearTableIsTheHashOfEachIndex) {
  EXPECT_EQ(gear_table(), ref_gear());
  // Entry 0 spelled out: the first 8 bytes of SHA-256 of the 14 characters "norvane gear 0".
  const Digest d = sha256(as_bytes("norvane gear 0"));
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = v << 8 | d[static_cast<std::size_t>(k)];
  EXPECT_EQ(gear_table()[0], v);
}

TEST(Chunking, CutPointMatchesReferenceOnSeededBuffers) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    // Lengths run from 806749 (seed 23) to 8818354 (seed 22), so seeds 21 and 22 also offer more
    // than the 8 MiB a chunk can hold.
    const std::size_t n = 524288 + static_cast<std::size_t>(seed * 377003 % 8388608);
    const Bytes data = random_bytes(n, seed);
    EXPECT_EQ(cut_point(data), reference_cut(data.data(), n)) << "seed " << seed;
  }
}

TEST(Chunking, BoundaryCases) {
  const std::uint8_t flat = byte_that_never_cuts();
  // The flat start keeps the hash from cutting before flat_len; the random bytes behind it can
  // then trigger a cut.
  const auto flat_then_random = [&](std::size_t flat_len, std::size_t total) {
    Bytes b = random_bytes(total, 99);
    std::fill_n(b.begin(), flat_len, flat);
    return b;
  };
  // Sizes are written by hand where the length alone fixes them. In the mixed case the cut depends
  // on the random bytes, so its list stays empty and only the reference decides.
  const struct {
    const char* what;
    Bytes data;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {"empty", {}, {}},
      {"one byte", Bytes{7}, {1}},
      {"exactly 512 KiB", random_bytes(524288, 1), {524288}},
      {"512 KiB + 1", random_bytes(524289, 2), {524289}},
      {"no cut up to 2 MiB", Bytes(2097152, flat), {2097152}},
      {"no hard cut, then the easy test", flat_then_random(2097152, 2097152 + 4000000), {}},
      {"exactly 8 MiB without a cut", Bytes(8388608, flat), {8388608}},
      {"8 MiB + 1 without a cut", Bytes(8388609, flat), {8388608, 1}},
      {"two forced cuts and a tail", Bytes(2 * 8388608 + 524289, flat), {8388608, 8388608, 524289}},
  };
  for (const auto& c : cases) {
    const auto expected = reference_chunks(c.data);
    // The second condition keeps the empty input checked: its empty size list is a real
    // expectation, not a missing one.
    if (!c.sizes.empty() || c.data.empty()) {
      ASSERT_EQ(expected.size(), c.sizes.size()) << c.what;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(expected[i].size, c.sizes[i]) << c.what;
    }
    EXPECT_EQ(memory_spans(c.data), expected) << c.what;
    EXPECT_EQ(cut_point(c.data), expected.empty() ? 0 : expected[0].size) << c.what;
  }
}

TEST(Chunking, ReadersAndChunkFileMatchReferenceOnSeededBuffers) {
  TempDir dir;
  int hard_cuts = 0;  // cuts that the hard test made, before 2 MiB
  int easy_cuts = 0;
  for (std::uint64_t seed = 100; seed < 108; ++seed) {
    // Gives lengths from 3 MiB to just under 40 MiB, enough for several chunks.
    const std::size_t n = (3u << 20) + static_cast<std::size_t>(seed * 2654435761u % (37u << 20));
    const Bytes data = random_bytes(n, seed);
    const auto expected = reference_chunks(data);
    // The last span is left out because it may end with the data rather than at a cut. A size of
    // exactly 2097152 still belongs to the hard test, whose loop includes that position.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) ++(expected[i].size <= 2097152 ? hard_cuts : easy_cuts);

    EXPECT_EQ(memory_spans(data), expected) << "memory, seed " << seed;

    const fs::path path = dir.file("f" + std::to_string(seed), data);
    auto reader = ChunkReader::over_file(::open(path.c_str(), O_RDONLY));
    const auto chunks = read_all(reader);
    EXPECT_EQ(spans_of(chunks), expected) << "file reader, seed " << seed;
    for (const auto& c : chunks) {
      // The spans compare only the offset, hash and length; this compares the bytes the chunk
      // carries with the source at its offset.
      ASSERT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), data.begin() + std::ptrdiff_t(c.offset)));
    }
    EXPECT_EQ(chunk_file(path), expected) << "chunk_file, seed " << seed;
  }
  // Without both kinds of cut in the seeded data, the comparisons above would pass while leaving
  // one limit untried.
  EXPECT_GT(hard_cuts, 0);
  EXPECT_GT(easy_cuts, 0);
}

TEST(Chunking, ChunkFileOfSmallFiles) {
  TempDir dir;
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{524287}, std::size_t{524288}, std::size_t{524289}}) {
    const Bytes data = random_bytes(n, n);
    EXPECT_EQ(chunk_file(dir.file("s" + std::to_string(n), data)), reference_chunks(data)) << n;
  }
}

// Writes the bytes into a pipe in uneven pieces from another thread.
class PipeFeeder {
 public:
  // The path is copied but data is captured by reference, so the buffer must outlive this object.
  // Opening a pipe for writing waits for a reader, so this has to happen on another thread than
  // the one that reads.
  PipeFeeder(const fs::path& fifo, const Bytes& data)
      : thread_([fifo, &data] {
          const int fd = ::open(fifo.c_str(), O_WRONLY);
          std::mt19937 rng(5);
          for (std::size_t at = 0; at < data.size();) {
            const std::size_t piece = std::min<std::size_t>(1 + rng() % 300000, data.size() - at);
            const ssize_t n = ::write(fd, data.data() + at, piece);
            if (n <= 0) break;
            // A write may take less than the piece offered, so the position advances by what was
            // really written.
            at += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }) {}
  ~PipeFeeder() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(Chunking, CutsDoNotDependOnHowReadsSplitTheBytes) {
  // A pipe gives short reads of every size.
  TempDir dir;
  const Bytes data = random_bytes(30u << 20, 7);
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<Chunk> chunks;
  {
    // The feeder comes first so that it is destroyed last; its destructor joins the thread before
    // the chunks are compared.
    PipeFeeder feeder(fifo, data);
    auto reader = ChunkReader::over_file(::open(fifo.c_str(), O_RDONLY));
    chunks = read_all(reader);
  }
  EXPECT_EQ(spans_of(chunks), reference_chunks(data));
}

TEST(Chunking, ChunkFileStreamsAFileThatGrowsAfterItsSizeWasTaken) {
  // A pipe has size 0 when chunk_file looks, then delivers 20 MiB: they must be streamed and
  // cut exactly as the same bytes in memory.
  TempDir dir;
  const fs::path fifo = dir.path() / "growing";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The same pipe serves both rounds, as the first writer has closed its end and been joined
  // before the second opens it.
  for (std::size_t n : {std::size_t{524289}, std::size_t{20u << 20}}) {
    const Bytes data = random_bytes(n, n + 3);
    std::expected<std::vector<ChunkSpan>, std::error_code> got;
    {
      PipeFeeder feeder(fifo, data);
      got = chunk_file(fifo);
    }
    EXPECT_EQ(got, memory_spans(data)) << n;
    EXPECT_EQ(got, reference_chunks(data)) << n;
  }
}

TEST(Chunking, ChunkFileReportsInputErrors) {
  TempDir dir;
  const auto missing = chunk_file(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  const auto folder = chunk_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(Chunking, FileReaderGivesReadErrorsAndStaysUsable) {
  TempDir dir;
  // A folder can be opened for reading, but read on it fails, which gives a repeatable error. The
  // second round shows that the first failure did not turn into an end of data.
  auto reader = ChunkReader::over_file(::open(dir.path().c_str(), O_RDONLY));  // reads fail
  for (int i = 0; i < 2; ++i) {
    const auto next = reader.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), std::errc::is_a_directory);
  }
}

TEST(Chunking, ReaderKeepsGivingTheEnd) {
  const Bytes data = random_bytes(1000, 1);
  auto reader = ChunkReader::over_memory(data);
  // All 1000 bytes come as a single chunk because they are below the minimum size.
  ASSERT_TRUE(reader.next().value().has_value());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(reader.next().value(), std::nullopt);
}

}  // namespace
}  // namespace norvane::protocol::content
