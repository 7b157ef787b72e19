// Delete: removes named files and folders from the workspace and marks them to be deleted on the
// server by the next submit.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "local_db/changelist.h"
#include "local_db/local_db.h"
#include "ops/ops.h"
#include "scan/scan.h"

namespace norvane::ops::delete_ {

// What the named paths stand for, each list sorted and without repeats.
struct Targets {
  std::vector<std::string> files;           // to mark for delete
  std::vector<std::string> server_folders;  // folders the server has files in
  std::vector<std::string> local_folders;   // folders that exist only here
  std::vector<std::string> move_targets;    // new paths of recorded moves the delete undoes
  bool operator==(const Targets&) const = default;
};

using IgnoredFiles = std::map<std::string, scan::IgnoredFile, std::less<>>;

// Sorts the named paths by the first rule that applies to each; a message for a path that can't be
// deleted on the server. Files the ignore rules keep out of the project are on disk all the same.
std::expected<Targets, std::string> classify(const std::vector<std::string>& named, const local_db::ServerFiles& server,
                                             const scan::LocalFiles& local, const local_db::Changelist& changelist,
                                             const IgnoredFiles& ignored_files = {},
                                             const scan::PathSet& ignored_folders = {});

struct FileCounts {
  std::vector<std::string> files;    // marked for delete, sorted
  std::vector<std::string> folders;  // the server's folders, then those that were only here; each sorted
  bool operator==(const FileCounts&) const = default;
};

// Deletes the named files and folders from disk and marks them for delete by the next submit.
async::Task<OpResult<FileCounts>> delete_paths(WorkspaceState& ws, std::vector<std::string> paths);

}  // namespace norvane::ops::delete_
