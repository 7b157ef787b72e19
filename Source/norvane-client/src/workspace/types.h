// What a workspace refresh works with and publishes: the state under the workspace lock, the ignore
// rules in force, the published snapshot, the refresh's failure, and the server side it reads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async.h"
#include "http.h"
#include "ignore.h"
#include "local_db/local_db.h"
#include "scan/scan.h"
#include "session.h"
#include "store/store.h"
#include "transfer/transfer.h"
#include "workspace/compare.h"

namespace norvane::workspace {

using PathPairs = std::map<std::string, std::string, std::less<>>;

// Base and changelist, guarded by the workspace state lock.
struct LocalState {
  std::shared_ptr<const BaseMap> base = std::make_shared<const BaseMap>();
  Changelist changelist;
  // Base or changelist changed by a refresh whose save failed: the state database holds an older
  // state until a save goes through, so the next refresh saves even when it changes nothing.
  bool unsaved = false;

  friend bool operator==(const LocalState& a, const LocalState& b) {
    return a.changelist == b.changelist && (a.base == b.base || *a.base == *b.base);
  }
};

// The rules in force and the content id of the ignore.txt they came from.
struct IgnoreSlot {
  std::optional<std::string> content_id;
  std::shared_ptr<const ignore::Rules> rules = std::make_shared<const ignore::Rules>();
};

// The published result of one refresh; never changed once built.
struct StatesSnapshot {
  std::shared_ptr<const scan::ScanResult> scan;
  CompareResult comparison;
  std::shared_ptr<const ServerFiles> server_files;
  LocalState local;
  std::shared_ptr<const ignore::Rules> ignore_rules;
  ServerLocks locks;
  PathPairs move_pairs;
  // The file watcher's count when the whole-folder scan behind this snapshot began; none when the
  // folder wasn't watched or only some paths were scanned.
  std::optional<std::uint64_t> watch_mark;
};

struct WorkspaceError {
  struct Message {
    std::string text;
  };
  std::variant<session::SessionError, http::ClientError, store::StoreError, transfer::Error, Message> v;

  std::string text() const;
};

// The server side of one refresh, as the server-state cache keeps it: the view's `loaded` flag, its
// shared file list and a copy of its locks, read under the view's reading lock.
struct ServerViewCopy {
  bool loaded = false;
  std::shared_ptr<const ServerFiles> server_files = std::make_shared<const ServerFiles>();
  ServerLocks locks;
};

// What the refresh needs of the server-state cache and the transfers.
class ServerSide {
 public:
  virtual ~ServerSide() = default;
  virtual async::Task<ServerViewCopy> read_view() = 0;
  // The feed cursor of the view (the newest server change applied), read without waiting; none while
  // the view is being written.
  virtual std::optional<std::int64_t> try_feed_cursor() { return std::int64_t{0}; }
  // Makes the view current from the server (the first load); Session or Server errors.
  virtual async::Task<std::expected<void, WorkspaceError>> server_tree() = 0;
  // A signed-in fetch of one content, at most `limit` bytes; Session, Server or Transfer errors.
  virtual async::Task<std::expected<std::vector<std::uint8_t>, WorkspaceError>> fetch_content(std::string content_id,
                                                                                              std::uint64_t limit) = 0;
};

}  // namespace norvane::workspace
