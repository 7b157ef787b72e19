// The push: the contents of a submit's files brought onto the server. Files are cut again, the server is
// asked which chunks it lacks, those are sent (straight to storage through signed URLs, or to the server
// in packs, as the server chooses), and every content is registered. Chunk bytes are read again from the
// files when they are sent, never kept from the cutting.
#pragma once

#include "async.h"
#include "content.h"
#include "transfer/cancel.h"
#include "transfer/error.h"
#include "transfer/session.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norvane::transfer {

struct PushEntry {
  std::filesystem::path path;                   // read when cutting and when sending
  std::string id;                               // the content id the file must have
  std::function<void(std::uint64_t)> progress;  // the file's done bytes; may be empty
  CancelToken token;
  std::uint64_t size = 0;  // the size the file must have
};

struct PushedFile {
  std::uint64_t sent = 0;  // chunks stored on this file's account
  bool none_sent = true;
};

using PushOutcome = std::expected<PushedFile, TransferError>;

// One outcome per entry, in order; never fails as a whole. `base` is the chunk and pack time-out base.
async::Task<std::vector<PushOutcome>> push(std::vector<PushEntry> entries, std::chrono::milliseconds base,
                                           const ProjectSession& session);

// A path as text, with every byte that is not part of valid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Packs of at most 1000 chunks and 32 MiB of chunk bytes, in order (a pack's first chunk always fits).
std::vector<std::vector<std::string>> form_packs(const std::vector<std::string>& hashes,
                                                 const std::function<std::uint64_t(const std::string&)>& size_of);

}  // namespace norvane::transfer
