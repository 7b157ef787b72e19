// The file-state comparison: from the local files, the base versions, the server's files and locks,
// the changelist and the ignore rules, the state of every path that is not up to date.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ignore.h"
#include "local_db/changelist.h"
#include "local_db/local_db.h"
#include "movedetect.h"
#include "scan/scan.h"

namespace norvane::workspace {

using local_db::BaseMap;
using local_db::Changelist;
using local_db::ServerFiles;
using local_db::ServerLocks;
using movedetect::DetectedMove;
using scan::LocalFile;
using scan::LocalFiles;
using scan::PathSet;

struct Modified {
  bool operator==(const Modified&) const = default;
};
struct Outdated {
  std::int64_t head_revision = 0;
  bool with_changes = false;
  bool operator==(const Outdated&) const = default;
};
struct CheckedOutByMe {
  bool modified = false;
  bool operator==(const CheckedOutByMe&) const = default;
};
struct LockedByOther {
  std::string holder;
  std::string holder_display_name;
  bool operator==(const LockedByOther&) const = default;
};
struct LockedByMeElsewhere {
  std::string device_name;
  bool operator==(const LockedByMeElsewhere&) const = default;
};
struct MarkedForAdd {
  bool operator==(const MarkedForAdd&) const = default;
};
struct MarkedForDelete {
  bool operator==(const MarkedForDelete&) const = default;
};
struct NotAdded {
  bool operator==(const NotAdded&) const = default;
};
struct NamingIssue {
  std::string reason;
  bool operator==(const NamingIssue&) const = default;
};
struct BlockedBy {
  std::string holder;
  std::string holder_display_name;
  bool operator==(const BlockedBy&) const = default;
};
struct MovedHere {
  std::string from;
  bool detected = false;
  std::optional<BlockedBy> blocked_by;
  bool operator==(const MovedHere&) const = default;
};
struct MovedAway {
  std::string to;
  bool operator==(const MovedAway&) const = default;
};

// In the wire order: index 0 "modified" to 10 "movedAway".
using FileState = std::variant<Modified, Outdated, CheckedOutByMe, LockedByOther, LockedByMeElsewhere, MarkedForAdd,
                               MarkedForDelete, NotAdded, NamingIssue, MovedHere, MovedAway>;
using FileStates = std::map<std::string, FileState, std::less<>>;

// The wire tag of a state ("modified", "outdated", ...).
std::string_view wire_tag(const FileState& state);

struct CompareInputs {
  const ServerFiles& server_files;
  const LocalFiles& local_files;
  const ServerLocks& locks;
  const Changelist& changelist;
  const BaseMap& base;
  std::string_view handle;
  std::string_view device_id;
  const ignore::Rules& ignore_rules;
};

// A recorded move whose target and source are both missing on disk.
struct LostMove {
  std::string to;
  std::string from;
  std::optional<std::string> suggestion;  // the one untracked file holding the source's base content
  bool operator==(const LostMove&) const = default;
};

// The one shape of a comparison's outcome; the changelist bookkeeping reads the same lists:
// `vanished` (paths to mark deleted), `detected_moves` (moves to record), `lost_moves` (moves that
// follow their file or end) and `unmoved_targets` (move records to drop).
struct CompareResult {
  std::vector<std::string> vanished;
  std::vector<DetectedMove> detected_moves;
  std::vector<LostMove> lost_moves;
  std::vector<std::string> unmoved_targets;
  FileStates states;
  bool operator==(const CompareResult&) const = default;
};

struct NoState {};
struct Untracked {
  const LocalFile* file;
};
using PathVerdict = std::variant<FileState, NoState, Untracked>;

// Whether a lock holder is the user (ASCII letters folded, same length).
bool is_users(std::string_view holder, std::string_view handle);

PathVerdict path_state(std::string_view path, const CompareInputs& in);
std::optional<BlockedBy> move_blocked_by(const ServerLocks& locks, std::string_view source, std::string_view handle,
                                         std::string_view device_id);

CompareResult compare_states(const CompareInputs& in);
// Recompares only `paths`, starting from the previous result; none when it cannot decide.
std::optional<CompareResult> compare_states_for(const CompareInputs& in, const CompareResult& previous,
                                                const LocalFiles& previous_files, const PathSet& paths);

}  // namespace norvane::workspace
