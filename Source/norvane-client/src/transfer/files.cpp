#include "transfer/files.h"

#include "platform/beneath.h"
#include "platform/fdio.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>

namespace norvane::transfer {

namespace content = protocol::content;
using platform::UniqueFd;

namespace {
constexpr std::string_view kSuffix = ".norvane-part";

std::string parent_of(std::string_view path) {
  return std::string(platform::split_parent(path).first);
}
std::string name_of(std::string_view path) {
  return std::string(platform::split_parent(path).second);
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

std::string shorten_name(std::string_view name) {
  if (name.size() < 229) return std::string(name);
  std::size_t keep = 215;
  // Byte 216 (index 215) must begin a character, or the cut moves back to where its character begins.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + "~" + content::hash_hex(content::as_bytes(name)).substr(0, 12);
}

std::string part_name(std::string_view name, std::string_view content_id) {
  return "." + shorten_name(name) + "." + std::string(content_id.substr(0, 12)) + std::string(kSuffix);
}

std::string part_path(std::string_view target, std::string_view content_id) {
  auto [parent, name] = platform::split_parent(target);
  std::string p = part_name(name, content_id);
  return parent.empty() ? p : std::string(parent) + "/" + p;
}

std::optional<std::string_view> partial_name_part(std::string_view entry) {
  if (!entry.starts_with('.') || !entry.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = entry.substr(0, entry.size() - kSuffix.size());
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view id = rest.substr(dot + 1);
  if (id.size() != 12 || !std::all_of(id.begin(), id.end(), is_hex)) return std::nullopt;
  return rest.substr(1, dot - 1);
}

void sweep_stale_parts(int root, std::vector<std::pair<std::string_view, std::string_view>> pairs) {
  const auto parent = [](std::string_view path) { return platform::split_parent(path).first; };
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const auto& a, const auto& b) { return parent(a.first) < parent(b.first); });
  for (std::size_t begin = 0, end = 0; begin < pairs.size(); begin = end) {
    const std::string_view folder = parent(pairs[begin].first);
    for (end = begin + 1; end < pairs.size() && parent(pairs[end].first) == folder;) ++end;
    auto fd = platform::open_folder_beneath(root, folder, false);
    if (!fd) continue;
    auto entries = platform::list_folder(fd->get(), false);
    if (!entries) continue;
    // Most folders hold no partial file: the names of the run are gathered only for those that do.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> names;  // shortened name -> partials kept
    for (const auto& [entry, unused] : *entries) {
      auto part = partial_name_part(entry);
      if (!part) continue;
      if (names.empty())
        for (std::size_t k = begin; k < end; ++k) {
          const std::string_view name = platform::split_parent(pairs[k].first).second;
          if (!name.empty()) names[shorten_name(name)].insert(part_name(name, pairs[k].second));
        }
      auto it = names.find(*part);
      if (it == names.end() || it->second.contains(entry)) continue;
      (void)platform::remove_file_in(fd->get(), entry);
    }
  }
}

std::expected<int, std::error_code> FolderRun::folder_of(std::string_view target) {
  const std::string_view parent = platform::split_parent(target).first;
  if (!parent_ || *parent_ != parent) {
    std::vector<std::string> created;
    fd_ = platform::open_folder_beneath(root_, parent, create_, &created);
    if (touched_)
      for (auto& c : created) touched_->add(std::move(c));
    parent_ = std::string(parent);
  }
  if (!fd_) return std::unexpected(fd_.error());
  return fd_->get();
}

std::expected<Prepared, std::error_code> prepare_partial(int root, const std::string& target,
                                                         const std::string& partial,
                                                         const std::vector<protocol::ChunkRef>& chunks,
                                                         TouchedFolders& touched) {
  std::vector<std::string> created;
  auto folder = platform::open_folder_beneath(root, parent_of(target), true, &created);
  for (auto& c : created) touched.add(std::move(c));
  if (!folder) return std::unexpected(folder.error());
  return prepare_partial_in(folder->get(), target, name_of(partial), chunks);
}

std::expected<Prepared, std::error_code> prepare_partial_in(int folder, std::string_view target,
                                                            std::string_view partial,
                                                            const std::vector<protocol::ChunkRef>& chunks) {
  // Made here, or else opened: a file made here is empty, so nothing in it is looked for. One that was
  // there and isn't this user's own (someone else made it, in a folder others may write to) is never
  // filled, for placed it would be theirs to change; nor is one with another name (a hard link to some
  // other file, which every write would change): it is removed and made anew, and refused where it
  // can't be removed. So is a symbolic link there, which is never opened. (A file system that shows no
  // owners costs only the reuse of its partial files.)
  const auto make = [&] { return platform::open_beneath(folder, name_of(partial), O_RDWR | O_CREAT | O_EXCL, 0666); };
  auto file = make();
  if (!file && file.error() == std::errc::file_exists) {
    file = platform::open_beneath(folder, name_of(partial), O_RDWR);
    const bool link = !file && file.error() == std::errc::too_many_symbolic_link_levels;
    if (link || (file && !platform::is_own_regular_file(file->get()).value_or(false))) {
      file = UniqueFd();
      if (platform::remove_file_in(folder, name_of(partial)))
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
      file = make();
    }
  }
  if (!file) return std::unexpected(file.error());
  auto old_length = platform::file_length(file->get());
  if (!old_length) return std::unexpected(old_length.error());
  const bool existed = *old_length > 0;
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.size;
  if (auto e = platform::set_length(file->get(), total)) return std::unexpected(e);

  // The current target's chunks, to reuse those the new version shares with it.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> local;
  UniqueFd current;
  if (chunks.size() >= 2) {
    // Never waiting on what is not a file: opening a pipe to read waits for a writer.
    constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    auto t = platform::open_beneath(folder, name_of(target), kRead);
    if (t && platform::is_regular_file(t->get()).value_or(false)) {
      auto copy = platform::open_beneath(folder, name_of(target), kRead);
      if (copy) {
        auto reader = content::ChunkReader::over_file(copy->release());
        for (;;) {
          auto next = reader.next();
          if (!next || !*next) break;
          local.emplace((*next)->hash, std::pair{(*next)->offset, static_cast<std::uint64_t>((*next)->bytes.size())});
        }
        current = std::move(*t);
      }
    }
  }

  Prepared out;
  const auto keep = [&](std::size_t i) {
    if (out.in_place.empty()) out.in_place.assign(chunks.size(), false);
    out.in_place[i] = true;
    out.bytes_in_place += chunks[i].size;
  };
  std::uint64_t offset = 0;
  content::Bytes buffer;
  for (std::size_t i = 0; i < chunks.size(); offset += chunks[i].size, ++i) {
    const auto& c = chunks[i];
    // Sized only when there is something to read: a fresh buffer costs a page fault per page.
    if (existed && *old_length >= offset + c.size) {
      buffer.resize(c.size);
      if (!platform::read_exact_at(file->get(), buffer, offset) && content::hash_hex(buffer) == c.hash) {
        keep(i);
        continue;
      }
    }
    auto found = local.find(c.hash);
    if (current.get() < 0 || found == local.end() || found->second.second != c.size) continue;
    buffer.resize(c.size);
    if (platform::read_exact_at(current.get(), buffer, found->second.first) || content::hash_hex(buffer) != c.hash)
      continue;
    if (auto e = platform::write_all_at(file->get(), buffer, offset)) return std::unexpected(e);
    keep(i);
  }
  return out;
}

namespace {

// Whole blocks of a large chunk go to the disk straight from memory (O_DIRECT): filling new page-cache
// pages costs more than the download on machines where fresh memory is slow, and a pull would push
// the user's cached files out. The bytes are moved within their buffer so the whole blocks begin on a
// block boundary there too. The blocks at the chunk's two ends share pages with its neighbours and go
// through the page cache; the placement's flush makes both durable.
constexpr std::uint64_t kBlock = ChunkBuffer::kBlock;
constexpr std::size_t kDirectMin = 256u << 10;

std::error_code write_buffered(int fd, content::ByteView bytes, std::uint64_t offset) {
  if (bytes.empty()) return {};
  auto e = platform::write_all_at(fd, bytes, offset);
  // The placement flushes every file; writing back now lets that flush overlap the download.
  if (!e) platform::start_writeback(fd, offset, bytes.size());
  return e;
}

std::error_code write_chunk_buffered(int root, const std::string& partial, content::ByteView bytes,
                                     std::uint64_t offset) {
  auto file = platform::open_beneath(root, partial, O_WRONLY);
  if (!file) return file.error();
  return write_buffered(file->get(), bytes, offset);
}

std::error_code write_chunk_at(int root, const std::string& partial, ChunkBuffer& chunk, std::uint64_t offset) {
  const std::uint64_t first = (offset + kBlock - 1) / kBlock * kBlock;
  const std::uint64_t last = (offset + chunk.size()) / kBlock * kBlock;
  const bool large = last > first && last - first >= kDirectMin;
  if (large) chunk.shift_to(static_cast<std::size_t>(offset % kBlock));
  const content::ByteView bytes = chunk.bytes();
  // One descriptor: direct for the whole blocks, then switched back for the two ends. A file system that
  // takes no direct writes gets the whole chunk through the page cache.
  auto file = large ? platform::open_beneath(root, partial, O_WRONLY | O_DIRECT)
                    : platform::open_beneath(root, partial, O_WRONLY);
  if (!file && large) return write_chunk_buffered(root, partial, bytes, offset);
  if (!file) return file.error();
  if (!large) return write_buffered(file->get(), bytes, offset);
  const bool direct_failed =
      static_cast<bool>(platform::write_all_at(file->get(), bytes.subspan(first - offset, last - first), first));
  if (auto e = platform::set_direct_writes(file->get(), false)) return e;
  if (direct_failed) return write_buffered(file->get(), bytes, offset);
  if (auto e = write_buffered(file->get(), bytes.first(first - offset), offset)) return e;
  return write_buffered(file->get(), bytes.subspan(last - offset), last);
}

}  // namespace

std::vector<std::error_code> write_chunk_to_targets(int root, ChunkBuffer& chunk,
                                                    const std::vector<std::pair<std::string, std::uint64_t>>& targets) {
  std::vector<std::error_code> out;
  out.reserve(targets.size());
  for (const auto& [partial, offset] : targets) out.push_back(write_chunk_at(root, partial, chunk, offset));
  return out;
}

std::vector<std::error_code> write_bytes_to_targets(int root, content::ByteView bytes,
                                                    const std::vector<std::pair<std::string, std::uint64_t>>& targets) {
  std::vector<std::error_code> out;
  out.reserve(targets.size());
  for (const auto& [partial, offset] : targets) out.push_back(write_chunk_buffered(root, partial, bytes, offset));
  return out;
}

std::error_code flush_partial(int root, const std::string& partial) {
  auto file = platform::open_beneath(root, partial, O_WRONLY);
  if (!file) return file.error();
  return platform::sync_file(file->get());
}

namespace {
std::mutex placement_observer_mutex;
std::function<void(const std::string&)> placement_observer;
}  // namespace

void set_placement_observer(std::function<void(const std::string& target)> observer) {
  std::lock_guard lock(placement_observer_mutex);
  placement_observer = std::move(observer);
}

namespace {
class TargetChangedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "norvane.placement"; }
  std::string message(int value) const override {
    return value == 2 ? "it was replaced on disk just as its download was put in place"
                      : "it changed on disk while its download ran";
  }
};
}  // namespace

