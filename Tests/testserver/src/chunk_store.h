// The server's chunk store on disk: chunk hash -> bytes, each chunk checked against its name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace testserver {

enum class PutOutcome { Stored, Already, Refused };

class ChunkStore {
 public:
  // Loads what an earlier run left in `dir`. With `direct`, chunks are written past the page cache
  // (where the file system allows it): faster to store, slower to read the first time.
  explicit ChunkStore(std::filesystem::path dir, bool direct = false);

  // Keeps the bytes when they hash to `hash` and hold 1 to 8388608 bytes.
  PutOutcome put(std::string_view hash, std::string_view bytes);
  bool has(std::string_view hash) const;
  std::optional<std::uint64_t> size_of(std::string_view hash) const;
  std::optional<std::string> get(std::string_view hash) const;
  std::uint64_t total_bytes() const;

  // Bytes that arrived through a signed storage URL; they join the store only when confirmed.
  // They are checked and written aside at once, so the confirmation only moves them in.
  void put_pending(std::string_view hash, std::string_view bytes);
  // Stored or Already when the pending (or stored) bytes are good, Refused when absent or damaged.
  PutOutcome confirm(std::string_view hash);

 private:
  struct Pending {
    std::filesystem::path file;  // empty when the bytes were damaged
    std::uint64_t size = 0;
  };

  std::filesystem::path path_of(std::string_view hash) const;
  // Writes the bytes to a new temporary file beside `target`; empty when that failed.
  std::filesystem::path write_aside(const std::filesystem::path& target, std::string_view bytes) const;
  // After every kFlushEvery bytes written, flushes the file just written, and with it (a disk flush takes
  // in all written before it) what came before: the chunks reach the disk while uploads go on, instead
  // of all at the next flush of the saved state.
  void flush_now_and_then(const std::filesystem::path& written, std::uint64_t size) const;
  // Moves a checked temporary file into the store.
  PutOutcome take_in(std::string_view hash, const std::filesystem::path& tmp, std::uint64_t size);

  std::filesystem::path dir_;
  bool direct_ = false;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> sizes_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::uint64_t total_ = 0;
  mutable std::atomic<std::uint64_t> unflushed_{0};
  mutable std::atomic<bool> flushing_{false};
};

}  // namespace testserver
