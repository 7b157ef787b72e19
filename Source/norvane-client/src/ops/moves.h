// Move and rename: moves files and folders in the workspace and records the moves in the changelist,
// so that the next submit sends them as renames and the history follows the files.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/ops.h"

namespace norvane::ops::moves {

struct MovePair {
  std::string from;
  std::string to;
  bool operator==(const MovePair&) const = default;
};

struct MoveResult {
  std::string mode;  // "moved", "recorded" or "mixed"
  std::vector<MovePair> moves;
  bool operator==(const MoveResult&) const = default;
};

// What planning reads of a refresh and of the workspace.
struct View {
  const local_db::ServerFiles& server;
  const scan::LocalFiles& local;
  const local_db::Changelist& changelist;
  const workspace::PathPairs& alias;  // new path -> old path of moves made on disk
  const workspace::FileStates& states;
  std::function<bool(std::string_view)> is_folder;  // the path is a folder on disk
};

// The moves made on disk (new path -> old path): the refresh's, then the remembered ones whose new
// path nothing holds now.
workspace::PathPairs alias_map(const workspace::PathPairs& detected, const workspace::PathPairs& remembered,
                               const local_db::ServerFiles& server, const scan::LocalFiles& local,
                               const local_db::Changelist& changelist);
// Replaces each source that a move on disk took elsewhere by where it came from.
void apply_alias(std::vector<std::string>& sources, const workspace::PathPairs& alias);
// With one source: whether the target is taken as a new name whatever it is (nothing is at the source,
// nor inside the target under the source's name).
bool skips_folder_test(std::string_view source, std::string_view target, const View& view);

// Where each source goes; a message when the command can't be carried out.
std::expected<std::vector<MovePair>, std::string> plan_moves(const std::vector<std::string>& sources,
                                                             std::string target, bool skip_folder_test,
                                                             const View& view);
// Folder sources become one move per file beneath them.
std::expected<std::vector<MovePair>, std::string> expand_folders(const std::vector<MovePair>& planned, bool recorded,
                                                                 const View& view);
// The first move that must not be made, as its message.
std::expected<void, std::string> check_moves(const std::vector<MovePair>& moves, bool recorded, const View& view);
// Enters the moves into the changelist: tracked files as moves, files marked for add by their new path.
void record_moves(const std::vector<MovePair>& moves, const View& view, local_db::Changelist& changelist);

// Moves `sources` to `target` (or into it, when it is a folder); with `recorded` the files are at their
// new place already and only the record is made.
async::Task<OpResult<MoveResult>> move_paths(WorkspaceState& ws, std::vector<std::string> sources, std::string target,
                                             bool recorded);
// Turns the move recorded at `path` back into a delete of its source and an add of `path`.
async::Task<OpResult<MovePair>> split(WorkspaceState& ws, std::string path);

}  // namespace norvane::ops::moves
