/*
 * Decides whether a submit's changes may be applied to a project's current tree, and keeps submits
 * by id. check_changes first notes which paths are being left, builds a folded name index from
 * that, then takes each change through an ordered row of rules that read the tree, locks and
 * contents without altering them. SubmitBook is a plain map and checks nothing itself, so its
 * callers have to run the rules.
 */
#include "submits.h"

#include "content_registry.h"
#include "path_rules.h"

#include <map>
#include <set>

namespace testserver {

namespace {

using FoldIndex = std::map<std::string, std::set<std::string>>;

// Every folder prefix and the whole path, folded -> spelled.
void add_prefixes(FoldIndex& index, const std::string& path) {
  // Art/Hero/a.png files Art, Art/Hero and the whole path, so two spellings of a folder meet under
  // one key even when the file names differ.
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    index[fold_path(path.substr(0, slash))].insert(path.substr(0, slash));
  index[fold_path(path)].insert(path);
}

bool clashes(const FoldIndex& index, const std::string& path) {
  // A key clashes when it holds a second spelling, or only a spelling other than this one. With
  // Art/a.txt and art/b.txt both indexed, the shared folder key holds two spellings, so either
  // path clashes.
  auto clash_at = [&](const std::string& prefix) {
    auto it = index.find(fold_path(prefix));
    return it != index.end() && (it->second.size() > 1 || !it->second.contains(prefix));
  };
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (clash_at(path.substr(0, slash))) return true;
  return clash_at(path);
}

bool needs_base(const Change& c) {
  return c.op == "edit" || c.op == "delete" || c.op == "rename";
}
bool carries_content(const Change& c) {
  return c.op != "delete";
}

}  // namespace

std::vector<std::string> touched_paths(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : changes) {
    // The source goes ahead of the target: renaming A to B and then editing B gives A, B.
    if (c.from && seen.insert(*c.from).second) out.push_back(*c.from);
    if (seen.insert(c.path).second) out.push_back(c.path);
  }
  return out;
}

std::vector<Refusal> check_changes(const std::vector<Change>& changes, const LockOwner& author,
                                   const CheckContext& ctx) {
  const Tree& head = ctx.history.tree();
  // Head paths this submit deletes or renames away, each with the first change that leaves it.
  // Changes apply in order, so a path is free to take again only from that change on.
  std::map<std::string, std::size_t> leaving;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    // emplace keeps the first index when a path is left twice. Delete X at 0 and add X at 1: 0 <=
    // 1, so X is free. With the add at 0 and the delete at 1, X is still taken.
    if (c.op == "delete") leaving.emplace(c.path, i);
    if (c.op == "rename" && c.from) leaving.emplace(*c.from, i);
  }
  auto left_by = [&](const std::string& path, std::size_t i) {
    auto it = leaving.find(path);
    return it != leaving.end() && it->second <= i;
  };

  // A path's own spelling never clashes with itself, so one index serves every change.
  FoldIndex index;
  // The index holds the names as they would stand after the submit: left paths are out, new ends
  // are in. Deleting Readme and adding README together is no clash.
  if (ctx.enforce_safe_naming) {
    for (const auto& [p, f] : head)
      if (!leaving.contains(p)) add_prefixes(index, p);
    for (const auto& c : changes)
      if (carries_content(c)) add_prefixes(index, c.path);
  }

  std::vector<Refusal> refused;
  std::set<std::string> ends;  // paths an earlier change ends at
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    auto refuse = [&](std::string code, std::string reason, const std::string* path = nullptr) {
      refused.push_back({path ? *path : c.path, std::move(code), std::move(reason)});
    };
    const bool rename = c.op == "rename";
    const std::string& source = rename && c.from ? *c.from : c.path;

    if (!wire_path_ok(c.path) || (c.from && !wire_path_ok(*c.from))) {
      refuse("bad-path", "This path breaks the project path rules.",
             c.from && !wire_path_ok(*c.from) && wire_path_ok(c.path) ? &*c.from : nullptr);
      continue;
    }
    // The name index can't catch this, because the old spelling is kept out of it as a path being
    // left.
    if (rename && c.from && *c.from != c.path && fold_path(*c.from) == fold_path(c.path)) {
      refuse("case-only-rename", "A rename that changes only letter case is not allowed.");
      continue;
    }
    // Deletes are exempt, so a file already stored under an unsafe name can still be removed.
    if (ctx.enforce_safe_naming && carries_content(c)) {
      if (!windows_path_ok(c.path) || clashes(index, c.path)) {
        refuse("unsafe-name",
               "This name can't exist on Windows or clashes with another path when case or "
               "accents are ignored.");
        continue;
      }
    }
    if ((c.op == "add" || rename) && head.contains(c.path) && !left_by(c.path, i)) {
      refuse("already-exists", "A file already exists at this path.");
      continue;
    }
    // Hash and revision must both match the tree as it stood before the submit, so editing a path
    // that an earlier change adds is outdated.
    if (needs_base(c)) {
      auto it = head.find(source);
      if (it == head.end() || !c.base || it->second.hash != c.base->hash || it->second.revision != c.base->revision) {
        refuse("outdated", "This file changed on the server since you got it; get the latest version first.", &source);
        continue;
      }
    }
    // Only where a change ends counts: a rename's source and a deleted path may be taken again.
    if (carries_content(c)) {
      if (ends.contains(c.path)) {
        refuse("path-conflict", "Another change of this submit ends at the same path.");
        continue;
      }
      // Recorded before the lock and content rules, so a change refused by those still holds its
      // end path against later ones.
      ends.insert(c.path);
    }
    auto locked_by_other = [&](const std::string& p) {
      const Lock* l = ctx.locks.find(p);
      return l && !(l->owner == author);
    };
    if (locked_by_other(c.path) || (rename && locked_by_other(source))) {
      refuse("locked-by-other", "Someone else has this file checked out.", locked_by_other(c.path) ? nullptr : &source);
      continue;
    }
    // A rename needs a hash and size too, even when the bytes stay the same.
    if (carries_content(c)) {
      const Manifest* m = c.hash ? ctx.contents.find(*c.hash) : nullptr;
      if (!m || !c.size || m->size != *c.size) {
        refuse("missing-content", "The server does not hold this file's content.");
        continue;
      }
    }
  }
  return refused;
}

Submit& SubmitBook::open(std::string id, LockOwner author, std::string description) {
  Submit s{id, std::move(author), std::move(description), {}, SubmitState::Open, 0};
  // Replaces a submit already held under this id. Map entries don't move, so the returned
  // reference stays valid until abandon erases the entry.
  return submits_.insert_or_assign(std::move(id), std::move(s)).first->second;
}

Submit* SubmitBook::find(const std::string& id) {
  auto it = submits_.find(id);
  return it == submits_.end() ? nullptr : &it->second;
}

void SubmitBook::abandon(const std::string& id) {
  submits_.erase(id);
}

}  // namespace testserver
