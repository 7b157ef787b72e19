/*
 * Drives FileUploads against a scratch folder through an upload's whole life: declared with a size
 * and digest, filled part by part in any order, then assembled into one file. The tests cover
 * resuming, part sizes for huge files, wrong or missing parts, digest mismatches and failed
 * writes. Apart from the huge sizes, they use a ten-byte file in parts of four, so the last part
 * has two bytes.
 */
#include "file_uploads.h"

#include "digest.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace testserver {
namespace {

const std::string kFile = "0123456789";  // parts of 4: "0123", "4567", "89"

// Size and digest are taken from the content, so a test can change a single field afterwards to
// declare something that does not match.
UploadSpec build_of(const std::string& content) {
  return {UploadKind::Build, "@anna", "Game", "linux", content.size(), chunk_hash(content)};
}

TEST(ServerFileUploads, ResumesAnOpenUploadOfTheSameFile) {
  ScratchDir dir;
  FileUploads ups(dir.path() / "uploads");
  auto [first, existed] = ups.start(build_of(kFile), "00000000000000a1", 4, false, "t1");
  EXPECT_FALSE(existed);
  EXPECT_EQ(ups.part_count(first), 3u);
  EXPECT_EQ(ups.put_part(first.id, 1, "4567", "t2"), PartOutcome::Stored);

  // The second start offers a new id, but the open upload of the same file wins: it keeps its
  // first id and the part already received. A different platform alone is enough to make it
  // another upload.
  auto [again, resumed] = ups.start(build_of(kFile), "00000000000000a2", 4, false, "t3");
  EXPECT_TRUE(resumed);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.received, (std::set<std::uint32_t>{1}));

  UploadSpec other_platform = build_of(kFile);
  other_platform.platform = "windows";
  EXPECT_FALSE(ups.start(other_platform, "00000000000000a3", 4, false, "t").second);
}

// Part numbers travel as 32-bit numbers: a file too large for that many parts of the configured size
// gets parts large enough, so its last part still has a number of its own.
TEST(ServerFileUploads, PartsOfAHugeFileKeepNumbersOfTheirOwn) {
  ScratchDir dir;
  FileUploads ups(dir.path() / "uploads");
  const std::uint64_t most_parts = std::uint64_t{1} << 32;
  struct Case {
    std::uint64_t size, configured, part_size, parts;
  };
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // A size of 2^32 + 1 in one-byte parts would need one part too many, so parts become two bytes
  // and number 2^31 + 1. For the largest 64-bit size, parts of 2^32 bytes give exactly 2^32 parts;
  // rounding up by first adding to the size would overflow there.
  for (const Case& c :
       {Case{10, 4, 4, 3}, Case{most_parts, 1, 1, most_parts}, Case{most_parts + 1, 1, 2, most_parts / 2 + 1},
        Case{most_parts * 3 + 1, 2, 4, most_parts / 4 * 3 + 1}, Case{most, 8u << 20, most_parts, most_parts}}) {
    SCOPED_TRACE(c.size);
    UploadSpec declared = build_of(kFile);
    declared.size = c.size;
    Upload u = ups.start(declared, "00000000000000c1", c.configured, false, "t").first;
    EXPECT_EQ(u.part_size, c.part_size);
    EXPECT_EQ(ups.part_count(u), c.parts);
    // The next case uses the same id again, so this upload has to go first.
    ups.discard(u.id);
  }
  // The last part of a file one byte past 2^32 one-byte parts is recorded as itself, not as part 0.
  UploadSpec declared = build_of(kFile);
  declared.size = most_parts + 1;
  Upload u = ups.start(declared, "00000000000000c2", 1, false, "t").first;
  // Parts are two bytes here, so the last is number 2^31 and holds the one byte left over. The
  // byte count must come out as 1, not as a full part of 2.
  const std::uint64_t last = ups.part_count(u) - 1;
  EXPECT_EQ(ups.put_part(u.id, last, "x", "t"), PartOutcome::Stored);
  EXPECT_EQ(ups.find(u.id)->received, (std::set<std::uint32_t>{std::uint32_t{1} << 31}));
  EXPECT_EQ(ups.received_bytes(*ups.find(u.id)), 1u);
}

