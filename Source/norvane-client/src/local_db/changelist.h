// The pending local changes of a workspace and the rules by which moves are recorded.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace norvane::local_db {

// Where a moved file came from.
struct MoveEntry {
  std::string from;       // the path the server knows, kept through later moves
  bool detected = false;  // found by comparing files; stays true only when every step was

  // {"from":...,"detected":...}
  std::string serialize() const;
  bool operator==(const MoveEntry&) const = default;
};

// Sets and maps are ordered by the bytes of their UTF-8 keys.
struct Changelist {
  std::set<std::string, std::less<>> add;
  std::set<std::string, std::less<>> del;
  std::set<std::string, std::less<>> del_folders;       // JSON key "delFolders"
  std::map<std::string, MoveEntry, std::less<>> moves;  // new path -> where it came from

  // Reads the stored JSON text; the error is the JSON reader's description of the fault.
  static std::expected<Changelist, std::string> from_json(std::string_view text);

  // Records that the file at `from` is now at `to`.
  void record_move(std::string_view from, std::string_view to, bool detected);
  // Turns the move recorded under `path` into an add of `path` and a delete of its source.
  std::optional<MoveEntry> split_move(std::string_view path);
  // Source path -> new path. Borrows this changelist's strings; valid until it changes.
  std::map<std::string_view, std::string_view> moved_paths() const;

  bool operator==(const Changelist&) const = default;
};

// The compact JSON form: keys add, del, delFolders, moves, each always written, in path order.
std::string write_changelist_json(const Changelist& changelist);

}  // namespace norvane::local_db