namespace {
const TargetChangedCategory& target_changed_category() {
  static const TargetChangedCategory category;
  return category;
}

// The partial file about to be renamed into place, as a placement's caller is to know it.
std::error_code note_placed_file(int folder, std::string_view partial, PlacedFile* placed) {
  if (!placed) return {};
  struct ::stat st {};
  if (::fstatat(folder, std::string(partial).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::error_code(errno, std::generic_category());
  *placed = PlacedFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return {};
}
}  // namespace

std::error_code target_changed() {
  return std::error_code(1, target_changed_category());
}

std::error_code target_replaced() {
  return std::error_code(2, target_changed_category());
}

std::error_code place_pulled_file(int root, const std::string& partial, const std::string& target,
                                  const std::optional<SeenTarget>& seen, PlacedFile* placed) {
  if (auto e = flush_partial(root, partial)) return e;
  return put_flushed_file(root, partial, target, seen, placed);
}

namespace {
void observe_placement(std::string_view target) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(placement_observer_mutex);
    observer = placement_observer;
  }
  if (observer) observer(std::string(target));
}
}  // namespace

bool is_seen_file(const platform::EntryInfo& now, const SeenTarget& seen) {
  return seen.present && now.kind == platform::EntryKind::File && now.size == seen.size &&
         now.mtime_ns == seen.mtime_ns;
}

