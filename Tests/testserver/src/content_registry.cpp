/*
 * Registers chunk lists in two passes: the first checks every reference against the store, the
 * second computes the ids and saves, so a refused request leaves nothing behind. put also notes
 * new ids until take_added collects them.
 */
#include "content_registry.h"

#include "chunk_store.h"
#include "digest.h"

#include <set>
#include <utility>

namespace testserver {

std::variant<std::vector<ContentEntry>, MissingChunks, BadChunkRef> ContentRegistry::register_contents(
    const std::vector<std::vector<ChunkRef>>& contents, const ChunkStore& store) {
  MissingChunks missing;
  std::set<std::string> seen;
  for (const auto& chunks : contents) {
    for (const ChunkRef& c : chunks) {
      // Returns at once, so a bad reference wins over missing chunks found before it.
      if (!is_hash(c.hash) || c.size == 0 || c.size > kChunkMax) return BadChunkRef{c.hash};
      auto stored = store.size_of(c.hash);
      if (!stored) {
        if (seen.insert(c.hash).second) missing.hashes.push_back(c.hash);
      } else if (*stored != c.size) {
        return BadChunkRef{c.hash};
      }
    }
  }
  if (!missing.hashes.empty()) return missing;
  std::vector<ContentEntry> out;
  out.reserve(contents.size());
  for (const auto& chunks : contents) {
    Manifest m{0, chunks};
    for (const ChunkRef& c : chunks) m.size += c.size;
    std::string id = content_id(chunks);
    out.push_back({id, m.size});
    put(std::move(id), std::move(m));
  }
  return out;
}

void ContentRegistry::put(std::string id, Manifest m) {
  auto [it, added] = contents_.insert_or_assign(std::move(id), std::move(m));
  // Registering a known id again does not list it a second time.
  if (added) added_.push_back(it->first);
}

std::vector<std::string> ContentRegistry::take_added() {
  return std::exchange(added_, {});
}

const Manifest* ContentRegistry::find(const std::string& id) const {
  auto it = contents_.find(id);
  // Map nodes do not move, so the pointer survives later registrations.
  return it == contents_.end() ? nullptr : &it->second;
}

}  // namespace testserver