TEST(ServerFileUploads, TakesOnlyWholePartsAndNamesTheMissingOnes) {
  ScratchDir dir;
  FileUploads ups(dir.path() / "uploads");
  std::string id = ups.start(build_of(kFile), "00000000000000b1", 4, false, "t").first.id;
  // The cases run in order on one upload. Part 2 is whole with two bytes, and the overlong "890"
  // sent after it must not disturb what is stored: the total stays 4 + 2 = 6.
  struct Case {
    std::uint64_t part;
    std::string bytes;
    PartOutcome outcome;
  } cases[] = {
      {0, "0123", PartOutcome::Stored},     {2, "89", PartOutcome::Stored},   {2, "890", PartOutcome::WrongLength},
      {1, "456", PartOutcome::WrongLength}, {3, "", PartOutcome::NoSuchPart},
  };
  for (const auto& c : cases) EXPECT_EQ(ups.put_part(id, c.part, c.bytes, "t"), c.outcome) << c.part << c.bytes;
  EXPECT_EQ(ups.put_part("ffffffffffffffff", 0, "0123", "t"), PartOutcome::UnknownUpload);
  EXPECT_EQ(ups.missing(id), std::vector<std::uint32_t>{1});
  EXPECT_EQ(ups.received_bytes(*ups.find(id)), 6u);
  // Assembling too early gives nothing and leaves the upload open, so the missing part can still
  // be added below. A successful assembly, in contrast, removes the upload.
  EXPECT_FALSE(ups.assemble(id, dir.path() / "out").has_value());

  ups.put_part(id, 1, "4567", "t");
  auto done = ups.assemble(id, dir.path() / "files" / "build");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->sound);
  std::ifstream in(done->file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kFile);
  EXPECT_FALSE(ups.find(id).has_value());
}

// A digest mismatch still gives a result, with sound set to false, so a caller has to look at
// sound and not just at whether there is a value.
TEST(ServerFileUploads, AssemblyChecksTheAnnouncedDigest) {
  ScratchDir dir;
  FileUploads ups(dir.path() / "uploads");
  UploadSpec lying = build_of(kFile);
  lying.sha256 = chunk_hash("something else");
  std::string id = ups.start(lying, "00000000000000c1", 4, false, "t").first.id;
  for (std::uint64_t i = 0; i < 3; ++i) ups.put_part(id, i, kFile.substr(i * 4, 4), "t");
  auto done = ups.assemble(id, dir.path() / "files" / "x");
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->sound);

  // An empty file has no parts, so nothing is missing and it can be assembled at once.
  UploadSpec empty = build_of("");
  std::string eid = ups.start(empty, "00000000000000c2", 4, false, "t").first.id;
  EXPECT_TRUE(ups.missing(eid).empty());
  EXPECT_TRUE(ups.assemble(eid, dir.path() / "files" / "empty")->sound);
}

// A part whose bytes could not be written (here a folder stands where they go) is not received,
// and the upload can still take it.
TEST(ServerFileUploads, APartThatCannotBeWrittenIsNotReceived) {
  ScratchDir dir;
  FileUploads ups(dir.path() / "uploads");
  std::string id = ups.start(build_of(kFile), "00000000000000d1", 4, false, "t").first.id;
  // A part's bytes first go to a .tmp file named after its number in the upload's own folder. A
  // folder with something in it at that path makes the write fail.
  const auto blocked = dir.path() / "uploads" / id / "0.tmp";
  std::filesystem::create_directories(blocked / "in-the-way");
  EXPECT_EQ(ups.put_part(id, 0, "0123", "t"), PartOutcome::Unwritten);
  EXPECT_EQ(ups.missing(id), (std::vector<std::uint32_t>{0, 1, 2}));
  std::filesystem::remove_all(blocked);
  EXPECT_EQ(ups.put_part(id, 0, "0123", "t"), PartOutcome::Stored);
  EXPECT_EQ(ups.missing(id), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace testserver
