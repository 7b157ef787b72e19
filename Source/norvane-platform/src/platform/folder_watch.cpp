#include "platform/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/files.h"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

WatchFailure failure_of(int error, const fs::path& folder) {
  if (error == ENOSPC) return {std::string(kWatchLimitReached), {folder}};
  return {std::strerror(error), {folder}};
}

struct Listed {
  std::string name;
  bool folder = false;  // a folder itself, not a link to one
};

// A folder's entries, read whole so that its descriptor is closed before the next folder is opened.
// Unless `follow`, a link found in the folder's place is not listed (ELOOP or ENOTDIR).
std::expected<std::vector<Listed>, int> list_folder(const fs::path& folder, bool follow) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<Listed> out;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      error = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder_entry = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder_entry = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), folder_entry});
  }
  ::closedir(dir);
  if (error) return std::unexpected(error);
  return out;
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(UniqueFd fd, UniqueFd wake, Handler handler)
      : fd_(std::move(fd)), wake_(std::move(wake)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  std::expected<void, WatchFailure> watch(const fs::path& folder, bool recursive) override {
    std::lock_guard lock(m_);
    if (roots_.count(folder)) return {};
    std::vector<int> added;
    auto result = add_tree(folder, recursive, added, nullptr);
    if (!result) {
      for (int wd : added) drop_watch(wd);
      return result;
    }
    roots_.emplace(folder, recursive);
    note_identity(folder);
    return {};
  }

  void unwatch(const fs::path& folder) override {
    std::lock_guard lock(m_);
    if (!roots_.erase(folder)) return;
    lose_root(folder, false);
    {
      std::lock_guard ids(ids_m_);
      identities_.erase(folder);
    }
    std::vector<int> gone;
    for (auto& [wd, aliases] : folders_) {
      std::erase_if(aliases, [&](const fs::path& path) {
        if (!within(path, folder)) return false;
        for (const auto& [root, recursive] : roots_)
          if (recursive ? within(path, root) : path == root) return false;
        return true;
      });
      if (aliases.empty()) gone.push_back(wd);
    }
    for (int wd : gone) drop_watch(wd);
  }

  std::size_t watch_count() const override {
    std::lock_guard lock(m_);
    return folders_.size();
  }

  // Nothing being handled, nothing queued, and still nothing being handled: a batch read in between
  // shows in the second look.
  bool settled() const override {
    if (handling_ || lost_roots_ > 0) return false;
    if (!roots_in_place()) return false;
    int queued = 0;
    if (::ioctl(fd_.get(), FIONREAD, &queued) < 0 || queued > 0) return false;
    return !handling_;
  }

 private:
  // Watches `folder` and, when recursive, the folders beneath it; with `found`, collects what the walk
  // sees (a folder created while nobody watched it may already hold files).
  std::expected<void, WatchFailure> add_tree(const fs::path& folder, bool recursive, std::vector<int>& added,
                                             std::vector<fs::path>* found) {
    // A root may be reached through a link; nothing beneath it is followed.
    auto one = add_one(folder, added, kMask & ~IN_DONT_FOLLOW);
    if (!one) return one;
    return add_beneath(folder, recursive, added, found);
  }

  // Watches a folder new beneath a recursive root and reports what it already holds. Changes beneath one
  // that could not be watched would go unseen: that is said, and until the root is watched anew nothing
  // says that every change is passed on. A folder gone by now (or a link) leaves no gap and is no
  // failure: its removal or new name shows in its parent's reports.
  void watch_new_folder(const fs::path& folder, std::vector<FolderChange>& changes) {
    std::vector<int> added;
    std::vector<fs::path> found;
    auto watched = add_new_tree(folder, added, &found);
    for (auto& f : found)
      changes.push_back({FolderChange::Kind::Create, FolderChange::Modify::Any, {std::move(f)}, false});
    if (watched) return;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    pending_failure_ = watched.error();
    for (const auto& [root, recursive] : roots_)
      if (recursive && within(folder, root)) lose_root(root, true);
  }

  // A folder that turned up beneath a root: by the time it is looked at, it may have been swapped for a
  // link to somewhere else, which is neither watched nor walked.
  std::expected<void, WatchFailure> add_new_tree(const fs::path& folder, std::vector<int>& added,
                                                 std::vector<fs::path>* found) {
    auto one = add_one(folder, added, kMask);
    if (!one) return one;
    // The walk would follow a link at its start.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
    return add_beneath(folder, true, added, found);
  }

  // One folder is listed at a time: a walk that keeps a listing open for every level runs out of
  // descriptors in a deep tree, and a folder that can't be listed must not end the walk of the others.
  // Only the walk's start may be reached through a link. A folder still there but not listed leaves
  // what is beneath it unwatched: that is a failure, said once the rest is watched. One gone meanwhile,
  // swapped for a link or unreadable to us (so to the scan too) is none.
  std::expected<void, WatchFailure> add_beneath(const fs::path& folder, bool recursive, std::vector<int>& added,
                                                std::vector<fs::path>* found) {
    if (!recursive) return {};
    std::optional<WatchFailure> unlisted;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
      const fs::path at = std::move(pending.back());
      pending.pop_back();
      auto listed = list_folder(at, at == folder);
      if (!listed) {
        const int error = listed.error();
        if (!unlisted && error != ENOENT && error != ENOTDIR && error != ELOOP && error != EACCES)
          unlisted = failure_of(error, at);
        continue;
      }
      for (const auto& entry : *listed) {
        fs::path path = at / entry.name;
        if (found) found->push_back(path);
        if (!entry.folder) continue;
        auto sub = add_one(path, added, kMask);
        // A folder that vanished meanwhile is not an error; a full watch table is.
        if (!sub && sub.error().message == kWatchLimitReached) return sub;
        pending.push_back(std::move(path));
      }
    }
    if (unlisted) return std::unexpected(std::move(*unlisted));
    return {};
  }

  std::expected<void, WatchFailure> add_one(const fs::path& folder, std::vector<int>& added, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    if (wd < 0) return std::unexpected(failure_of(errno, folder));
    // The same folder reached by another path (a link) has the same watch: keep each path it goes by.
    auto [it, fresh] = folders_.try_emplace(wd);
    if (fresh) added.push_back(wd);
    if (std::find(it->second.begin(), it->second.end(), folder) == it->second.end()) it->second.push_back(folder);
    return {};
  }

  using Identity = std::pair<dev_t, ino_t>;
  static std::optional<Identity> identity_of(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
  }
  // Which folder a root's watch follows. The watcher's mutex is held.
  void note_identity(const fs::path& root) {
    auto id = identity_of(root);
    std::lock_guard ids(ids_m_);
    if (id) {
      identities_[root] = *id;
    } else {
      identities_.erase(root);
    }
  }
  // Whether each root's path still leads to the folder its watch follows: one whose parent was moved
  // away or replaced has a new folder at its path, of which nothing is reported.
  bool roots_in_place() const {
    std::lock_guard ids(ids_m_);
    for (const auto& [root, id] : identities_)
      if (identity_of(root) != id) return false;
    return true;
  }

  void drop_watch(int wd) {
    ::inotify_rm_watch(fd_.get(), wd);
    folders_.erase(wd);
  }

  bool under_recursive_root(const fs::path& path) const {
    for (const auto& [root, recursive] : roots_)
      if (recursive && within(path, root)) return true;
    return false;
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler_(WatchFailure{std::strerror(errno), {}});
        return;
      }
      if (fds[1].revents) return;
      handling_ = true;
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0) {
        handling_ = false;
        if (errno == EAGAIN || errno == EINTR) continue;
        handler_(WatchFailure{std::strerror(errno), {}});
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        handle(*e);
      }
      handling_ = false;
    }
  }

  void handle(const inotify_event& e) {
    using Kind = FolderChange::Kind;
    using Modify = FolderChange::Modify;
    if (e.mask & IN_Q_OVERFLOW) {
      {
        std::lock_guard lock(m_);
        rewatch_roots();
      }
      handler_(FolderChange{Kind::Any, Modify::Any, {}, true});
      if (pending_failure_) handler_(*std::exchange(pending_failure_, std::nullopt));
      return;
    }
    std::vector<FolderChange> changes;
    {
      std::lock_guard lock(m_);
      auto it = folders_.find(e.wd);
      if (it == folders_.end()) return;
      if (e.mask & IN_IGNORED) {
        folders_.erase(it);
        return;
      }
      const std::vector<fs::path> aliases = it->second;
      for (const auto& folder : aliases) handle_in(e, folder, changes);
    }
    for (const auto& c : changes) handler_(c);
    if (pending_failure_) handler_(*std::exchange(pending_failure_, std::nullopt));
  }

  // One event as seen from one path of its folder; the watcher's mutex is held.
  void handle_in(const inotify_event& e, const fs::path& folder, std::vector<FolderChange>& changes) {
    using Kind = FolderChange::Kind;
    using Modify = FolderChange::Modify;
    {
      if (e.mask & IN_UNMOUNT) {
        // The drive the folder was on is gone, and with it every file beneath, of which the system says
        // nothing more: report the folder as removed. A root now leads to another folder; a folder
        // beneath one is watched again as what is now at its path.
        changes.push_back({Kind::Remove, Modify::Any, {folder}, false});
        if (roots_.count(folder)) {
          for (const auto& [root, recursive] : roots_)
            if (within(root, folder)) lose_root(root, true);
        } else if (std::error_code ec;
                   under_recursive_root(folder) && fs::is_directory(fs::symlink_status(folder, ec))) {
          watch_new_folder(folder, changes);
        }
      } else if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Only a watched root itself matters here; a sub-folder's end shows in its parent's events.
        if (roots_.count(folder)) {
          changes.push_back({e.mask & IN_DELETE_SELF ? Kind::Remove : Kind::Modify, Modify::Name, {folder}, false});
          // Whatever is made at its path from now on goes unseen, and a folder moved away is no longer
          // the root: let go of its watches rather than report its changes by paths it no longer has.
          for (const auto& [root, recursive] : roots_)
            if (within(root, folder)) lose_root(root, true);
          if (e.mask & IN_MOVE_SELF) forget_tree(folder);
        }
      } else {
        const fs::path path = e.len ? folder / e.name : folder;
        const bool is_dir = e.mask & IN_ISDIR;
        if (e.mask & IN_CREATE) {
          changes.push_back({Kind::Create, Modify::Any, {path}, false});
        } else if (e.mask & IN_MOVED_TO) {
          changes.push_back({Kind::Modify, Modify::Name, {path}, false});
        } else if (e.mask & IN_MOVED_FROM) {
          changes.push_back({Kind::Modify, Modify::Name, {path}, false});
          if (is_dir) {
            forget_tree(path);
            // The path may lead to another folder by now (the other half of a swap of two names,
            // already watched here by its new name, or one put there since), whose watches went
            // with the old one's: what is at the path now is watched anew.
            std::error_code ec;
            if (under_recursive_root(path) && fs::is_directory(fs::symlink_status(path, ec)))
              watch_new_folder(path, changes);
          }
        } else if (e.mask & IN_DELETE) {
          changes.push_back({Kind::Remove, Modify::Any, {path}, false});
        } else if (e.mask & IN_MODIFY) {
          changes.push_back({Kind::Modify, Modify::Data, {path}, false});
        } else if (e.mask & IN_ATTRIB) {
          changes.push_back({Kind::Modify, Modify::Metadata, {path}, false});
        }
        if (is_dir && (e.mask & (IN_CREATE | IN_MOVED_TO)) && under_recursive_root(path))
          watch_new_folder(path, changes);
      }
    }
  }

  // The lost events may have made, moved or removed folders: watch what is under the roots now, by the
  // paths it has now, and let go of the folders no longer found. The watcher's mutex is held.
  void rewatch_roots() {
    const auto before = std::exchange(folders_, {});
    std::vector<int> added;
    for (const auto& [root, recursive] : roots_) {
      auto watched = add_tree(root, recursive, added, nullptr);
      if (!watched && !pending_failure_) pending_failure_ = watched.error();
      // A root the lost events left only partly watched (a full watch table) reports some changes only.
      if (!watched) lose_root(root, true);
      if (watched) {
        lose_root(root, false);
        note_identity(root);
      }
    }
    for (const auto& [wd, paths] : before)
      if (!folders_.count(wd)) ::inotify_rm_watch(fd_.get(), wd);
  }

  // Marks a root as no longer watched at its path (or watched again); the watcher's mutex is held.
  void lose_root(const fs::path& root, bool lost) {
    if (lost ? lost_.insert(root).second : lost_.erase(root) > 0) lost_roots_ = lost_.size();
  }

  void forget_tree(const fs::path& path) {
    std::vector<int> gone;
    for (auto& [wd, aliases] : folders_) {
      std::erase_if(aliases, [&](const fs::path& p) { return within(p, path); });
      if (aliases.empty()) gone.push_back(wd);
    }
    for (int wd : gone) drop_watch(wd);
  }

  UniqueFd fd_, wake_;
  Handler handler_;
  mutable std::mutex m_;
  std::unordered_map<int, std::vector<fs::path>> folders_;
  std::map<fs::path, bool> roots_;
  std::set<fs::path> lost_;                      // roots whose folder was removed or moved away, or
                                                 // that hold a folder that could not be watched
  std::atomic<std::size_t> lost_roots_{0};       // how many of them, read without the mutex
  std::optional<WatchFailure> pending_failure_;  // watcher thread only
  std::atomic<bool> handling_{false};            // a batch read and not yet passed on
  mutable std::mutex ids_m_;                     // taken after m_, never before it
  std::map<fs::path, Identity> identities_;      // root -> the folder its watch follows
  std::thread thread_;
};

}  // namespace

std::string WatchFailure::text() const {
  if (paths.empty()) return message;
  std::string out = message + " about ";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += paths[i].string();
  }
  return out;
}

std::expected<std::unique_ptr<FolderWatcher>, WatchFailure> FolderWatcher::create(Handler handler) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == EMFILE) return std::unexpected(WatchFailure{std::string(kWatchLimitReached), {}});
    return std::unexpected(WatchFailure{std::strerror(error), {}});
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(WatchFailure{std::strerror(errno), {}});
  return std::make_unique<InotifyWatcher>(std::move(fd), std::move(wake), std::move(handler));
}

}  // namespace norvane::platform