namespace {
// Whether what the folder holds under the target's name is still what the caller saw.
bool still_as_seen(int folder, std::string_view target, const std::optional<SeenTarget>& seen) {
  if (!seen) return true;
  auto now = platform::look_beneath(folder, name_of(target));
  if (!now) return now.error() == std::errc::no_such_file_or_directory;  // gone meanwhile: nothing to keep
  // A folder where no file was seen: the rename replaces it only when empty, as it always did.
  if (!seen->present) return now->kind == platform::EntryKind::Folder;
  return is_seen_file(*now, *seen);
}
}  // namespace

std::error_code put_flushed_file(int root, const std::string& partial, const std::string& target,
                                 const std::optional<SeenTarget>& seen, PlacedFile* placed) {
  observe_placement(target);
  auto folder = platform::open_folder_beneath(root, parent_of(target), false);
  if (!folder) return folder.error();
  if (!still_as_seen(folder->get(), target, seen)) return target_changed();
  if (auto e = note_placed_file(folder->get(), name_of(partial), placed)) return e;
  return platform::rename_at(folder->get(), name_of(partial), name_of(target));
}

std::error_code put_flushed_file_in(int folder, std::string_view partial, std::string_view target,
                                    const std::optional<SeenTarget>& seen, PlacedFile* placed) {
  observe_placement(target);
  if (!still_as_seen(folder, target, seen)) return target_changed();
  if (auto e = note_placed_file(folder, name_of(partial), placed)) return e;
  return platform::rename_at(folder, name_of(partial), name_of(target));
}

