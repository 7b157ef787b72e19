/*
 * Checks the server's chunk storage and the registry of contents built on it, using a scratch
 * directory for each store. Bytes enter either through put, which checks them against their name
 * at once, or through put_pending, which takes them unchecked until confirm judges them. A content
 * can be registered once its chunks are in the store, so the registry is handed the store with
 * each call. Several tests open a second store on the same directory to see what a later run would
 * find.
 */
#include "chunk_store.h"

#include "chunking.h"
#include "content_registry.h"
#include "digest.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

TEST(ServerChunkStore, KeepsOnlyChunksThatHashToTheirName) {
  ScratchDir dir;
  ChunkStore store(dir.path());
  std::string good = "chunk bytes";
  // The rows run in order on one store: the second gets Already because the first stored the
  // chunk. The empty chunk is refused although its name is the true hash of no bytes.
  struct Case {
    std::string name, hash, bytes;
    PutOutcome outcome;
  } cases[] = {
      {"good chunk", chunk_hash(good), good, PutOutcome::Stored},
      {"same chunk again", chunk_hash(good), good, PutOutcome::Already},
      {"damaged bytes", chunk_hash("other"), "0ther", PutOutcome::Refused},
      {"empty chunk", chunk_hash(""), "", PutOutcome::Refused},
      {"upper-case name", "A" + chunk_hash("x").substr(1), "x", PutOutcome::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(store.put(c.hash, c.bytes), c.outcome) << c.name;
  EXPECT_EQ(store.get(chunk_hash(good)), good);
  EXPECT_FALSE(store.has(chunk_hash("other")));
  // The chunk put twice counts once: 11 bytes, not 22.
  EXPECT_EQ(store.total_bytes(), good.size());
  // A later run finds what this one stored.
  ChunkStore reopened(dir.path());
  EXPECT_EQ(reopened.size_of(chunk_hash(good)), good.size());
}

// Written past the page cache, a chunk's whole blocks go direct and the rest through the page cache: every size reads
// back exactly, by both roads, and a later run finds the true sizes.
TEST(ServerChunkStore, StoresExactBytesWhetherWrittenCachedOrDirect) {
  // With blocks of 4096 bytes this is two whole blocks (8192) and a rest of 1809, so a direct
  // write has to use both roads.
  std::string odd(10001, '\0');
  // Neighbouring bytes differ, so a shift by a few bytes shows, which a run of one letter would
  // hide.
  for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<char>(i * 7 + 3);
  std::string largest(kChunkMax, 'z');
  // A distinct last byte reveals a tail that was cut off or overwritten.
  largest[kChunkMax - 1] = 'y';
  const std::string chunks[] = {"x", std::string(4096, 'a'), odd, largest};
  for (bool direct : {false, true}) {
    // A fresh directory for each mode; otherwise the second round would get Already instead of
    // Stored.
    ScratchDir dir;
    {
      // The inner scope ends this store before the directory is opened again below.
      ChunkStore store(dir.path(), direct);
      for (const auto& c : chunks) {
        EXPECT_EQ(store.put(chunk_hash(c), c), PutOutcome::Stored) << direct << " " << c.size();
        EXPECT_EQ(store.get(chunk_hash(c)), c) << direct << " " << c.size();
      }
      // The suffix gives these bytes a hash of their own; plain odd is already stored, and confirm
      // would answer Already.
      const std::string uploaded = odd + "uploaded";
      store.put_pending(chunk_hash(uploaded), uploaded);
      EXPECT_EQ(store.confirm(chunk_hash(uploaded)), PutOutcome::Stored) << direct;
      EXPECT_EQ(store.get(chunk_hash(uploaded)), uploaded) << direct;
    }
    ChunkStore reopened(dir.path(), direct);
    for (const auto& c : chunks) EXPECT_EQ(reopened.size_of(chunk_hash(c)), c.size()) << direct << " " << c.size();
  }
}

TEST(ServerChunkStore, ConfirmsStorageUploadsOnlyWhenTheirBytesAreSound) {
  ScratchDir dir;
  ChunkStore store(dir.path());
  store.put_pending(chunk_hash("fine"), "fine");
  // put_pending takes the damaged bytes without complaint; the mismatch comes out at confirm.
  store.put_pending(chunk_hash("sent"), "s3nt");
  EXPECT_EQ(store.confirm(chunk_hash("fine")), PutOutcome::Stored);
  EXPECT_EQ(store.confirm(chunk_hash("fine")), PutOutcome::Already);
  EXPECT_EQ(store.confirm(chunk_hash("sent")), PutOutcome::Refused);
  // Nothing pending and nothing stored under the name is a refusal as well.
  EXPECT_EQ(store.confirm(chunk_hash("never sent")), PutOutcome::Refused);
  EXPECT_FALSE(store.has(chunk_hash("sent")));
  // A damaged upload left pending while the chunk came in a pack: the store holds it.
  store.put_pending(chunk_hash("packed"), "p4cked");
  store.put(chunk_hash("packed"), "packed");
  EXPECT_EQ(store.confirm(chunk_hash("packed")), PutOutcome::Already);
}

TEST(ServerContents, RegistersOnlyContentsWhoseChunksAreStored) {
  ScratchDir dir;
  ChunkStore store(dir.path());
  ContentRegistry reg;
  ChunkRef a{chunk_hash("aa"), 2}, b{chunk_hash("bbb"), 3};
  store.put(a.hash, "aa");

  // One missing chunk refuses the call. The chunk b is used by both contents but named once, and
  // a, which is stored, isn't named.
  auto refused = reg.register_contents({{a, b}, {b}}, store);
  ASSERT_TRUE(std::holds_alternative<MissingChunks>(refused));
  EXPECT_EQ(std::get<MissingChunks>(refused).hashes, std::vector<std::string>{b.hash});

  store.put(b.hash, "bbb");
  // An empty list of chunks is a valid content of size 0. Entries come back in the order asked.
  auto done = reg.register_contents({{a, b}, {}}, store);
  ASSERT_TRUE(std::holds_alternative<std::vector<ContentEntry>>(done));
  const auto& entries = std::get<std::vector<ContentEntry>>(done);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, content_id({a, b}));
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[1].id, content_id({}));
  EXPECT_EQ(entries[1].size, 0u);
  ASSERT_NE(reg.find(entries[0].id), nullptr);
  EXPECT_EQ(reg.find(entries[0].id)->chunks, (std::vector<ChunkRef>{a, b}));

  // The hash of a is stored, but with 2 bytes, so sizes 3 and 0 contradict it; "zz" is no hash.
  // These are bad references, which is a different answer from missing chunks.
  for (ChunkRef bad : {ChunkRef{a.hash, 3}, ChunkRef{a.hash, 0}, ChunkRef{"zz", 1}})
    EXPECT_TRUE(std::holds_alternative<BadChunkRef>(reg.register_contents({{bad}}, store))) << bad.hash;
}

}  // namespace
}  // namespace testserver
