#include "state.h"

#include "util.h"

#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace testserver {

void to_json(json& j, const Limits& l) {
  j = json{{"projects", l.projects},         {"admins", l.admins},   {"storage_quota", l.storage_quota},
           {"warn_percent", l.warn_percent}, {"managed", l.managed}, {"plan_name", l.plan_name},
           {"manage_url", l.manage_url}};
  j["disk_free"] = l.disk_free ? json(*l.disk_free) : json(nullptr);
}

void from_json(const json& j, Limits& l) {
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
  json sections = json::object();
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
  sections_.clear();
  raw_sections_.clear();
  if (auto it = j.find("sections"); it != j.end() && it->is_object()) {
    for (auto s = it->begin(); s != it->end(); ++s) raw_sections_[s.key()] = s.value();
  }
}

Store::Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::optional<std::string> Store::load() {
  auto path = dir_ / "state.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json saved = json::parse(text.str(), nullptr, false);
  if (saved.is_discarded() || !saved.is_object()) return "the saved state " + path.string() + " is not readable";
  try {
    state_.from_json(saved);
  } catch (const std::exception& e) {
    return "the saved state " + path.string() + " is damaged: " + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> Store::save() {
  std::string text = state_.to_json().dump(1, ' ', false, json::error_handler_t::replace);
  auto tmp = dir_ / "state.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + tmp.string();
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return "cannot write " + tmp.string();
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  std::error_code ec;
  std::filesystem::rename(tmp, dir_ / "state.json", ec);
  if (ec) return "cannot replace the saved state: " + ec.message();
  return std::nullopt;
}

}  // namespace testserver