namespace {
std::mutex before_settle_mutex;
std::function<void(const std::string&)> before_settle;
}  // namespace

void set_before_settle_for_testing(std::function<void(const std::string& relative)> hook) {
  std::lock_guard lock(before_settle_mutex);
  before_settle = std::move(hook);
}

std::expected<platform::EntryInfo, std::error_code> settle_placed_file(int folder, std::string_view relative,
                                                                       std::optional<bool> read_only,
                                                                       const PlacedFile& placed) {
  {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(before_settle_mutex);
      hook = before_settle;
    }
    if (hook) hook(std::string(relative));
  }
  auto file = platform::open_beneath(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  struct ::stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Someone else's file since the rename (an editor's save over it): theirs to keep as it is.
  if (static_cast<std::uint64_t>(st.st_dev) != placed.device || static_cast<std::uint64_t>(st.st_ino) != placed.inode)
    return std::unexpected(target_replaced());
  if (read_only) {
    if (auto e = platform::set_read_only(file->get(), *read_only)) return std::unexpected(e);
    if (::fstat(file->get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return platform::entry_info(st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

namespace {
std::mutex file_system_calls_mutex;
FileSystemCalls file_system_calls;
}  // namespace

void set_file_system_calls(FileSystemCalls calls) {
  std::lock_guard lock(file_system_calls_mutex);
  file_system_calls = std::move(calls);
}

std::expected<std::uint64_t, std::error_code> file_system_of(int fd) {
  std::function<std::expected<std::uint64_t, std::error_code>(int)> device;
  {
    std::lock_guard lock(file_system_calls_mutex);
    device = file_system_calls.device;
  }
  if (device) return device(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::uint64_t>(st.st_dev);
}

std::error_code flush_file_system(int fd) {
  std::function<std::error_code(int)> flush;
  {
    std::lock_guard lock(file_system_calls_mutex);
    flush = file_system_calls.flush;
  }
  return flush ? flush(fd) : platform::sync_file_system(fd);
}

std::error_code flush_folders(int root, std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& f : folders) {
    auto fd = platform::open_folder_beneath(root, f, false);
    if (!fd) return fd.error();
    if (auto e = platform::sync_file(fd->get())) return e;
  }
  return {};
}

void remove_beneath(int root, const std::string& path) {
  auto folder = platform::open_folder_beneath(root, parent_of(path), false);
  if (folder) (void)platform::remove_file_in(folder->get(), name_of(path));
}

}  // namespace norvane::transfer
