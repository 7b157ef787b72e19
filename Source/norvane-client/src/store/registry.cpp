/*
 * Keeps the linked workspaces, the current account and the active project in one JSON file that
 * several processes may change. Each change takes a RegistryLock, reads the file afresh, alters
 * what it read and writes it back, so that entries another process added in the meantime aren't
 * lost. Linking and moving store canonical roots and refuse a folder that overlaps another
 * workspace or holds the settings folder. A workspace's id also names its state folder beside the
 * list; moving keeps the id, while linking may replace entries and then removes their state.
 */
#include "store/registry.h"

#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/lock.h"
#include "store/files.h"

namespace norvane::store {
namespace {

// Serialises the load-change-write of workspaces.json: a mutex for this process and an advisory lock
// on a file beside it for the others.
class RegistryLock {
 public:
  explicit RegistryLock(const fs::path& registry_path) : guard_(process_mutex()) {
    // concat adds to the file name itself, giving workspaces.json.lock; operator/ would make a
    // path below the list. It changes its object, hence the copy.
    const fs::path lock_path = fs::path(registry_path).concat(".lock");
    // Without the lock file the write goes on unguarded across processes; it reports a folder it
    // cannot create itself.
    if (platform::create_private_folders(lock_path.parent_path())) return;
    if (auto taken = platform::FileLock::acquire(lock_path, platform::FileLock::Mode::Exclusive, true)) {
      lock_ = std::move(*taken);
    }
  }

 private:
  // One mutex for all Registry objects of the process, whichever list they work on. It isn't
  // recursive, so a method holding a RegistryLock must not call another that takes one.
  static std::mutex& process_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // The order of these two counts: the mutex is taken first and, as members are destroyed in
  // reverse, released last, so lock_ is destroyed while the mutex is still held.
  std::lock_guard<std::mutex> guard_;
  platform::FileLock lock_;
};

// Handles are compared without regard to ASCII case, so "Anna" and "anna" are one account. Origin
// and project id must match exactly.
bool same_account(const WorkspaceEntry& entry, const std::string& origin, const std::string& project_id,
                  const std::string& handle) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return entry.origin == origin && entry.projectId == project_id &&
         std::ranges::equal(entry.handle, handle, {}, lower, lower);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return path_within(a, b) && path_within(b, a);
}

bool overlaps(const fs::path& a, const fs::path& b) {
  return path_within(a, b) || path_within(b, a);
}

// The shape workspace_id produces: eight bytes as two lower-case hex digits each. Such a name
// can't hold a separator or dots.
bool is_workspace_id(std::string_view id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_utf8(const std::string& text) {
  return path_text(text) == text;
}

std::expected<RegistryFile, StoreError> read_registry_file(const fs::path& path) {
  auto file = read_settings_file<RegistryFile>(path, kRegistryWhat, kFormatVersion);
  if (!file) return std::unexpected(std::move(file.error()));
  // A list that doesn't exist yet reads as an empty one, so the first link needs no special case.
  return file->value_or(RegistryFile{});
}

// The canonical folder of a path the user gave, or NotAFolder carrying the path as given.
std::expected<fs::path, RegistryError> folder_root(const fs::path& folder) {
  auto root = canonical_folder(folder);
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) {
    return std::unexpected(RegistryError{.kind = RegistryError::Kind::NotAFolder, .path = folder});
  }
  if (!is_utf8(root->native())) {
    return std::unexpected(RegistryError{
        .store = StoreError::io(*root, "the folder's name isn't valid Unicode, so the workspace list can't keep it")});
  }
  return *root;
}

// A workspace holding the settings folder (or being it) would list the remembered sign-ins, the key
// that opens them and every workspace's state as its own new files, to be added and submitted to the
// project, and a pull would write the project's files over them.
std::optional<RegistryError> settings_clash(const fs::path& registry_path, const fs::path& root) {
  // Resolved leniently because the settings folder may not exist before the first link is written.
  const fs::path settings = lenient_canonical(registry_path.parent_path());
  // A folder counts as within itself, so choosing the settings folder as the root is refused too.
  if (!path_within(settings, root)) return std::nullopt;
  return RegistryError{.kind = RegistryError::Kind::SettingsFolder, .path = root, .root = settings};
}

RegistryError write_error(StoreError error) {
  return RegistryError{.store = std::move(error)};
}

}  // namespace

std::string RegistryError::text() const {
  switch (kind) {
    case Kind::NotAFolder:
      return fmt::format("{} isn't a folder.", path_text(path));
    case Kind::Overlap:
      return fmt::format("{} overlaps the workspace at {}, and a folder can belong to only one workspace.",
                         path_text(path), path_text(root));
    case Kind::NotLinked:
      return fmt::format("{} isn't a linked workspace.", path_text(path));
    case Kind::SettingsFolder:
      return fmt::format("{} holds the settings folder at {}, and a workspace can't hold it.", path_text(path),
                         path_text(root));
    case Kind::Write:
      break;
  }
  return store.text();
}

