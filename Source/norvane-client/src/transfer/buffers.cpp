#include "transfer/buffers.h"

#include <mutex>
#include <vector>

namespace norvane::transfer {

namespace {

struct Kept {
  std::mutex m;
  std::vector<Bytes> buffers;
  std::size_t users = 0;
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: pool threads may give buffers back at exit
  return *k;
}

}  // namespace

Bytes take_chunk_buffer() {
  Kept& k = kept();
  std::lock_guard lock(k.m);
  if (k.buffers.empty()) return {};
  Bytes b = std::move(k.buffers.back());
  k.buffers.pop_back();
  return b;
}

void give_back_chunk_buffer(Bytes bytes) {
  if (bytes.capacity() == 0) return;
  bytes.clear();
  Kept& k = kept();
  std::lock_guard lock(k.m);
  if (k.users == 0 || k.buffers.size() >= kKeptBuffers) return;  // freed as it goes
  k.buffers.push_back(std::move(bytes));
}

ChunkBufferUse::ChunkBufferUse() {
  Kept& k = kept();
  std::lock_guard lock(k.m);
  ++k.users;
}

ChunkBufferUse::~ChunkBufferUse() {
  std::vector<Bytes> freed;
  Kept& k = kept();
  {
    std::lock_guard lock(k.m);
    if (--k.users == 0) freed.swap(k.buffers);
  }
}

}  // namespace norvane::transfer
