// Which workspace files are kept read-only, and changing that state on disk.

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "platform/beneath.h"
#include "platform/folders.h"
#include "workspace/workspace.h"

namespace norvane::workspace {

// Puts a file into at most one of the plan's lists, by its state and write bit. For example, a
// writable file with no state goes to make_read_only when its hash equals its base's, and to
// unchecked_edits when it differs.
ReadOnlyPlan read_only_plan(const FileStates& states, const LocalFiles& files, const BaseMap& base,
                            bool allow_unchecked_edits) {
  ReadOnlyPlan plan;
  for (const auto& [path, file] : files) {
    if (allow_unchecked_edits) {
      if (!file.writable) plan.make_writable.push_back(path);
      continue;
    }
    auto it = states.find(path);
    const FileState* state = it == states.end() ? nullptr : &it->second;
    if (state && (std::holds_alternative<MarkedForDelete>(*state) || std::holds_alternative<NotAdded>(*state) ||
                  std::holds_alternative<NamingIssue>(*state) || std::holds_alternative<MovedHere>(*state) ||
                  std::holds_alternative<MovedAway>(*state))) {
      continue;
    }
    if (state && (std::holds_alternative<CheckedOutByMe>(*state) || std::holds_alternative<MarkedForAdd>(*state))) {
      if (!file.writable) plan.make_writable.push_back(path);
      continue;
    }
    // Up to date, modified, outdated or locked elsewhere.
    if (!file.writable || base.empty()) continue;
    const auto* outdated = state ? std::get_if<Outdated>(state) : nullptr;
    // The missing state is tested first because the later tests dereference it. Modified, and
    // Outdated with local changes, give false, so those files end up as unchecked edits.
    const bool may_lock = !state || (outdated && !outdated->with_changes) ||
                          std::holds_alternative<LockedByOther>(*state) ||
                          std::holds_alternative<LockedByMeElsewhere>(*state);
    auto entry = base.find(path);
    // Going read-only needs proof that the content is the base's; a path with no base entry or an
    // unknown hash counts as an unchecked edit.
    if (may_lock && entry != base.end() && file.hash && *file.hash == entry->second.hash) {
      plan.make_read_only.push_back(path);
    } else {
      plan.unchecked_edits.push_back(path);
    }
  }
  return plan;
}

// With the base at 5, a view at 4 drops the path and a view at 5 keeps it. A path without a base
// entry is kept, and unchecked_edits is not touched.
void drop_changes_ahead_of_view(ReadOnlyPlan& plan, const ServerFiles& server_files, const BaseMap& base) {
  std::optional<std::int64_t> view_head;  // the newest revision the view holds, found when first needed
  auto ahead = [&](const std::string& path) {
    auto entry = base.find(path);
    if (entry == base.end()) return false;
    if (auto file = server_files.find(path); file != server_files.end())
      return entry->second.revision > file->second.revision;
    // A path the view lacks was either removed on the server or is too new for the view. With 6 as
    // the view's newest revision, a base at 7 is dropped and one at 6 is kept.
    if (!view_head) {
      view_head = 0;
      for (const auto& [p, file] : server_files) view_head = std::max(*view_head, file.revision);
    }
    return entry->second.revision > *view_head;
  };
  std::erase_if(plan.make_writable, ahead);
  std::erase_if(plan.make_read_only, ahead);
}

// O_NONBLOCK keeps the open from hanging on a FIFO; an empty error code means success.
std::error_code retry_file_op(int root, const std::string& relative, bool read_only,
                              const platform::InUseRetry& retry) {
  auto done = platform::retry_while_in_use(
      [&]() -> std::expected<void, std::error_code> {
        // Opened beneath the root without following a link; the mode changes through the descriptor.
        auto fd = platform::open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd) return std::unexpected(fd.error());
        if (auto error = platform::set_read_only(fd->get(), read_only)) return std::unexpected(error);
        return {};
      },
      retry);
  return done ? std::error_code() : done.error();
}

std::vector<FileFailure> apply_read_only_plan(const std::string& root, const std::vector<std::string>& writable,
                                              const std::vector<std::string>& read_only) {
  std::vector<FileFailure> failures;
  auto root_fd = platform::open_root(root);
  auto apply = [&](const std::vector<std::string>& paths, bool make_read_only) {
    for (const auto& path : paths) {
      // When the root cannot be opened, each path is reported with the root's error, so empty
      // lists give no failure at all.
      std::error_code error = root_fd ? retry_file_op(root_fd->get(), path, make_read_only) : root_fd.error();
      if (error) failures.push_back({path, platform::error_text(error)});
    }
  };
  // Read-only is applied last, so a path in both lists ends up read-only.
  apply(writable, false);
  apply(read_only, true);
  return failures;
}

}  // namespace norvane::workspace