std::expected<Registry, StoreError> load_registry(const fs::path& config_dir) {
  const fs::path path = config_dir / kRegistryFileName;
  auto file = read_registry_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return Registry{.path = path, .file = std::move(*file)};
}

// The same path and attempt always give the same id, made of the first 8 digest bytes. Attempt 0
// hashes the path alone; later ones add a line break and the number, so a path whose id is taken
// can get another.
std::string workspace_id(const fs::path& path, unsigned attempt) {
  std::string text = path_text(path);
  if (attempt > 0) text += fmt::format("\n{}", attempt);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string id;
  for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

std::expected<fs::path, std::error_code> canonical_folder(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return resolved;
}

// Resolves the longest part of the path that exists and puts the rest back on as typed. If only
// /home/x exists, "/home/x/new/dir" resolves /home/x and then appends new and dir. It never fails:
// where nothing can be resolved, the path comes back unchanged.
fs::path lenient_canonical(const fs::path& path) {
  fs::path current = path;
  // With the separator left on, the file name would be empty and the loop below would give up at
  // once.
  if (current.has_relative_path() && !current.has_filename()) current = current.parent_path();  // "a/b/"
  std::vector<fs::path> taken;
  for (;;) {
    if (auto resolved = canonical_folder(current)) {
      // Names were collected from the innermost outwards, so they go back on in reverse.
      for (auto name = taken.rbegin(); name != taken.rend(); ++name) *resolved /= *name;
      return *resolved;
    }
    const fs::path name = current.filename();
    const fs::path parent = current.parent_path();
    // "." and ".." can't be set aside and added again later, since what they mean depends on the
    // folder before them. The other tests stop the climb at the root or at the start of a relative
    // path.
    if (name.empty() || name == ".." || name == "." || parent.empty() || parent == current) return path;
    taken.push_back(name);
    current = parent;
  }
}

// Compares whole components, so /a/bc isn't within /a/b, while a folder is within itself. The disk
// isn't consulted: links must be resolved beforehand, or two names of one folder will look
// unrelated.
bool path_within(const fs::path& inner, const fs::path& outer) {
  if (outer.empty()) return false;  // a root left empty in a hand-edited list names no folder
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// Searches the list as this object last held it, without reading the file again. path may name
// something that no longer exists, and the entry returned is a copy.
std::optional<WorkspaceEntry> Registry::find_containing(const fs::path& path) const {
  const fs::path target = lenient_canonical(path);
  for (const auto& entry : file.workspaces) {
    if (path_within(target, entry.root)) return entry;
  }
  return std::nullopt;
}

std::expected<void, StoreError> Registry::set_current(const std::string& origin, const std::string& handle) {
  return change_file([&](RegistryFile& changed) { changed.current = Current{origin, handle}; });
}

std::expected<void, StoreError> Registry::set_active(const std::string& origin, const std::string& project_id) {
  return change_file([&](RegistryFile& changed) { changed.active = Active{origin, project_id}; });
}

// change works on the list as it is on disk now, not on the copy held before. It runs under the
// lock, so it must not call another method that changes the registry.
std::expected<void, StoreError> Registry::change_file(const std::function<void(RegistryFile&)>& change) {
  RegistryLock lock(path);
  auto fresh = read_registry_file(path);
  // A list that can't be read is left as it is, on disk and in memory; going on would replace it
  // with one that holds only this change.
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  file = std::move(*fresh);
  change(file);
  file.formatVersion = kFormatVersion;
  return write_settings_file(path, file);
}

std::expected<WorkspaceEntry, RegistryError> Registry::upsert_workspace(const fs::path& folder,
                                                                        const std::string& origin,
                                                                        const std::string& project_id,
                                                                        const std::string& project_name,
                                                                        const std::string& handle) {
  // Both checks on the folder concern only the disk and the settings path, so they are made before
  // the lock is taken.
  auto root = folder_root(folder);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto clash = settings_clash(path, *root)) return std::unexpected(std::move(*clash));
  RegistryLock lock(path);
  auto fresh = read_registry_file(path);
  if (!fresh) return std::unexpected(write_error(std::move(fresh.error())));
  const RegistryFile& loaded = *fresh;

  for (const auto& entry : loaded.workspaces) {
    // Entries this link replaces don't count as overlapping. The same project and account can thus
    // go from /a to /a/b, as the entry for /a is removed below.
    if (same_path(entry.root, *root) || same_account(entry, origin, project_id, handle)) continue;
    if (overlaps(entry.root, *root)) {
      file = loaded;
      return std::unexpected(RegistryError{.kind = RegistryError::Kind::Overlap, .path = *root, .root = entry.root});
    }
  }
  // The same project, account and folder is the same workspace: it keeps its id and its state.
  const auto continued = std::ranges::find_if(loaded.workspaces, [&](const WorkspaceEntry& entry) {
    return same_account(entry, origin, project_id, handle) && same_path(entry.root, *root);
  });
  // Works on a copy because continued points into loaded and is still needed after entries are
  // erased.
  RegistryFile changed = loaded;
  // The state of an entry that gives way goes with it, once the list no longer names it.
  std::set<std::string> given_way;
  // Drops both an entry for the same project and account elsewhere and one for the same folder
  // with another project or account. The continued entry is dropped as well, but it is added again
  // under its id, so that id isn't marked as given way.
  std::erase_if(changed.workspaces, [&](const WorkspaceEntry& entry) {
    if (!same_account(entry, origin, project_id, handle) && !same_path(entry.root, *root)) return false;
    if (continued == loaded.workspaces.end() || entry.id != continued->id) given_way.insert(entry.id);
    return true;
  });
  // free_id sees the list with the entries that give way still in it. If /a changes to another
  // project, the old id stays taken and the new entry gets the next attempt; otherwise the removal
  // below would hit the new workspace's state.
  WorkspaceEntry entry{.id = continued != loaded.workspaces.end() ? continued->id : free_id(loaded, *root),
                       .root = root->native(),
                       .origin = origin,
                       .projectId = project_id,
                       .projectName = project_name,
                       .handle = handle};
  changed.workspaces.push_back(entry);
  changed.formatVersion = kFormatVersion;
  file = std::move(changed);
  // Written before any state is removed: if this fails, the list on disk still names the old
  // entries, and their state is still there.
  if (auto written = write_settings_file(path, file); !written) {
    return std::unexpected(write_error(std::move(written.error())));
  }
  for (const std::string& stale : given_way) {
    if (!is_workspace_id(stale)) continue;  // ids are read unchecked; never touch anything else
    // Two entries may carry the same id in the list that was read. The state stays as long as one
    // of them remains.
    if (std::ranges::any_of(file.workspaces, [&](const WorkspaceEntry& e) { return e.id == stale; })) continue;
    // The link is made; a state folder left here is named by no entry and never chosen again.
    std::error_code ignored;
    fs::remove_all(state_folder(stale), ignored);
  }
  return entry;
}

bool names_one_entry(std::string_view id) {
  // The explicit length 2 makes the NUL part of the search set; taken as a plain literal, the text
  // would end after '/'.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Joins the id without checking it. free_id passes ids it has just made, and upsert_workspace
// tests is_workspace_id before it removes a folder.
fs::path Registry::state_folder(std::string_view id) const {
  return path.parent_path() / kWorkspacesFolderName / fs::path(std::string(id));
}

std::string Registry::free_id(const RegistryFile& loaded, const fs::path& root) const {
  for (unsigned attempt = 0;; ++attempt) {
    std::string id = workspace_id(root, attempt);
    const bool held = std::ranges::any_of(loaded.workspaces, [&](const WorkspaceEntry& e) { return e.id == id; });
    std::error_code ec;
    // Doesn't follow links, so even a link whose target is gone counts as taken.
    const auto type = fs::symlink_status(state_folder(id), ec).type();
    // A state folder without an entry is one whose removal was cut short: never open it again.
    if (!held && (type == fs::file_type::not_found || type == fs::file_type::none)) return id;
  }
}

// Only the root changes. The id stays, and with it the state folder, whose name doesn't follow the
// new path.
std::expected<WorkspaceEntry, RegistryError> Registry::move_workspace(const fs::path& old_folder,
                                                                      const fs::path& new_folder) {
  // The old folder has often been moved away already, so it is resolved leniently, while the new
  // one must exist.
  const fs::path old_root = lenient_canonical(old_folder);
  auto new_root = folder_root(new_folder);
  if (!new_root) return std::unexpected(std::move(new_root.error()));
  if (auto clash = settings_clash(path, *new_root)) return std::unexpected(std::move(*clash));
  RegistryLock lock(path);
  auto fresh = read_registry_file(path);
  if (!fresh) return std::unexpected(write_error(std::move(fresh.error())));
  file = std::move(*fresh);

  const auto moved = std::ranges::find_if(file.workspaces, [&](const auto& e) { return same_path(e.root, old_root); });
  if (moved == file.workspaces.end()) {
    return std::unexpected(RegistryError{.kind = RegistryError::Kind::NotLinked, .path = old_root});
  }
  for (auto other = file.workspaces.begin(); other != file.workspaces.end(); ++other) {
    // The entry's own old root is left out, so a workspace can move into a folder below or above
    // itself.
    if (other != moved && overlaps(other->root, *new_root)) {
      return std::unexpected(
          RegistryError{.kind = RegistryError::Kind::Overlap, .path = *new_root, .root = other->root});
    }
  }
  // moved still points into file.workspaces, as nothing was added to or erased from the list since
  // it was found.
  moved->root = new_root->native();
  file.formatVersion = kFormatVersion;
  const WorkspaceEntry entry = *moved;
  if (auto written = write_settings_file(path, file); !written) {
    return std::unexpected(write_error(std::move(written.error())));
  }
  return entry;
}

}  // namespace norvane::store
