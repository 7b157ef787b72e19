// One batch of feed events applied to a workspace's cached server view.
#include <algorithm>

#include "cache/cache.h"
#include "names.h"
#include "workspace/server_view.h"

namespace norvane::cache {

namespace {

// The pointer leads into the event's payload, so it is good only while the event lives and its
// payload is unchanged.
const json::Value* member(const protocol::FeedEvent& event, std::string_view key) {
  auto it = event.payload.find(key);
  return it == event.payload.end() ? nullptr : &it->second;
}

// A missing member and one that isn't text both read as an empty string, so callers can't tell
// them apart.
std::string text_member(const protocol::FeedEvent& event, std::string_view key) {
  const json::Value* v = member(event, key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}

// The texts of a list made only of texts; empty otherwise.
std::vector<std::string> text_list(const protocol::FeedEvent& event, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = member(event, key);
  const auto* list = v ? v->if_array() : nullptr;
  if (!list) return out;
  for (const auto& item : *list) {
    const std::string* s = item.if_string();
    // One item of another type discards the texts gathered so far: "p", 5 gives an empty list, not
    // "p".
    if (!s) return {};
    out.push_back(*s);
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// All checks come before the first write, so a change with a bad path, old path or hash is dropped
// whole and marks nothing as pending.
void apply_change(ServerView& view, ViewChanges& changes, const protocol::RevisionChange& change,
                  std::uint64_t revision) {
  if (!protocol::names::is_valid_path(change.path)) return;
  if (change.from && !protocol::names::is_valid_path(*change.from)) return;
  if (change.hash && !workspace::is_hash_hex(*change.hash)) return;
  // A move is an erase of the old path and an insert of the new one. Both are marked, so moving
  // "m" to "z" reports "m" and "z".
  if (change.from) {
    view.own_files().erase(*change.from);
    view.pending.insert(*change.from);
    changes.changed_paths.insert(*change.from);
  }
  view.pending.insert(change.path);
  changes.changed_paths.insert(change.path);
  if (change.op == "delete") {
    // The lookup comes first because own_files() may copy the whole map, which a delete of an
    // unknown path doesn't need. The path has been marked as changed by then all the same.
    if (view.files->contains(change.path)) view.own_files().erase(change.path);
  } else if (change.hash && change.size) {
    view.own_files().insert_or_assign(change.path, ServerFile{*change.hash, static_cast<std::int64_t>(*change.size),
                                                              static_cast<std::int64_t>(revision)});
  }
}

}  // namespace

// Only an unsigned integer value counts; the text "7", -7 and 7.0 all give 0, which is then looked
// up like any other revision number.
std::uint64_t event_revision(const protocol::FeedEvent& event) {
  const json::Value* v = member(event, "revision");
  const std::uint64_t* n = v ? v->if_u64() : nullptr;
  return n ? *n : 0;
}

ServerFiles& ServerView::own_files() {
  // A map assigned to `files` from elsewhere doesn't match `writable_` and may be a const object,
  // so it is copied before the cast below. A use count above one means a reader still holds the
  // map and must not see it change.
  if (files.get() != writable_ || files.use_count() != 1) install_files(std::make_shared<ServerFiles>(*files));
  // Made by this view as a non-const map, and held by nobody else.
  return const_cast<ServerFiles&>(*files);
}

void ServerView::install_files(std::shared_ptr<ServerFiles> map) {
  // The address is taken before the move, which leaves `map` null.
  writable_ = map.get();
  files = std::move(map);
}

ViewChanges apply_feed_events(ServerView& view, FeedBatch batch, std::string_view handle) {
  ViewChanges changes;
  for (const auto& event : batch.events) {
    if (event.kind == "revision") {
      const std::uint64_t r = event_revision(event);
      if (auto it = batch.revisions.find(r); it != batch.revisions.end())
        for (const auto& change : it->second) apply_change(view, changes, change, r);
    } else if (event.kind == "lock") {
      view.locks_stale = true;
    } else if (event.kind == "unlock") {
      view.locks_stale = true;
      const json::Value* forced = member(event, "forced");
      // The value must be the boolean true; the text "true" does not count as forced.
      if (forced && forced->if_bool() && *forced->if_bool())
        changes.forced_unlocks.push_back(
            {text_list(event, "paths"), text_member(event, "holder"), text_member(event, "by")});
    } else if (event.kind == "member") {
      const json::Value* who = member(event, "handle");
      if (text_member(event, "change") == "removed" && who && who->if_string() &&
          equal_ignoring_ascii_case(*who->if_string(), handle))
        changes.removed_from_project = true;
    }
    // Taking the maximum keeps an event with a lower seq from moving the position back.
    view.cursor = std::max(view.cursor, event.seq);
  }
  view.cursor = std::max(view.cursor, batch.cursor);
  // An epoch the view already holds stays; the batch's is taken only when there is none.
  if (!view.epoch) view.epoch = std::move(batch.epoch);
  if (batch.locks) {
    auto note = [&](const std::string& path) {
      view.pending.insert(path);
      changes.changed_paths.insert(path);
    };
    // Old and new lists are compared before the old one is replaced. This loop finds locks that
    // are gone or whose holder record differs, the next one finds new locks; an unchanged lock
    // marks nothing.
    for (const auto& [path, holder] : view.locks) {
      auto it = batch.locks->find(path);
      if (it == batch.locks->end() || !(it->second == holder)) note(path);
    }
    for (const auto& [path, holder] : *batch.locks)
      if (!view.locks.contains(path)) note(path);
    view.locks = std::move(*batch.locks);
    // Cleared only when a full list arrived, and after the events, since a lock event in this same
    // batch has set it.
    view.locks_stale = false;
  }
  // Runs for an empty batch too, so a moved cursor and rows left pending by an earlier write still
  // get their turn.
  workspace::write_server_files_and_locks(view, changes);
  return changes;
}

}  // namespace norvane::cache
