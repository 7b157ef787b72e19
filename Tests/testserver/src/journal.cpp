/*
 * Turns changes of a JSON document into lines of small operations, and applies such lines to a
 * document again. A walk starts with begin(), reports the parts of the state by JSON pointer, and
 * ends with finish(), which returns the line or an empty string. Marks kept between walks tell
 * which parts are new, changed or gone.
 */
#include "journal.h"

#include <functional>
#include <set>
#include <stdexcept>

namespace testserver {

namespace {

std::string compact_text(const nlohmann::json& v) {
  // No indent keeps the text on one line, as the journal needs, and invalid UTF-8 is replaced
  // where dump() would otherwise throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t fingerprint(const std::string& text) {
  // The length keeps two texts that hash alike but differ in size apart.
  return std::hash<std::string>{}(text) ^ (static_cast<std::uint64_t>(text.size()) * 0x9e3779b97f4a7c15ULL);
}

}  // namespace

void Journal::begin(bool quiet) {
  // Marks still holding an older number at finish() count as removed, so a walk must touch
  // unchanged parts too.
  ++walk_;
  quiet_walk_ = quiet;
  ops_.clear();
}

std::string Journal::finish() {
  // Parts not seen in this walk are gone; a part under one already removed goes with it.
  std::set<std::string> removed;
  for (auto it = marks_.begin(); it != marks_.end();) {
    if (it->second.walk == walk_) {
      ++it;
      continue;
    }
    Ptr at(it->first);
    bool under_removed = false;
    for (Ptr up = at; !up.empty() && !under_removed; up = up.parent_pointer())
      under_removed = removed.count(up.parent_pointer().to_string()) > 0;
    if (!under_removed) {
      removed.insert(it->first);
      op("r", at, nullptr);
    }
    // The mark goes as well, so a part that comes back later counts as fresh and is written again.
    it = marks_.erase(it);
  }
  quiet_walk_ = false;
  if (ops_.empty()) return {};
  std::string line = "{\"ops\":[" + ops_ + "]}\n";
  ops_.clear();
  return line;
}

Journal::Mark& Journal::touch(const Ptr& at, bool& fresh) {
  auto [it, added] = marks_.try_emplace(at.to_string());
  it->second.walk = walk_;
  fresh = added;
  return it->second;
}

bool Journal::value(const Ptr& at, const json& v) {
  bool added = false;
  Mark& m = touch(at, added);
  std::string text = compact_text(v);
  std::uint64_t print = fingerprint(text);
  // A new part is written whatever its fingerprint, since its mark holds no earlier one to compare
  // with.
  if (!added && m.value == print) return false;
  m.value = print;
  if (quiet()) return true;
  if (!ops_.empty()) ops_ += ',';
  ops_ += "[\"s\"," + compact_text(at.to_string()) + "," + text + "]";
  return true;
}

bool Journal::fresh(const Ptr& at) {
  bool added = false;
  touch(at, added);
  return added;
}

// The caller may keep a number of its own here between walks. It is the slot value() uses for its
// fingerprint, so a path should use one or the other.
std::uint64_t& Journal::mark(const Ptr& at) {
  bool added = false;
  return touch(at, added).value;
}

void Journal::op(const char* kind, const Ptr& at, const json* v) {
  if (quiet()) return;
  if (!ops_.empty()) ops_ += ',';
  ops_ += std::string("[\"") + kind + "\"," + compact_text(at.to_string());
  if (v) ops_ += "," + compact_text(*v);
  ops_ += "]";
}

void Journal::set(const Ptr& at, const json& v) {
  op("s", at, &v);
}
void Journal::append(const Ptr& at, const json& items) {
  op("a", at, &items);
}
void Journal::merge(const Ptr& at, const json& keys) {
  op("m", at, &keys);
}

void apply_journal_line(nlohmann::json& doc, const nlohmann::json& line) {
  for (const auto& o : line.at("ops")) {
    const std::string& kind = o.at(0).get_ref<const std::string&>();
    Journal::Ptr at(o.at(1).get<std::string>());
    if (kind == "s") {
      doc[at] = o.at(2);
    } else if (kind == "a") {
      nlohmann::json& list = doc[at];
      // Makes an append of no items to a missing list still leave an empty array.
      if (list.is_null()) list = nlohmann::json::array();
      for (const auto& item : o.at(2)) list.push_back(item);
    } else if (kind == "m") {
      nlohmann::json& object = doc[at];
      if (object.is_null()) object = nlohmann::json::object();
      // Replaces whole values key by key; nested objects are not merged.
      object.update(o.at(2));
    } else if (kind == "r") {
      if (at.empty()) throw std::runtime_error("a journal operation removes the whole state");
      // A missing parent means there is nothing left to remove. The parent has to be an object, as
      // erase() is given a key.
      if (doc.contains(at.parent_pointer())) doc[at.parent_pointer()].erase(at.back());
    } else {
      throw std::runtime_error("unknown journal operation \"" + kind + "\"");
    }
  }
}

}  // namespace testserver
