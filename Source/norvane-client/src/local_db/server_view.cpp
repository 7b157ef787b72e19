// The server's file list, locks and change-feed markers as the workspace last saw them.
#include <algorithm>
#include <charconv>
#include <functional>
#include <vector>

#include "local_db/files.h"
#include "local_db/halves.h"
#include "local_db/local_db.h"
#include "local_db/runs_beside.h"

namespace norvane::local_db {

namespace {

constexpr std::string_view kFileUpsert =
    "INSERT INTO server_files (path, hash, size, revision) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (path) DO UPDATE SET "
    "hash = excluded.hash, size = excluded.size, revision = excluded.revision";
constexpr std::string_view kLockUpsert =
    "INSERT INTO locks (path, holder, holder_display_name, device, device_name) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "                     ON CONFLICT (path) DO UPDATE SET holder = excluded.holder, holder_display_name = "
    "excluded.holder_display_name, device = excluded.device, device_name = excluded.device_name";
constexpr std::string_view kMarkerUpsert =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// A signed decimal with one optional sign, within 64 bits.
std::optional<std::int64_t> parse_cursor(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::string digits = negative ? "-" : "";
  digits.append(text);
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

sqlite::Result<void> write_lock_row(sqlite::Statement& upsert, std::string_view path, const ServerLock& lock) {
  return upsert.run_with(path, lock.holder, lock.holder_display_name, lock.device, lock.device_name);
}

sqlite::Result<void> delete_row(sqlite::Statement& remove, std::string_view path) {
  return remove.run_with(path);
}

// Gives each row of the vector its id: the base's for the same path and text, else its own.
// The paths are shared in one walk along both tables; the ids, whose looks wait on memory, are then
// given in runs side by side to the rows whose ids were kept aside (the vector's first rows; any after
// them have theirs).
void settle_server_ids(ServerFiles& files, const BaseMap* base, const PendingIds& pending) {
  std::vector<const BaseEntry*> theirs_of;
  if (base) {
    theirs_of.reserve(files.vector_rows());
    files.share_paths_with(*base,
                           [&](std::size_t, ServerFile&, const BaseEntry* theirs) { theirs_of.push_back(theirs); });
  }
  const std::size_t rows = std::min(files.vector_rows(), pending.ids.size());
  in_runs_beside(rows, [&](std::size_t from, std::size_t to) {
    files.visit_vector_rows(from, to, [&](std::size_t row, ServerFile& file) {
      // The base's id a few rows on, which that row's match reads and counts itself in, asked for now.
      if (row + kIdsAhead < theirs_of.size() && theirs_of[row + kIdsAhead])
        theirs_of[row + kIdsAhead]->hash.prefetch_count();
      if (!file.hash.empty()) return;  // a later row of the same path gave it its own
      const BaseEntry* theirs = row < theirs_of.size() ? theirs_of[row] : nullptr;
      if (theirs && theirs->hash == pending.ids[row])
        file.hash = theirs->hash;
      else
        file.hash = ContentId(pending.ids[row]);
    });
  });
}

// The server's files read from part of their table and, with ids given later, the text of the ids of
// the rows that came in order.
struct ServerFilesPart {
  ServerFiles files;
  PendingIds pending;
};

// The files whose row id lies in [from, to] into `part`, with room made for `room` rows; with
// `later_ids`, a row in order goes to the end of the vector with its id's text kept in `part.pending`,
// one out of order (rare) beside it with its id. False when a row cannot be read.
bool read_server_file_rows(sqlite::Connection& conn, std::int64_t from, std::int64_t to, ServerFilesPart& part,
                           std::size_t room, bool later_ids) {
  auto select = conn.prepare("SELECT path, hash, size, revision FROM server_files WHERE rowid >= ?1 AND rowid <= ?2");
  if (!select || !select->bind_all(from, to)) return false;
  ServerFiles& files = part.files;
  files.reserve(room);
  files.expect_text(room * kPathBytesAtLeast);
  if (later_ids) part.pending.reserve(room);
  std::string_view last;  // the path of the vector's last row
  for (;;) {
    auto row = select->step();
    if (!row) return false;
    if (!*row) break;
    auto path = select->text_view(0);
    auto hash = select->text_view(1);
    auto size = select->integer(2);
    auto revision = select->integer(3);
    if (!path || !hash || !size || !revision) return false;
    const bool in_order = later_ids && (files.empty() || last < *path);
    auto [at, placed] =
        files.insert_or_assign(*path, ServerFile{in_order ? ContentId() : ContentId(*hash), *size, *revision});
    if (!in_order) continue;
    if (!placed) {
      at->second.hash = ContentId(*hash);
      continue;
    }
    last = at->first;
    part.pending.keep(*hash);
  }
  return true;
}

// Puts the later half's rows that came in order after the first's, their ids still to be given, when
// they all sort after them and every row of the first half waits for its id; else they get their ids
// first and go in row by row. The later half's rows that came out of order (files added since the
// table was last written whole, whose row ids are the last) have their ids and go in after them.
void join_server_files(ServerFilesPart& first, ServerFilesPart&& later) {
  ServerFiles aside = later.files.take_rows_aside();
  if (first.files.takes_at_end(later.files) && first.pending.ids.size() == first.files.vector_rows()) {
    first.files.append(std::move(later.files));
    first.pending.append(std::move(later.pending));
  } else {
    const std::size_t waiting = std::min(later.files.vector_rows(), later.pending.ids.size());
    later.files.visit_vector_rows(
        0, waiting, [&](std::size_t row, ServerFile& file) { file.hash = ContentId(later.pending.ids[row]); });
    first.files.append(std::move(later.files));
  }
  for (auto& [path, file] : aside) first.files.insert_or_assign(path, std::move(file));
}

// The view as stored, read through `conn`; `finish` sees its files before they are shared. With
// `pending`, rows read in order may get their ids only in `finish` (see PendingIds).
std::optional<ServerView> read_server_view(sqlite::Connection& conn, PendingIds* pending,
                                           const std::function<void(ServerFiles&)>& finish,
                                           const OpenBeside& open_beside = {},
                                           const std::function<void()>& after_markers = {}) {
  auto marker_stmt = conn.prepare("SELECT value FROM kv WHERE key = ?1");
  if (!marker_stmt) return std::nullopt;
  // Some(none) when there is no row; none when the read failed.
  auto marker = [&](std::string_view key) -> std::optional<std::optional<std::string>> {
    marker_stmt->reset();
    if (!marker_stmt->bind_all(key)) return std::nullopt;
    auto row = marker_stmt->step();
    if (!row) return std::nullopt;
    if (!*row) return std::optional<std::string>{};
    auto value = marker_stmt->text(0);
    if (!value) return std::nullopt;
    return std::optional<std::string>{std::move(*value)};
  };

  ServerView view;
  auto cursor_text = marker("cursor");
  if (!cursor_text || !*cursor_text) return std::nullopt;
  auto cursor = parse_cursor(**cursor_text);
  if (!cursor) return std::nullopt;
  view.cursor = *cursor;
  auto stale = marker("locks_stale");
  if (!stale) return std::nullopt;
  view.locks_stale = *stale == std::optional<std::string>("1");
  auto epoch = marker("epoch");
  if (!epoch) return std::nullopt;
  view.epoch = std::move(*epoch);
  // A statement left on its row keeps the connection on the version it read: the list's halves would
  // then not see another writer's commit between them (commits_seen stands still) and could be joined
  // from two versions. The markers may be older than the rows; the feed read from them brings those
  // rows' paths up to date again.
  marker_stmt->reset();
  if (after_markers) after_markers();

  const std::size_t rows = rows_to_expect(conn, "server_files");
  ContentId::reserve(rows);  // mostly the same ids in each of the three tables
  auto read_part = [&](sqlite::Connection& on, std::int64_t from, std::int64_t to, ServerFilesPart& part,
                       std::size_t room) {
    return read_server_file_rows(on, from, to, part, room, pending != nullptr);
  };
  ServerFilesPart whole;
  if (!read_in_halves(conn, rows, whole, read_part, open_beside, join_server_files)) return std::nullopt;
  auto files = std::make_shared<ServerFiles>(std::move(whole.files));
  if (pending) *pending = std::move(whole.pending);
  finish(*files);
  files->compact(true);
  files->fit();
  view.files = std::move(files);

  auto locks_stmt = conn.prepare("SELECT path, holder, holder_display_name, device, device_name FROM locks");
  if (!locks_stmt) return std::nullopt;
  for (;;) {
    auto row = locks_stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    std::optional<std::string> texts[5];
    for (int column = 0; column < 5; ++column) {
      auto value = locks_stmt->text(column);
      if (!value) return std::nullopt;
      texts[column] = std::move(*value);
    }
    view.locks.insert_or_assign(std::move(*texts[0]), ServerLock{std::move(*texts[1]), std::move(*texts[2]),
                                                                 std::move(*texts[3]), std::move(*texts[4])});
  }
  return view;
}

}  // namespace

sqlite::Result<void> write_server_file_row(sqlite::Statement& upsert, std::string_view path, const ServerFile& file) {
  return upsert.run_with(path, file.hash, file.size, file.revision);
}

std::optional<ServerView> StateDb::load_server_view() {
  // The paths the base holds too keep the base's text. A workspace opening reads the base beside this
  // and holds the mirror while it does: the wait ends when the base is there.
  auto share_base_paths = [this](ServerFiles& files) {
    std::lock_guard mirror_lock(mirror_mutex_);
    if (mirror_.base) files.share_paths_with(*mirror_.base);
  };
  if (auto reader = open_reader()) {
    PendingIds pending;
    auto share_base = [&](ServerFiles& files) { settle_server_ids(files, mirrored_base().get(), pending); };
    if (auto view = read_server_view(
            *reader, &pending, share_base, [this] { return open_reader(); }, after_view_markers_read))
      return view;
  }
  // The whole read holds the connection; the base's text is taken after it, since the mirror is never
  // waited for while holding the connection. The files are not published before this returns.
  ServerFiles* read_files = nullptr;
  std::optional<ServerView> files_read;
  {
    std::lock_guard conn_lock(conn_mutex_);
    files_read = read_server_view(conn_, nullptr, [&](ServerFiles& files) { read_files = &files; });
  }
  if (files_read && read_files) share_base_paths(*read_files);
  return files_read;
}

std::expected<void, StoreError> StateDb::apply_server_state(const ServerView& state, const DirtyPaths* dirty) {
  return write_with_recovery([&] { return write_server_state(state, dirty); });
}

sqlite::Result<void> StateDb::write_server_state(const ServerView& state, const DirtyPaths* dirty) {
  std::lock_guard conn_lock(conn_mutex_);
  auto written = conn_.transaction([&]() -> sqlite::Result<void> {
    // Read under `conn`: a rebuild that ran while this write waited for it has emptied both tables,
    // and only a full write makes them current again.
    const bool full = dirty == nullptr || full_server_rewrite_.load();
    auto file_upsert = conn_.cached(kFileUpsert);
    if (!file_upsert) return std::unexpected(file_upsert.error());
    auto lock_upsert = conn_.cached(kLockUpsert);
    if (!lock_upsert) return std::unexpected(lock_upsert.error());
    static const ServerFiles kNoFiles;
    const ServerFiles& files = state.files ? *state.files : kNoFiles;
    if (!full) {
      auto file_delete = conn_.cached("DELETE FROM server_files WHERE path = ?1");
      if (!file_delete) return std::unexpected(file_delete.error());
      auto lock_delete = conn_.cached("DELETE FROM locks WHERE path = ?1");
      if (!lock_delete) return std::unexpected(lock_delete.error());
      for (const auto& path : *dirty) {
        auto file = files.find(path);
        auto ran = file != files.end() ? write_server_file_row(*file_upsert, path, file->second)
                                       : delete_row(*file_delete, path);
        if (!ran) return ran;
        auto lock = state.locks.find(path);
        ran = lock != state.locks.end() ? write_lock_row(*lock_upsert, path, lock->second)
                                        : delete_row(*lock_delete, path);
        if (!ran) return ran;
      }
    } else {
      if (auto cleared = conn_.exec("DELETE FROM server_files; DELETE FROM locks;"); !cleared) return cleared;
      for (const auto& [path, file] : files) {
        if (auto ran = write_server_file_row(*file_upsert, path, file); !ran) return ran;
      }
      for (const auto& [path, lock] : state.locks) {
        if (auto ran = write_lock_row(*lock_upsert, path, lock); !ran) return ran;
      }
    }
    auto marker = conn_.cached(kMarkerUpsert);
    if (!marker) return std::unexpected(marker.error());
    auto ran = marker->run_with("cursor", std::to_string(state.cursor));
    if (ran) {
      ran = marker->run_with("locks_stale", state.locks_stale ? "1" : "0");
    }
    if (!ran) return ran;
    if (!state.epoch) return conn_.exec("DELETE FROM kv WHERE key = 'epoch'");
    auto epoch = conn_.prepare(
        "INSERT INTO kv (key, value) VALUES ('epoch', ?1) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!epoch) return std::unexpected(epoch.error());
    return epoch->run_with(*state.epoch);
  });
  if (written) full_server_rewrite_.store(false);
  return written;
}

}  // namespace norvane::local_db
