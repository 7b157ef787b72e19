#include "chunk_store.h"

#include "chunking.h"
#include "digest.h"

#include <atomic>
#include <fstream>

namespace testserver {

namespace fs = std::filesystem;

ChunkStore::ChunkStore(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (!is_hash(name)) continue;
    sizes_[name] = e.file_size();
    total_ += e.file_size();
  }
}

fs::path ChunkStore::path_of(std::string_view hash) const {
  return dir_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

PutOutcome ChunkStore::put(std::string_view hash, std::string_view bytes) {
  if (!is_hash(hash) || bytes.empty() || bytes.size() > kChunkMax || chunk_hash(bytes) != hash)
    return PutOutcome::Refused;
  {
    std::shared_lock lock(mu_);
    if (sizes_.contains(hash)) return PutOutcome::Already;
  }
  static std::atomic<std::uint64_t> serial{0};
  fs::path target = path_of(hash);
  fs::create_directories(target.parent_path());
  fs::path tmp = target;
  tmp += ".tmp" + std::to_string(serial++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      fs::remove(tmp);
      return PutOutcome::Refused;
    }
  }
  std::unique_lock lock(mu_);
  if (sizes_.contains(hash)) {
    fs::remove(tmp);
    return PutOutcome::Already;
  }
  fs::rename(tmp, target);
  sizes_.emplace(std::string(hash), bytes.size());
  total_ += bytes.size();
  return PutOutcome::Stored;
}

bool ChunkStore::has(std::string_view hash) const {
  std::shared_lock lock(mu_);
  return sizes_.contains(hash);
}

std::optional<std::uint64_t> ChunkStore::size_of(std::string_view hash) const {
  std::shared_lock lock(mu_);
  auto it = sizes_.find(hash);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ChunkStore::get(std::string_view hash) const {
  auto size = size_of(hash);
  if (!size) return std::nullopt;
  std::ifstream in(path_of(hash), std::ios::binary);
  std::string bytes(*size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return std::nullopt;
  return bytes;
}

std::uint64_t ChunkStore::total_bytes() const {
  std::shared_lock lock(mu_);
  return total_;
}

void ChunkStore::put_pending(std::string_view hash, std::string bytes) {
  std::unique_lock lock(mu_);
  pending_.insert_or_assign(std::string(hash), std::move(bytes));
}

PutOutcome ChunkStore::confirm(std::string_view hash) {
  std::string bytes;
  {
    std::unique_lock lock(mu_);
    auto it = pending_.find(hash);
    if (it == pending_.end()) return sizes_.contains(hash) ? PutOutcome::Already : PutOutcome::Refused;
    bytes = std::move(it->second);
    pending_.erase(it);
  }
  PutOutcome outcome = put(hash, bytes);
  // Damaged bytes of an earlier attempt do not hide a chunk that arrived by another road.
  if (outcome == PutOutcome::Refused && has(hash)) return PutOutcome::Already;
  return outcome;
}

}  // namespace testserver
