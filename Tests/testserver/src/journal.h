// What changed in the saved state since the last save, as operations on its JSON document.
//
// The saved state is one JSON document: a whole copy (state.json) and, appended after it, one line
// of operations per save (state.journal). A save walks the state and tells the journal what each
// part holds now; the journal keeps a mark per part (a fingerprint of its text, a count of items
// already written, a version) and answers what must be written: a value whose text changed, the
// items appended to a list since, the parts gone since the last walk.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace testserver {

class Journal {
 public:
  using json = nlohmann::json;
  using Ptr = json::json_pointer;

  // Starts a walk of the state. A quiet walk (after a load or a whole write) only takes the marks.
  void begin(bool quiet);
  // Ends the walk: the parts not seen in it are removed. Answers the walk's operations as one
  // line, empty when nothing changed.
  std::string finish();
  // Forgets every mark (before a quiet walk of a whole new copy).
  void clear() { marks_.clear(); }

  bool quiet() const { return quiet_walk_ || quiet_ > 0; }
  // Keeps the journal quiet while it lives: for a part just written whole, whose marks are taken.
  class Quiet {
   public:
    explicit Quiet(Journal& j) : j_(j) { ++j_.quiet_; }
    ~Quiet() { --j_.quiet_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    Journal& j_;
  };

  // The value at `at` is written when its text differs from the last written one; true then.
  bool value(const Ptr& at, const json& v);
  // True when `at` had no mark (a new part, which the caller writes whole); marks it seen.
  bool fresh(const Ptr& at);
  // The number kept for `at` (0 for a new part): items already written, a version. Marks it seen.
  std::uint64_t& mark(const Ptr& at);

  void set(const Ptr& at, const json& v);
  // Adds the items of the array `items` to the end of the array at `at`.
  void append(const Ptr& at, const json& items);
  // Adds the keys of the object `keys` to the object at `at`.
  void merge(const Ptr& at, const json& keys);

 private:
  struct Mark {
    std::uint64_t value = 0;
    std::uint64_t walk = 0;
  };
  Mark& touch(const Ptr& at, bool& fresh);
  void op(const char* kind, const Ptr& at, const json* v);

  std::map<std::string, Mark> marks_;  // by the part's JSON pointer
  std::uint64_t walk_ = 0;
  bool quiet_walk_ = false;
  int quiet_ = 0;
  std::string ops_;  // the walk's operations so far, comma-separated JSON arrays
};

// Applies one line of operations to the document. Throws on a malformed operation.
void apply_journal_line(nlohmann::json& doc, const nlohmann::json& line);

}  // namespace testserver
