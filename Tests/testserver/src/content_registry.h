// Contents of one project: content id -> chunk list and size.
#pragma once

#include "chunking.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace testserver {

class ChunkStore;

struct Manifest {
  std::uint64_t size = 0;
  std::vector<ChunkRef> chunks;
};

struct ContentEntry {
  std::string id;
  std::uint64_t size = 0;
};

// Registration refused: chunks not in the store (first-seen order, no repeats) ...
struct MissingChunks {
  std::vector<std::string> hashes;
};
// ... or a chunk reference that can never be right (bad hash, size 0 or above the largest chunk,
// a size other than the stored chunk's).
struct BadChunkRef {
  std::string hash;
};

class ContentRegistry {
 public:
  std::variant<std::vector<ContentEntry>, MissingChunks, BadChunkRef> register_contents(
      const std::vector<std::vector<ChunkRef>>& contents, const ChunkStore& store);
  const Manifest* find(const std::string& id) const;
  const std::map<std::string, Manifest>& all() const { return contents_; }
  void put(std::string id, Manifest m);
  // The ids registered since the last call, in order (the saved state takes them in pieces).
  std::vector<std::string> take_added();

 private:
  std::map<std::string, Manifest> contents_;
  std::vector<std::string> added_;
};

}  // namespace testserver
