// The pull: given versions of files brought from the server into local files beneath a folder.
#pragma once

#include "async.h"
#include "transfer/cancel.h"
#include "transfer/error.h"
#include "transfer/files.h"
#include "transfer/session.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvane::transfer {

struct PullFile {
  std::string path;        // the project path, shown in progress and messages
  std::string content_id;  // the wanted version
  std::string target;      // '/'-separated beneath the pull's root
  std::uint64_t size = 0;  // the version's size as the server lists it
  // What the caller saw at the target; a target found otherwise at the placement is left as it is
  // and the file fails. Unset: the placement replaces whatever is there.
  std::optional<SeenTarget> seen = std::nullopt;
};

struct PullOutcome {
  std::string path;
  std::expected<std::uint64_t, TransferError> outcome;  // the bytes taken from local data
  // The placed file's size and time, and its mode set as asked, when both went through at the placement.
  std::optional<platform::EntryInfo> placed;
};

// One outcome per file, in request order; never fails as a whole.
// `read_only`: each file is made read-only (true) or writable (false) as it is put in place.
async::Task<std::vector<PullOutcome>> pull(std::filesystem::path root, std::vector<PullFile> files,
                                           const ProjectSession& session, CancelToken cancel,
                                           std::optional<bool> read_only = std::nullopt);

}  // namespace norvane::transfer
