// Whole-file uploads (builds, server backups): the file is cut into numbered parts of the size the server
// chose; the parts the server lacks are sent through the server or straight to signed storage URLs, the
// file is checked unchanged and the upload completed, sending again whatever the server still lacks.
#pragma once

#include "async.h"
#include "http.h"
#include "json.h"
#include "records.h"
#include "transfer/error.h"
#include "transfer/transfer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvane::transfer {

// A file's SHA-256 (lower-case hex), size and last-write time, taken before a whole-file upload.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<FileTime> modified{};
};

// One whole-file upload from its start to its completion.
struct FileUpload {
  http::ServerClient server;
  std::string token{};
  std::filesystem::path file{};
  std::string upload_id{};
  std::string upload_path{};  // the start path, "/" and the id; every later request goes below it
  std::vector<std::uint32_t> received{};
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;  // never 0
  std::optional<FileTime> modified{};
  bool direct = false;
};

// Whole-file progress (done, total bytes), at most one report every 250 ms and always the one reaching
// the total. A total of 0 with bytes done means the total is not known.
using ByteCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;
class ByteProgress {
 public:
  ByteProgress(ByteCallback callback, std::uint64_t total) : callback_(std::move(callback)), total_(total) {}
  void report(std::uint64_t done);
  std::uint64_t total() const { return total_; }

 private:
  ByteCallback callback_;
  std::uint64_t total_;
  std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The largest part size taken from a server: four parts are held in memory at once.
inline constexpr std::uint64_t kMaxPartSize = 256ull << 20;

std::uint64_t part_count(const FileUpload& upload);
std::uint64_t part_length(const FileUpload& upload, std::uint64_t part);
// 60 s plus one second per whole 32768 bytes.
std::chrono::milliseconds part_timeout(std::uint64_t length);

// The parts in order, cut into batches of at most 1000 parts and 64 MiB (a longer part travels alone).
std::vector<std::vector<std::uint64_t>> cut_batches(const std::vector<std::uint64_t>& parts, std::uint64_t part_size,
                                                    std::uint64_t file_size);

// The part's bytes, read on a blocking worker (with the retry on files in use).
async::Task<std::expected<std::string, TransferError>> read_part(const FileUpload& upload, std::uint64_t part);

// Sends the parts through the server, at most 4 at once; the first failure ends the sending.
async::Task<std::expected<void, TransferError>> upload_parts(const FileUpload& upload, std::vector<std::uint64_t> parts,
                                                             std::atomic<std::uint64_t>& done, ByteProgress& progress);
// Has the parts signed, in batches, and sends them to storage, at most 4 at once; parts storage refuses
// with 403 are signed again (at most 20 rounds a batch).
async::Task<std::expected<void, TransferError>> upload_signed_parts(const FileUpload& upload,
                                                                    std::vector<std::uint64_t> parts,
                                                                    std::atomic<std::uint64_t>& done,
                                                                    ByteProgress& progress);

// How often the server may answer "upload-incomplete" before the upload fails with that answer, and the
// pause before completing again when such an answer named nothing to send.
struct CompletionLimits {
  int rounds = 16;
  std::chrono::milliseconds idle_pause{1000};
};

// Sends the missing parts and completes the upload; the completion answer comes back unchanged.
async::Task<std::expected<json::Value, TransferError>> complete_upload(const FileUpload& upload, ByteProgress& progress,
                                                                       CompletionLimits limits = {});

}  // namespace norvane::transfer
