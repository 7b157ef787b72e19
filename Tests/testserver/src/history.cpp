/*
 * Keeps a project's revisions as a list of changes and, beside it, the tree of files those changes
 * add up to. Committing updates both together, so the tree always equals a replay of the whole
 * list. The queries read one or both without changing them, and a rollback only builds a change,
 * which takes effect once it is committed.
 */
#include "history.h"

namespace testserver {

const Revision* History::revision(std::uint64_t number) const {
  if (number == 0 || number > revisions_.size()) return nullptr;
  return &revisions_[number - 1];
}

// A rename carries the counters over from the old path, so the count follows the file. A file at
// revision_count 3 that is edited and renamed in revision 7 ends at 4: the edit stores 7 as its
// last revision, and the rename then adds nothing. A delete drops the counters, so a later add
// starts at 1.
void History::apply(Tree& tree, const Change& c, std::uint64_t number) {
  std::uint64_t count = 0, last = 0;
  if (c.op == "delete") {
    tree.erase(c.path);
    return;
  }
  if (c.op == "rename" && c.from) {
    auto it = tree.find(*c.from);
    if (it != tree.end()) {
      count = it->second.revision_count;
      last = it->second.revision;
      tree.erase(it);
    }
  } else if (auto it = tree.find(c.path); it != tree.end()) {
    count = it->second.revision_count;
    last = it->second.revision;
  }
  // A revision counts once, however many of its changes touch the file.
  tree[c.path] = FileState{c.hash.value_or(""), c.size.value_or(0), number, count + (last == number ? 0 : 1)};
}

std::uint64_t History::commit(std::string author, std::string at, std::string description,
                              std::vector<Change> changes) {
  std::uint64_t number = revisions_.size() + 1;
  // Changes apply in list order, since a later one may build on the path an earlier one left.
  for (const auto& c : changes) apply(tree_, c, number);
  revisions_.push_back({number, std::move(author), std::move(at), std::move(description), std::move(changes)});
  return number;
}

TreePage History::tree_page(const std::optional<std::string>& after, std::size_t limit) const {
  TreePage page;
  // upper_bound needs no exact match, so paging goes on even if the file named by `after` has
  // since been deleted.
  auto it = after ? tree_.upper_bound(*after) : tree_.begin();
  for (; it != tree_.end() && page.files.size() < limit; ++it) page.files.emplace_back(it->first, it->second);
  if (it != tree_.end() && !page.files.empty()) page.next = page.files.back().first;
  return page;
}

RevisionPage History::revision_page(const Revision& r, std::uint64_t after_seq, std::size_t limit) const {
  RevisionPage page{&r, {}, false};
  if (after_seq >= r.changes.size()) return page;  // past the last change (also where after_seq + 1 would wrap)
  // The page holds pointers into `r`, so it must not outlive that revision.
  for (std::uint64_t seq = after_seq + 1; seq <= r.changes.size(); ++seq) {
    if (page.changes.size() == limit) {
      page.more = true;
      break;
    }
    page.changes.emplace_back(seq, &r.changes[seq - 1]);
  }
  return page;
}

std::vector<const Revision*> History::log(std::size_t limit, std::optional<std::uint64_t> before) const {
  std::vector<const Revision*> out;
  std::uint64_t top = revisions_.size();
  // With 10 revisions, `before` 5 starts at 4, 0 gives nothing, and 11 or more starts at the
  // newest.
  if (before && *before <= top) top = *before == 0 ? 0 : *before - 1;
  for (std::uint64_t n = top; n >= 1 && out.size() < limit; --n) out.push_back(&revisions_[n - 1]);
  return out;
}

std::vector<HistoryEntry> History::file_history(const std::string& path, std::size_t limit) const {
  std::vector<HistoryEntry> out;
  std::string current = path;
  for (auto r = revisions_.rbegin(); r != revisions_.rend() && out.size() < limit; ++r) {
    for (auto c = r->changes.rbegin(); c != r->changes.rend() && out.size() < limit; ++c) {
      // The file met so far came to `current` after an older one moved away from it: what came
      // before belongs to that one, under its new name.
      if (!out.empty() && c->op == "rename" && c->from == current && c->path != current) return out;
      if (c->path != current) continue;
      out.push_back({r->number, c->op, c->path, c->from, c->op == "delete" ? std::nullopt : c->hash,
                     c->op == "delete" ? std::nullopt : c->size, r->author, r->at, r->description, c->rolled_back_to});
      // Older changes know the file by its former name: for a file added as a, then renamed to b,
      // the history of b goes on with a.
      if (c->op == "rename" && c->from) current = *c->from;
    }
  }
  return out;
}

// Walks back from the head to find the file's name at `revision`, then replays revisions 1 to
// `revision` into a scratch tree to read its content there. If a is added in revision 1 and
// renamed to b in 2, rolling b back to 1 finds a's content and returns an edit of b.
std::variant<Change, RollbackError> History::rollback_change(const std::string& path, std::uint64_t revision) const {
  if (revision == 0 || revision > revisions_.size()) return RollbackError::UnknownRevision;
  // The name the file had at `revision`: undo the renames made after it.
  std::string then = path;
  bool met = false;  // a change of the file itself came after `revision`
  for (std::uint64_t n = revisions_.size(); n > revision; --n) {
    const auto& changes = revisions_[n - 1].changes;
    for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
      const bool moved = c->op == "rename" && c->from && *c->from != c->path;
      if (c->path == then) {
        met = true;
        if (c->op == "rename" && c->from) then = *c->from;
      } else if (met && moved && *c->from == then) {
        return RollbackError::NoContent;  // the file came to this path after the one at it then moved away
      }
    }
  }
  Tree at;
  for (std::uint64_t n = 1; n <= revision; ++n)
    for (const auto& c : revisions_[n - 1].changes) apply(at, c, n);
  auto old = at.find(then);
  if (old == at.end()) return RollbackError::NoContent;
  Change change;
  change.path = path;
  change.hash = old->second.hash;
  change.size = old->second.size;
  change.rolled_back_to = revision;
  // The path may be vacant at the head, after a delete or a rename away; then the change is an add
  // and has no base.
  if (auto head = tree_.find(path); head != tree_.end()) {
    change.op = "edit";
    change.base = BaseVersion{head->second.revision, head->second.hash};
  } else {
    change.op = "add";
  }
  return change;
}

}  // namespace testserver
