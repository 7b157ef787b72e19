/*
 * Keeps the pending adds, deletes, folder deletes and moves of a workspace consistent as files
 * move, and converts them to and from JSON. Reading goes through record types that mirror the
 * stored layout and then into ordered sets and maps; writing walks those containers directly, so
 * equal changelists give identical text. Moves are keyed by the new path and point back to the
 * path the server knows, which is why recording a move has to look up and clean up earlier
 * entries.
 */
#include "local_db/changelist.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "json.h"

namespace norvane::local_db {

namespace {

// The stored forms, read through the record engine and then turned into the in-memory sets.
struct MoveEntryRecord {
  std::string from;
  bool detected = false;
  static constexpr std::string_view json_name = "MoveEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::required("from", &MoveEntryRecord::from),
                      json::required("detected", &MoveEntryRecord::detected)};
  }
};

// The order of json_fields matters: the reader also accepts an array in place of the object and
// fills the fields by position. json_name turns up in the reader's error texts.
struct ChangelistRecord {
  std::vector<std::string> add;
  std::vector<std::string> del;
  std::vector<std::string> del_folders;
  std::map<std::string, MoveEntryRecord> moves;
  static constexpr std::string_view json_name = "Changelist";
  static constexpr auto json_fields() {
    return std::tuple{json::required("add", &ChangelistRecord::add), json::required("del", &ChangelistRecord::del),
                      json::required("delFolders", &ChangelistRecord::del_folders),
                      json::required("moves", &ChangelistRecord::moves)};
  }
};

// Writes the key even for an empty set, as the reader requires all four. The comma between fields
// is left to the caller.
void write_set(json::Writer& w, std::string_view key, const std::set<std::string, std::less<>>& set) {
  w.key(key);
  w.put('[');
  bool first = true;
  for (const auto& path : set) {
    if (!first) w.put(',');
    first = false;
    w.string(path);
  }
  w.put(']');
}

void write_move(json::Writer& w, const MoveEntry& entry) {
  w.put('{');
  w.key("from");
  w.string(entry.from);
  w.put(',');
  w.key("detected");
  w.boolean(entry.detected);
  w.put('}');
}

}  // namespace

std::string MoveEntry::serialize() const {
  json::Writer w;
  write_move(w, *this);
  // The text is a member of a local, which a plain return would copy.
  return std::move(w.out);
}

// Repeated paths collapse in the sets. The lists are not checked against each other, so one path
// may be in both add and del.
std::expected<Changelist, std::string> Changelist::from_json(std::string_view text) {
  auto record = json::parse<ChangelistRecord>(text);
  if (!record) return std::unexpected(record.error().text());
  Changelist changelist;
  changelist.add.insert(record->add.begin(), record->add.end());
  changelist.del.insert(record->del.begin(), record->del.end());
  changelist.del_folders.insert(record->del_folders.begin(), record->del_folders.end());
  for (auto& [path, entry] : record->moves) {
    changelist.moves.emplace(path, MoveEntry{std::move(entry.from), entry.detected});
  }
  return changelist;
}

std::string write_changelist_json(const Changelist& changelist) {
  json::Writer w;
  w.put('{');
  write_set(w, "add", changelist.add);
  w.put(',');
  write_set(w, "del", changelist.del);
  w.put(',');
  write_set(w, "delFolders", changelist.del_folders);
  w.put(',');
  w.key("moves");
  w.put('{');
  bool first = true;
  for (const auto& [path, entry] : changelist.moves) {
    if (!first) w.put(',');
    first = false;
    w.key(path);
    write_move(w, entry);
  }
  w.raw("}}");
  return std::move(w.out);
}

void Changelist::record_move(std::string_view from, std::string_view to_path, bool detected) {
  // Both paths are copied first: they may be strings of the entries this removes.
  std::string source(from);
  const std::string to(to_path);
  bool flag = detected;
  if (auto earlier = moves.find(from); earlier != moves.end()) {
    source = std::move(earlier->second.from);
    // One step made by command is enough to clear the flag for the whole chain.
    flag = detected && earlier->second.detected;
    moves.erase(earlier);
  }
  // A source has one new path at most: with b from a on record, moving a to c drops b.
  std::erase_if(moves, [&](const auto& entry) { return entry.second.from == source; });
  // These two clean-ups come before the return below so that a move back home clears its marks as
  // well. With a in both add and del, a to b clears the delete, b to a clears the add, and nothing
  // is left.
  if (auto found = del.find(source); found != del.end()) del.erase(found);
  if (auto found = add.find(to); found != add.end()) add.erase(found);
  if (source == to) return;  // back where the server has it
  moves.insert_or_assign(to, MoveEntry{std::move(source), flag});
}

std::optional<MoveEntry> Changelist::split_move(std::string_view path) {
  auto found = moves.find(path);
  if (found == moves.end()) return std::nullopt;
  auto node = moves.extract(found);  // keeps the key alive: `path` may be that very string
  // The source is copied because the entry itself is returned; the key is no longer needed and can
  // be moved.
  del.insert(node.mapped().from);
  add.insert(std::move(node.key()));
  return std::move(node.mapped());
}

std::map<std::string_view, std::string_view> Changelist::moved_paths() const {
  // Entries come in ascending new-path order, so for a shared source the greater new path wins.
  std::map<std::string_view, std::string_view> view;
  for (const auto& [to, entry] : moves) view.insert_or_assign(entry.from, to);
  return view;
}

}  // namespace norvane::local_db
