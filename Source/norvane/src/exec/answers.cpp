// The JSON answers of the workspace-file commands: file-status entries, revision, history and lock rows.
#include "exec/files.h"
#include "overload.h"

namespace norvane::exec::files {

namespace {

using Object = json::Value::Object;
using workspace::FileState;

// An absent text becomes JSON null, for keys that must stay in the answer even without a value.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// Turns the server's verbs into the answer's past forms. A word not listed, such as "rollback",
// reads as "edited" instead of failing.
std::string_view change_word(std::string_view change) {
  if (change == "add") return "added";
  if (change == "delete") return "deleted";
  if (change == "rename") return "renamed";
  return "edited";
}

// Keeps the order of the input; an empty list is written as [] and not as null, so readers can
// always iterate over it.
json::Value path_list(const std::vector<std::string>& paths) {
  json::Value::Array list;
  list.reserve(paths.size());
  for (const auto& path : paths) list.emplace_back(path);
  return json::Value(std::move(list));
}

// Shared by the revert and move answers, so a pair has the same two keys in each of them.
json::Value move_pair(const std::string& from, const std::string& to) {
  return json::Value(Object{{"from", json::Value(from)}, {"to", json::Value(to)}});
}

}  // namespace

// The three lists "conflicts", "missing" and "paths" are written even when empty; "outdated"
// appears only when it has something in it.
json::Value answer_value(const ops::checkout::CheckoutResult& result) {
  json::Value::Array conflicts;
  for (const auto& c : result.conflicts)
    conflicts.push_back(json::Value(Object{{"deviceName", json::Value(c.device_name)},
                                           {"path", json::Value(c.path)},
                                           {"username", json::Value(c.username)}}));
  Object answer{{"conflicts", json::Value(std::move(conflicts))},
                {"missing", path_list(result.missing)},
                {"paths", path_list(result.paths)}};
  // Object orders its members by key, so adding one late doesn't put it last in the text:
  // "outdated" still comes before "paths".
  if (!result.outdated.empty()) answer.emplace("outdated", path_list(result.outdated));
  return json::Value(std::move(answer));
}

// Six lists are present in every answer, empty or not; "discarded" and "movedBack" are left out
// when there is nothing to tell.
json::Value answer_value(const ops::revert::RevertResult& result) {
  Object answer{{"readOnlyFailed", path_list(result.read_only_failed)},
                {"released", path_list(result.released)},
                {"restored", path_list(result.restored)},
                {"reverted", path_list(result.reverted)},
                {"skipped", path_list(result.skipped)},
                {"unmarkedAdd", path_list(result.unmarked_add)}};
  if (!result.discarded.empty()) answer.emplace("discarded", path_list(result.discarded));
  if (!result.moved_back.empty()) {
    json::Value::Array moves;
    for (const auto& [from, to] : result.moved_back) moves.push_back(move_pair(from, to));
    answer.emplace("movedBack", json::Value(std::move(moves)));
  }
  return json::Value(std::move(answer));
}

// "upToDate" is passed on from the pull result and not worked out from the lists, so an empty
// "pulled" alone doesn't imply it.
json::Value answer_value(const ops::pull::PullResult& result) {
  return json::Value(Object{{"pulled", path_list(result.pulled)},
                            {"skippedCheckedOut", path_list(result.skipped_checked_out)},
                            {"upToDate", json::Value(result.up_to_date)}});
}

json::Value answer_value(const ops::rollback::RollbackResult& result) {
  return json::Value(Object{{"revision", json::Value(result.revision)}});
}

json::Value answer_value(const ops::add::AddResult& result) {
  return json::Value(Object{{"paths", path_list(result.paths)}});
}

// Both members are lists of paths, not numbers.
json::Value answer_value(const ops::delete_::FileCounts& result) {
  return json::Value(Object{{"files", path_list(result.files)}, {"folders", path_list(result.folders)}});
}

// One move is the bare pair with no list around it; the MoveResult form below wraps its pairs in
// "moves" and adds the mode.
json::Value answer_value(const ops::moves::MovePair& result) {
  return move_pair(result.from, result.to);
}

json::Value answer_value(const ops::moves::MoveResult& result) {
  json::Value::Array moves;
  for (const auto& m : result.moves) moves.push_back(move_pair(m.from, m.to));
  return json::Value(Object{{"mode", json::Value(result.mode)}, {"moves", json::Value(std::move(moves))}});
}

// Conflicts and submitted paths stand side by side in one answer, so a reader has to look at
// "conflicts" as well as at the revision.
json::Value answer_value(const ops::submit::SubmitResult& result) {
  json::Value::Array conflicts;
  for (const auto& c : result.conflicts) {
    Object conflict{{"path", json::Value(c.path)}, {"reason", json::Value(c.reason)}};
    // Written only when true.
    if (c.naming) conflict.emplace("naming", json::Value(true));
    conflicts.push_back(json::Value(std::move(conflict)));
  }
  return json::Value(Object{{"conflicts", json::Value(std::move(conflicts))},
                            {"readOnlyFailed", path_list(result.read_only_failed)},
                            {"revision", json::Value(result.revision)},
                            {"submitted", path_list(result.submitted)},
                            {"submittedFolders", path_list(result.submitted_folders)}});
}

// Builds the entry in two parts: the visit gives the detail that belongs to the state, and
// wire_tag names the state itself. The visitor has no catch-all, so a new alternative of FileState
// doesn't compile until it gets a lambda here, and each lambda must return json::Value. States
// with nothing to add give null.
json::Value status_entry_json(std::string_view path, const FileState& state) {
  namespace w = workspace;
  json::Value detail =
      std::visit(Overload{
                     [](const w::Modified&) { return json::Value(); },
                     [](const w::Outdated& s) {
                       return json::Value(Object{{"headRevision", json::Value(s.head_revision)},
                                                 {"withChanges", json::Value(s.with_changes)}});
                     },
                     [](const w::CheckedOutByMe& s) {
                       // The detail is written when the flag is false too, as {"modified":false},
                       // so it differs from a state without detail.
                       return json::Value(Object{{"modified", json::Value(s.modified)}});
                     },
                     [](const w::LockedByOther& s) {
                       return json::Value(Object{{"holder", json::Value(s.holder)},
                                                 {"holderDisplayName", json::Value(s.holder_display_name)}});
                     },
                     [](const w::LockedByMeElsewhere& s) {
                       return json::Value(Object{{"deviceName", json::Value(s.device_name)}});
                     },
                     [](const w::MarkedForAdd&) { return json::Value(); },
                     [](const w::MarkedForDelete&) { return json::Value(); },
                     [](const w::NotAdded&) { return json::Value(); },
                     [](const w::NamingIssue& s) {
                       return json::Value(Object{{"reason", json::Value(s.reason)}});
                     },
                     [](const w::MovedHere& s) {
                       // Both texts come from the same optional, so "blockedBy" and
                       // "blockedByDisplayName" are either both filled or both null, and neither
                       // key is ever dropped.
                       std::optional<std::string> holder, name;
                       if (s.blocked_by) {
                         holder = s.blocked_by->holder;
                         name = s.blocked_by->holder_display_name;
                       }
                       return json::Value(Object{{"blockedBy", optional_text(holder)},
                                                 {"blockedByDisplayName", optional_text(name)},
                                                 {"detected", json::Value(s.detected)},
                                                 {"from", json::Value(s.from)}});
                     },
                     [](const w::MovedAway& s) {
                       return json::Value(Object{{"to", json::Value(s.to)}});
                     },
                 },
                 state);
  // "detail" is present for every state, as null where there is none.
  return json::Value(Object{
      {"detail", std::move(detail)}, {"path", json::Value(path)}, {"status", json::Value(workspace::wire_tag(state))}});
}

// Reshapes the server's raw reply, so it has to put up with any JSON: a reply without a
// "revisions" array gives an empty list and no error.
json::Value serialize_revision(const json::Value& reply) {
  json::Value::Array rows;
  const json::Value* revisions = reply.find("revisions");
  if (revisions == nullptr || !revisions->is_array()) return json::Value(std::move(rows));
  for (const json::Value& element : *revisions->if_array()) {
    // Copies a member as it stands, whatever its type, and gives null when it is missing. Members
    // not asked for below are dropped, and the server's "at" is renamed to "date".
    auto copied = [&](std::string_view key) {
      const json::Value* member = element.find(key);
      return member ? *member : json::Value();
    };
    rows.push_back(json::Value(Object{{"author", copied("author")},
                                      {"changes", copied("changes")},
                                      {"date", copied("at")},
                                      {"description", copied("description")},
                                      {"number", copied("number")}}));
  }
  return json::Value(std::move(rows));
}

// Six keys are in every row; the others appear only with a value and are never null, unlike in the
// revision rows above.
json::Value serialize_change(const protocol::HistoryEntry& entry) {
  Object row{{"author", json::Value(entry.author)}, {"change", json::Value(change_word(entry.change))},
             {"date", json::Value(entry.at)},       {"description", json::Value(entry.description)},
             {"path", json::Value(entry.path)},     {"revision", json::Value(entry.revision)}};
  if (entry.from) row.emplace("fromPath", json::Value(*entry.from));
  // Hash and size go together: with only one of them known, neither is written.
  if (entry.hash && entry.size) {
    row.emplace("hash", json::Value(*entry.hash));
    row.emplace("size", json::Value(*entry.size));
  }
  // The key in the answer is "revertedTo", not the protocol's field name.
  if (entry.rolledBackTo) row.emplace("revertedTo", json::Value(*entry.rolledBackTo));
  return json::Value(std::move(row));
}

// Tells whether a path is one of the named ones or lies in a named folder. An empty list matches
// nothing here, so the caller must treat "no names given" itself.
bool under_named(std::string_view path, const Paths& named) {
  for (const auto& name : named) {
    // An empty name stands for the root and matches every path.
    if (name.empty() || path == name) return true;
    // The character after the name must be a slash: "Art" covers "Art/x.png", but in
    // "Artwork/y.png" the next one is "w". Testing the length first keeps the index inside the
    // path.
    if (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/') return true;
  }
  return false;
}

// Keeps the order of the locks and filters them by the named paths; the result is an array even
// when nothing matches.
json::Value serialize_lock_rows(const std::vector<protocol::LockView>& locks, const Paths& named) {
  json::Value::Array rows;
  for (const auto& lock : locks) {
    // No names means no filter. Without the empty test, under_named would reject every lock.
    if (!named.empty() && !under_named(lock.path, named)) continue;
    rows.push_back(json::Value(Object{{"deviceName", json::Value(lock.deviceName)},
                                      {"holder", json::Value(lock.holder)},
                                      {"holderDisplayName", json::Value(lock.holderDisplayName)},
                                      {"path", json::Value(lock.path)}}));
  }
  return json::Value(std::move(rows));
}

}  // namespace norvane::exec::files
