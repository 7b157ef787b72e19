// The workspace registry (workspaces.json): which folders are linked to which project and account,
// the account signed in last and the active project.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "json.h"
#include "store/store.h"

namespace norvane::store {

struct Current {
  std::string origin;
  std::string handle;
  static constexpr std::string_view json_name = "Current";
  static constexpr auto json_fields() {
    return std::tuple{json::required("origin", &Current::origin), json::required("handle", &Current::handle)};
  }
  bool operator==(const Current&) const = default;
};

struct Active {
  std::string origin;
  std::string projectId;
  static constexpr std::string_view json_name = "Active";
  static constexpr auto json_fields() {
    return std::tuple{json::required("origin", &Active::origin), json::required("projectId", &Active::projectId)};
  }
  bool operator==(const Active&) const = default;
};

struct WorkspaceEntry {
  std::string id;
  std::string root;
  std::string origin;
  std::string projectId;
  std::string projectName;
  std::string handle;
  static constexpr std::string_view json_name = "WorkspaceEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &WorkspaceEntry::id),
                      json::required("root", &WorkspaceEntry::root),
                      json::required("origin", &WorkspaceEntry::origin),
                      json::required("projectId", &WorkspaceEntry::projectId),
                      json::required("projectName", &WorkspaceEntry::projectName),
                      json::required("handle", &WorkspaceEntry::handle)};
  }
  bool operator==(const WorkspaceEntry&) const = default;
};

struct RegistryFile {
  std::uint64_t formatVersion = 0;
  std::optional<Current> current;
  std::optional<Active> active;
  std::vector<WorkspaceEntry> workspaces;
  static constexpr std::string_view json_name = "RegistryFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("formatVersion", &RegistryFile::formatVersion),
                      json::optional("current", &RegistryFile::current),
                      json::optional("active", &RegistryFile::active),
                      json::required("workspaces", &RegistryFile::workspaces)};
  }
};

struct RegistryError {
  enum class Kind { NotAFolder, Overlap, NotLinked, Write, SettingsFolder };
  Kind kind = Kind::Write;
  fs::path path{};     // NotAFolder, Overlap, NotLinked, SettingsFolder
  fs::path root{};     // Overlap: the other workspace's root; SettingsFolder: the settings folder
  StoreError store{};  // Write
  std::string text() const;
};

// The registry of one command or request: loaded, used or changed, dropped. Every change reloads the
// file under the registry lock (one per process, and an advisory lock beside the file for other
// processes), applies itself to what it found, writes, and leaves the result here.
class Registry {
 public:
  fs::path path;
  RegistryFile file;

  // The first workspace, in list order, whose root holds the path.
  std::optional<WorkspaceEntry> find_containing(const fs::path& path) const;
  std::expected<void, StoreError> set_current(const std::string& origin, const std::string& handle);
  std::expected<void, StoreError> set_active(const std::string& origin, const std::string& project_id);
  // Links the folder; an entry of the same project and account, or of the same folder, gives way,
  // and its state folder goes (once the list is written) unless the link continues it (same project,
  // account and folder). A new link takes the first id that no entry holds and no state folder has.
  std::expected<WorkspaceEntry, RegistryError> upsert_workspace(const fs::path& folder, const std::string& origin,
                                                                const std::string& project_id,
                                                                const std::string& project_name,
                                                                const std::string& handle);
  // Moves a workspace to another folder, keeping its id and so its state.
  std::expected<WorkspaceEntry, RegistryError> move_workspace(const fs::path& old_folder, const fs::path& new_folder);
  // The folder of a workspace's state (its state database among it).
  fs::path state_folder(std::string_view id) const;

 private:
  // Under the registry lock: reload, change, write.
  std::expected<void, StoreError> change_file(const std::function<void(RegistryFile&)>& change);
  std::string free_id(const RegistryFile& loaded, const fs::path& root) const;
};

// Reads <settings folder>/workspaces.json; a missing file gives the empty registry (nothing written).
std::expected<Registry, StoreError> load_registry(const fs::path& config_dir);

// The first 8 bytes of the SHA-256 of the path text, as 16 lower-case hex digits. A later attempt
// (for a new link whose first id another workspace holds) hashes the text, a line feed and the number.
std::string workspace_id(const fs::path& path, unsigned attempt = 0);
// Whether a listed id can name one entry inside a folder (the workspace's state folder, its token file):
// not empty, "." or "..", and without "/" or NUL. Ids are read from the list unchecked, and a
// hand-edited one would otherwise name a folder above or a file anywhere on the disk.
bool names_one_entry(std::string_view id);
// The path with every link resolved; fails when it does not exist.
std::expected<fs::path, std::error_code> canonical_folder(const fs::path& path);
// The canonical form of the longest existing leading part, with the rest appended; never fails.
fs::path lenient_canonical(const fs::path& path);
// True when `inner` equals `outer` or lies inside it, by whole components.
bool path_within(const fs::path& inner, const fs::path& outer);

}  // namespace norvane::store
