/*
 * Turns the server's state into JSON and back, and keeps it on disk as a whole copy plus a journal
 * of later changes. Store::load() reads the copy, replays the journal lines onto that JSON and
 * only then fills the State. Store::save() normally appends one line with what changed; when a
 * whole copy is due or the journal has outgrown it, save_whole() writes a new copy and starts an
 * empty journal. A generation number in both files ties a journal to the copy it continues.
 */
#include "state.h"

#include "util.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace testserver {

void to_json(json& j, const Limits& l) {
  j = json{{"projects", l.projects},         {"admins", l.admins},   {"storage_quota", l.storage_quota},
           {"warn_percent", l.warn_percent}, {"managed", l.managed}, {"plan_name", l.plan_name},
           {"manage_url", l.manage_url}};
  // An unset value is written as null, which from_json() skips because it is not an unsigned
  // number.
  j["disk_free"] = l.disk_free ? json(*l.disk_free) : json(nullptr);
}

void from_json(const json& j, Limits& l) {
  // Missing keys take the defaults of a fresh Limits, not what `l` held before.
  Limits d;
  l.projects = j.value("projects", d.projects);
  l.admins = j.value("admins", d.admins);
  l.storage_quota = j.value("storage_quota", d.storage_quota);
  l.warn_percent = j.value("warn_percent", d.warn_percent);
  l.managed = j.value("managed", d.managed);
  l.plan_name = j.value("plan_name", d.plan_name);
  l.manage_url = j.value("manage_url", d.manage_url);
  if (auto it = j.find("disk_free"); it != j.end() && it->is_number_unsigned()) l.disk_free = it->get<std::uint64_t>();
}

// Accounts are keyed by the lower-case handle, so "Ana" and "ana" find the same entry. The pointer
// leads into the map itself, and changes through it change the state.
Account* State::account(const std::string& handle) {
  auto it = accounts.find(lower_ascii(handle));
  return it == accounts.end() ? nullptr : &it->second;
}

Account* State::active_account(const std::string& handle) {
  Account* a = account(handle);
  return a && !a->removed ? a : nullptr;
}

bool State::is_member(const Project& project, const std::string& owner) const {
  for (const auto& m : project.members) {
    if (m == owner) return true;
  }
  return false;
}

json State::to_json() const {
  json j;
  j["accounts"] = accounts;
  j["devices"] = devices;
  j["sessions"] = sessions;
  j["remembered"] = remembered;
  j["projects"] = projects;
  j["usedProjectIds"] = used_project_ids;
  j["prefs"] = prefs;
  j["limits"] = limits;
  j["settings"] = settings;
  j["setupCode"] = setup_code;
  j["clockOffsetMs"] = clock_offset_ms;
  j["clockFrozenAtMs"] = clock_frozen_at_ms;
  json sections = json::object();
  // Raw sections go in first, so a live section of the same name overwrites the raw text it was
  // read from, while sections that were not opened are carried over unchanged.
  for (const auto& [name, raw] : raw_sections_) sections[name] = raw;
  for (const auto& [name, s] : sections_) sections[name] = s.save();
  j["sections"] = sections;
  return j;
}

void State::from_json(const json& j) {
  accounts = j.value("accounts", decltype(accounts){});
  devices = j.value("devices", decltype(devices){});
  sessions = j.value("sessions", decltype(sessions){});
  remembered = j.value("remembered", decltype(remembered){});
  projects = j.value("projects", decltype(projects){});
  used_project_ids = j.value("usedProjectIds", decltype(used_project_ids){});
  prefs = j.value("prefs", Preferences{});
  limits = j.value("limits", Limits{});
  settings = j.value("settings", Settings{});
  setup_code = j.value("setupCode", std::string{});
  clock_offset_ms = j.value("clockOffsetMs", std::int64_t{0});
  clock_frozen_at_ms = j.value("clockFrozenAtMs", std::int64_t{0});
  sections_.clear();
  raw_sections_.clear();
  if (auto it = j.find("sections"); it != j.end() && it->is_object()) {
    // Sections stay raw JSON here, since this code does not know their types.
    for (auto s = it->begin(); s != it->end(); ++s) raw_sections_[s.key()] = s.value();
  }
}

