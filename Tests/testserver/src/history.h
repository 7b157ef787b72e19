// Revisions, the head tree and file history of one project.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace testserver {

struct BaseVersion {
  std::uint64_t revision = 0;
  std::string hash;
};

struct Change {
  std::string op;  // "add", "edit", "delete", "rename"
  std::string path;
  std::optional<std::string> from;
  std::optional<std::string> hash;
  std::optional<std::uint64_t> size;
  std::optional<BaseVersion> base;
  std::optional<std::uint64_t> rolled_back_to;
};

struct Revision {
  std::uint64_t number = 0;
  std::string author, at, description;
  std::vector<Change> changes;  // seq is the position + 1
};

struct FileState {
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t revision = 0;
  std::uint64_t revision_count = 0;
};

using Tree = std::map<std::string, FileState>;  // std::string orders by bytes

struct HistoryEntry {
  std::uint64_t revision = 0;
  std::string change, path;
  std::optional<std::string> from, hash;
  std::optional<std::uint64_t> size;
  std::string author, at, description;
  std::optional<std::uint64_t> rolled_back_to;
};

struct TreePage {
  std::vector<std::pair<std::string, FileState>> files;
  std::optional<std::string> next;
};

struct RevisionPage {
  const Revision* revision = nullptr;
  std::vector<std::pair<std::uint64_t, const Change*>> changes;  // (seq, change)
  bool more = false;
};

enum class RollbackError { UnknownRevision, NoContent };

class History {
 public:
  std::uint64_t head() const { return revisions_.size(); }
  const Tree& tree() const { return tree_; }
  const Revision* revision(std::uint64_t number) const;
  const std::vector<Revision>& revisions() const { return revisions_; }

  // Applies checked changes as the next revision; returns its number.
  std::uint64_t commit(std::string author, std::string at, std::string description, std::vector<Change> changes);

  TreePage tree_page(const std::optional<std::string>& after, std::size_t limit) const;
  RevisionPage revision_page(const Revision& r, std::uint64_t after_seq, std::size_t limit) const;
  // Newest first, at most `limit`, below `before` when given.
  std::vector<const Revision*> log(std::size_t limit, std::optional<std::uint64_t> before) const;
  // Newest first, following renames backwards.
  std::vector<HistoryEntry> file_history(const std::string& path, std::size_t limit) const;
  // The change that puts `path` back to its content at `revision`.
  std::variant<Change, RollbackError> rollback_change(const std::string& path, std::uint64_t revision) const;

 private:
  static void apply(Tree& tree, const Change& c, std::uint64_t number);

  std::vector<Revision> revisions_;
  Tree tree_;
};

}  // namespace testserver
