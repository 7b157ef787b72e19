// Install and removal plans for a plug-in folder of a game project, and carrying them out: the
// version-control steps go through the background service as ordinary command lines, the files are
// written, deleted and tidied here, never through a link and never outside the plug-in folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ignore.h"
#include "json.h"

namespace norvane::desktop::engine {

// The one way the installer reaches the background service: one request `Op` (a JSON object without
// "id") in, the service's whole reply object out, whatever its "ok"; an error text when the service
// cannot be reached or the connection ends first. Blocking: called from a worker thread.
class ServiceRequester {
 public:
  virtual ~ServiceRequester() = default;
  virtual std::expected<json::Value, std::string> request(json::Value op) = 0;
};

// A file's state as the plan reads it from the service's tree.
struct FileState {
  enum class Kind {
    Modified,
    Outdated,
    CheckedOutByMe,
    LockedByOther,
    LockedByMeElsewhere,
    MarkedForAdd,
    MarkedForDelete,
    NotAdded,
    NamingIssue,
    MovedHere,
    MovedAway
  };
  Kind kind = Kind::NamingIssue;
  std::uint64_t head_revision = 0;
  bool with_changes = false;
  bool modified = false;
  std::string holder;
  std::optional<std::string> holder_display_name;
  std::string device_name;
  std::string from, to, reason;
  bool detected = false;
  bool operator==(const FileState&) const = default;
};
std::string_view state_name(FileState::Kind kind);

struct PlanFileEntry {
  std::string path;  // workspace path
  std::optional<FileState> state;
  bool tracked = false;
  bool ignored = false;
  bool operator==(const PlanFileEntry&) const = default;
};

struct InstallPlan {
  std::vector<std::string> checkout;
  std::vector<std::string> delete_;
  std::vector<std::string> revert;
  std::vector<std::string> add;
  std::vector<std::string> write;  // payload paths
  std::vector<std::string> remove_local;
  std::vector<std::string> blockers;
  bool ignored_only = false;
  bool operator==(const InstallPlan&) const = default;
};

struct PlanSummary {
  std::uint64_t checkout = 0, add = 0, delete_ = 0, revert = 0, write = 0, remove_local = 0;
  std::vector<std::string> blockers;
  bool ignored_only = false;
  static constexpr std::string_view json_name = "PlanSummary";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("checkout", &PlanSummary::checkout), json::required("add", &PlanSummary::add),
        json::required("delete", &PlanSummary::delete_),    json::required("revert", &PlanSummary::revert),
        json::required("write", &PlanSummary::write),       json::required("removeLocal", &PlanSummary::remove_local),
        json::required("blockers", &PlanSummary::blockers), json::required("ignoredOnly", &PlanSummary::ignored_only)};
  }
};
PlanSummary summarize(const InstallPlan& plan);

struct ApplyAnswer {
  bool ok = false;
  std::string message;
  static constexpr std::string_view json_name = "ApplyAnswer";
  static constexpr auto json_fields() {
    return std::tuple{json::required("ok", &ApplyAnswer::ok), json::required("message", &ApplyAnswer::message)};
  }
};

// Whether every '/'-separated segment is a plain name (not empty, ".", ".."); an empty text has none.
bool plain_relative_path(std::string_view relative);

// The target folder's path below the workspace root, '/'-separated; the target need not exist yet.
std::expected<std::string, std::string> workspace_relative(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& target);

namespace apply {

using IgnoreTest = std::function<bool(std::string_view path)>;

std::optional<FileState> read_file_state(std::string_view name, const json::Value* detail);
std::optional<PlanFileEntry> read_file_entry(std::string_view prefix, const ignore::Rules& rules,
                                             const json::Value& element);
InstallPlan classify(std::string_view relative_target, const std::vector<PlanFileEntry>& entries,
                     const std::set<std::string>& payload, const IgnoreTest& ignored);
// The command's Envelope data when it succeeded, else its error text.
std::expected<json::Value, std::string> run_command(ServiceRequester& requester, const std::string& workspace,
                                                    const std::vector<std::string>& argv);
std::expected<void, std::string> run_on_paths(ServiceRequester& requester, const std::string& workspace,
                                              std::string_view command, const std::vector<std::string>& paths);
// With no package folder the plan is a removal plan.
std::expected<InstallPlan, std::string> build_plan(ServiceRequester& requester, const std::filesystem::path& workspace,
                                                   const std::string& relative_target,
                                                   const std::optional<std::filesystem::path>& package);
std::expected<void, std::string> apply_plan(ServiceRequester& requester, const std::filesystem::path& workspace,
                                            const std::string& relative_target, const InstallPlan& plan,
                                            const std::optional<std::filesystem::path>& package);

}  // namespace apply

// File work beneath the workspace root, following no link: the payload paths written into the target
// folder (each beside its destination first, then renamed over it); workspace paths deleted; empty
// folders of the target removed.
std::expected<void, std::string> copy_files(const std::filesystem::path& package,
                                            const std::filesystem::path& workspace, const std::string& relative_target,
                                            const std::vector<std::string>& paths);
std::expected<void, std::string> remove_files(const std::filesystem::path& workspace,
                                              const std::vector<std::string>& paths);
void prune_empty_folders(const std::filesystem::path& workspace, const std::string& relative_target);

// Tests only: called with a payload file's temporary name once its copy is written, before it is
// renamed over the destination. An empty function removes the hook.
void set_before_rename_for_testing(std::function<void(const std::string& temporary)> hook);

}  // namespace norvane::desktop::engine