void State::journal_section(Journal& j, const std::string& name, Section& s) {
  Journal::Ptr at = Journal::Ptr("/sections") / name;
  // A section that is fresh to the journal goes in whole through save(). Its own journal() still
  // runs, but under the Quiet guard, which lasts until the return.
  if (j.fresh(at)) {
    j.set(at, s.save());
    Journal::Quiet quiet(j);
    s.journal(j, at);
    return;
  }
  s.journal(j, at);
}

// The paths must match the keys in to_json() and from_json(), because load() applies journal lines
// to the same JSON document that the whole copy holds. A new field therefore belongs in all three.
void State::journal(Journal& j) {
  j.value(Journal::Ptr("/accounts"), accounts);
  j.value(Journal::Ptr("/devices"), devices);
  j.value(Journal::Ptr("/sessions"), sessions);
  j.value(Journal::Ptr("/remembered"), remembered);
  j.value(Journal::Ptr("/projects"), projects);
  j.value(Journal::Ptr("/usedProjectIds"), used_project_ids);
  j.value(Journal::Ptr("/prefs"), prefs);
  j.value(Journal::Ptr("/limits"), limits);
  j.value(Journal::Ptr("/settings"), settings);
  j.value(Journal::Ptr("/setupCode"), setup_code);
  j.value(Journal::Ptr("/clockOffsetMs"), clock_offset_ms);
  j.value(Journal::Ptr("/clockFrozenAtMs"), clock_frozen_at_ms);
  for (auto& [name, s] : sections_) journal_section(j, name, s);
}

namespace {

// This is 8 MiB: with a 2 MiB copy the journal may grow to 8 MiB, with a 20 MiB copy to 20 MiB,
// before save() writes a new copy.
constexpr std::uint64_t kJournalFloor = 8u << 20;  // a journal below this never calls for a new copy

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nothing at all at the path, not even a link. A file that is there but can't be looked at is not absent.
bool absent(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error code, a lookup that fails for lack of permission gives the type `none` rather
  // than throwing, so it does not read as not_found.
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

// write() may take only part of the text, so the loop goes on with the rest. An interrupted call
// is retried; a result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rename lives in the folder, so it is sure to survive a power cut only once the folder itself
// is flushed.
bool flush_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes `text` to `path` whole: a temporary file, flushed, renamed into place, the folder flushed.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  auto tmp = path;
  // The temporary file sits beside the target because a rename can't cross file systems.
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + tmp.string();
  // The content is flushed before the rename, so the final name does not come to point at data
  // that never reached the disk.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return "cannot write " + tmp.string();
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return "cannot replace " + path.string() + ": " + ec.message();
  if (!flush_folder(path.parent_path())) return "cannot flush the folder " + path.parent_path().string();
  return std::nullopt;
}

std::string journal_head(std::uint64_t generation) {
  return json{{"generation", generation}}.dump() + "\n";
}

}  // namespace

Store::Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

Store::~Store() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
}

std::optional<std::string> Store::load() {
  auto path = dir_ / "state.json";
  // Only a copy that is not there at all is a first start; one that can't be looked at is an error.
  if (absent(path)) return std::nullopt;
  auto text = read_file(path);
  // Parsing without exceptions marks bad text as discarded. An unreadable file becomes null, which
  // fails the object check below, so `text` is set from there on.
  json saved = text ? json::parse(*text, nullptr, false) : json(nullptr);
  if (saved.is_discarded() || !saved.is_object()) return "the saved state " + path.string() + " is not readable";
  generation_ = saved.value("generation", std::uint64_t{0});
  copy_bytes_ = text->size();
  // Stays true unless a matching journal is found below, so that otherwise the next save writes a
  // new copy with its own journal.
  whole_due_ = true;

  // The journal follows this copy only when it names its generation; an older one (left by a stop
  // between writing a new copy and starting its journal) is already in the copy.
  auto journal_path = dir_ / "state.journal";
  std::optional<std::string> journal = read_file(journal_path);
  if (!journal && !absent(journal_path))
    return "the saved state's journal " + journal_path.string() + " is not readable";
  std::size_t head_end = journal ? journal->find('\n') : std::string::npos;
  if (head_end != std::string::npos &&
      json::parse(journal->substr(0, head_end), nullptr, false) == json::parse(journal_head(generation_))) {
    // good_end is the offset just past the last whole line. With a 17-byte head, a 40-byte line
    // and 10 stray bytes, it moves from 17 to 57 and stops there.
    std::size_t good_end = head_end + 1;
    std::size_t line_no = 1;
    while (good_end < journal->size()) {
      std::size_t end = journal->find('\n', good_end);
      if (end == std::string::npos) break;  // cut short: that save was never answered
      ++line_no;
      json line = json::parse(std::string_view(*journal).substr(good_end, end - good_end), nullptr, false);
      // Unlike a cut-short tail, a line that has its newline but does not parse is damage, and
      // loading stops.
      if (line.is_discarded())
        return "the saved state's journal " + journal_path.string() + " is damaged at line " + std::to_string(line_no);
      try {
        apply_journal_line(saved, line);
      } catch (const std::exception& e) {
        return "the saved state's journal " + journal_path.string() + " is damaged at line " + std::to_string(line_no) +
               ": " + e.what();
      }
      good_end = end + 1;
    }
    int fd = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Cuts off the unfinished tail; otherwise the next appended line would join onto it and make
    // one damaged line.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(good_end)) != 0) {
      if (fd >= 0) ::close(fd);
      return "cannot write " + journal_path.string();
    }
    journal_fd_ = fd;
    journal_bytes_ = good_end;
    whole_due_ = false;
  }
  try {
    state_.from_json(saved);
  } catch (const std::exception& e) {
    return "the saved state " + path.string() + " is damaged: " + e.what();
  }
  journal_.clear();
  journal_.begin(true);
  state_.journal(journal_);
  // The resulting line is dropped, as everything this walk covers is already on disk.
  journal_.finish();
  state_.use_journal(&journal_);
  return std::nullopt;
}

std::optional<std::string> Store::save() {
  if (whole_due_ || journal_bytes_ > std::max(copy_bytes_, kJournalFloor)) return save_whole();
  journal_.begin(false);
  state_.journal(journal_);
  std::string line = journal_.finish();
  // Nothing changed, so the disk is not touched.
  if (line.empty()) return std::nullopt;
  // The line must be on disk before the save reports success, since load() discards an unfinished
  // one.
  if (!write_all(journal_fd_, line) || ::fdatasync(journal_fd_) != 0) {
    whole_due_ = true;  // what the journal lost is in the next whole copy
    return "cannot write " + (dir_ / "state.journal").string();
  }
  journal_bytes_ += line.size();
  return std::nullopt;
}

std::optional<std::string> Store::save_whole() {
  json doc = state_.to_json();
  doc["generation"] = generation_ + 1;
  // Invalid UTF-8 is replaced in the output; the default handler would throw and fail the save.
  std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto err = replace_file(dir_ / "state.json", text)) return err;
  // Raised only after the copy is in place, so a failed attempt leaves the number as it was.
  ++generation_;
  copy_bytes_ = text.size();
  journal_.clear();
  journal_.begin(true);
  state_.journal(journal_);
  journal_.finish();
  state_.use_journal(&journal_);
  // Comes after the copy: if the server stops in between, copy 8 sits beside a journal naming 7,
  // which load() ignores because copy 8 already holds those changes.
  return start_journal();
}

std::optional<std::string> Store::start_journal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  // Cleared before the steps that can fail, so the destructor does not close the old descriptor
  // again.
  journal_fd_ = -1;
  auto path = dir_ / "state.journal";
  std::string head = journal_head(generation_);
  if (auto err = replace_file(path, head)) return err;
  // Opened anew because the rename put a different file at this path; the old descriptor would
  // still write to the replaced one.
  journal_fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (journal_fd_ < 0) return "cannot write " + path.string();
  journal_bytes_ = head.size();
  whole_due_ = false;
  return std::nullopt;
}

}  // namespace testserver
