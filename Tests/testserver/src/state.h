// Everything the test server remembers, and its persistence in the data folder.
//
// The core keeps accounts, devices, sign-in tokens, projects and preferences. Other areas keep
// their own data in named sections (State::section<T>), so they can live in their own files:
// T needs nlohmann to_json/from_json; a section is saved with the rest and loaded on first use.
// A large section saves only what changed by a member `void journal(Journal&, const Journal::Ptr&)`;
// others are written whole whenever their text changes.
#pragma once

#include "journal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testserver {

using json = nlohmann::json;

struct Account {
  std::string handle;  // stored spelling, "@Name"
  std::string display_name;
  std::string status_line;
  std::string timezone;
  std::string role = "member";  // "member" or "admin"
  std::string password_hash;
  bool removed = false;
  std::string avatar_type;  // empty: no picture
  std::string avatar_base64;
  std::int64_t last_seen_ms = 0;
  std::int64_t created_ms = 0;
};

struct Device {
  std::string owner;  // account key
  std::string id;     // chosen by the client
  std::string name;
  std::int64_t created_ms = 0;
  std::int64_t last_seen_ms = 0;
};

// A session token or a remember token. Tokens are kept only as their SHA-256.
struct Token {
  std::string owner;   // account key
  std::string device;  // device id
  std::int64_t created_ms = 0;
};

struct Project {
  std::string id;
  std::string name;
  std::vector<std::string> members;  // account keys, in joining order
  std::string permanent_code;
  std::string temporary_code;  // empty once used
  std::int64_t created_ms = 0;
};

struct Preferences {
  std::string name = "Norvane Test Server";
  std::string default_timezone = "UTC";
  bool require_descriptions = false;
  bool enforce_safe_naming = true;
  bool invite_codes_enabled = true;
  std::int64_t max_devices_per_user = 3;
  std::int64_t online_window_seconds = 120;
  bool organization_enabled = true;
  std::string members_scope = "server";
  std::string availability_scope = "server";
  bool web_portal_enabled = false;
};

struct Limits {
  std::int64_t projects = 1000;            // most projects the server holds
  std::int64_t admins = 0;                 // most administrators; 0: no limit
  std::uint64_t storage_quota = 0;         // bytes; 0: the disk is the limit
  std::optional<std::uint64_t> disk_free;  // pretend free disk bytes; unset: the data folder's disk
  std::int64_t warn_percent = 80;
  bool managed = false;
  std::string plan_name;
  std::string manage_url;
};

// Test switches, set through the control endpoint.
struct Settings {
  bool busy = false;    // sign-in endpoints answer 503 busy
  bool strict = false;  // API requests without X-Norvane-Client answer 400
  std::string min_client_version = "0.5.0";
  std::int64_t session_lifetime_seconds = 0;  // 0: session tokens never expire by age
  std::int64_t throttle_attempts = 5;
  std::int64_t throttle_window_seconds = 300;
  std::int64_t throttle_wait_seconds = 30;
  std::int64_t min_password_length = 8;
  std::int64_t password_iterations = 20000;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Account, handle, display_name, status_line, timezone, role,
                                                password_hash, removed, avatar_type, avatar_base64, last_seen_ms,
                                                created_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Device, owner, id, name, created_ms, last_seen_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Token, owner, device, created_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Project, id, name, members, permanent_code, temporary_code, created_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Preferences, name, default_timezone, require_descriptions,
                                                enforce_safe_naming, invite_codes_enabled, max_devices_per_user,
                                                online_window_seconds, organization_enabled, members_scope,
                                                availability_scope, web_portal_enabled)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Settings, busy, strict, min_client_version, session_lifetime_seconds,
                                                throttle_attempts, throttle_window_seconds, throttle_wait_seconds,
                                                min_password_length, password_iterations)

void to_json(json& j, const Limits& l);
void from_json(const json& j, Limits& l);

struct State {
  std::map<std::string, Account> accounts;  // by lower-case handle
  std::map<std::string, Device> devices;    // by device_key(owner, id)
  std::map<std::string, Token> sessions;    // by SHA-256 of the token
  std::map<std::string, Token> remembered;  // by SHA-256 of the token
  std::map<std::string, Project> projects;  // by id
  std::set<std::string> used_project_ids;
  Preferences prefs;
  Limits limits;
  Settings settings;
  std::string setup_code;
  std::int64_t clock_offset_ms = 0;
  std::int64_t clock_frozen_at_ms = 0;  // the real time the test clock stopped at; 0 while it runs

  static std::string device_key(const std::string& owner, const std::string& id) { return owner + "\n" + id; }

  Account* account(const std::string& handle);  // any spelling, removed accounts included
  Account* active_account(const std::string& handle);
  bool is_member(const Project& project, const std::string& owner) const;

  // A named section of another area's data, created (or loaded from the saved state) on first use.
  template <class T>
  T& section(const std::string& name) {
    auto it = sections_.find(name);
    if (it == sections_.end()) {
      auto value = std::make_shared<T>();
      bool loaded = false;
      if (auto raw = raw_sections_.find(name); raw != raw_sections_.end()) {
        *value = raw->second.template get<T>();
        raw_sections_.erase(raw);
        loaded = true;
      }
      Section s;
      s.data = value;
      s.save = [value] { return json(*value); };
      s.journal = [value](Journal& j, const Journal::Ptr& at) {
        if constexpr (requires { value->journal(j, at); }) {
          value->journal(j, at);
        } else {
          j.value(at, json(*value));
        }
      };
      it = sections_.emplace(name, std::move(s)).first;
      // The journal learns what the loaded section holds before anything changes it.
      if (journal_ && loaded) {
        Journal::Quiet quiet(*journal_);
        journal_section(*journal_, name, it->second);
      }
    }
    return *static_cast<T*>(it->second.data.get());
  }

  json to_json() const;
  void from_json(const json& saved);
  // Tells the journal what every part holds now (sections not yet loaded are unchanged).
  void journal(Journal& j);
  // The journal that sections loaded later report to.
  void use_journal(Journal* j) { journal_ = j; }

 private:
  struct Section {
    std::shared_ptr<void> data;
    std::function<json()> save;
    std::function<void(Journal&, const Journal::Ptr&)> journal;
  };
  static void journal_section(Journal& j, const std::string& name, Section& s);
  Journal* journal_ = nullptr;
  std::map<std::string, Section> sections_;
  std::map<std::string, json> raw_sections_;
};

// The state behind one mutex, saved in DIR: a whole copy (state.json) and a journal of what each
// save changed since (state.journal, one line per save, flushed before the request is answered).
// Once the journal outgrows the copy, the next save writes a whole new copy and starts a new journal.
class Store {
 public:
  explicit Store(std::filesystem::path dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the saved state when there is one. An unreadable file is an error, never silently dropped;
  // only a last journal line cut short (a save the server did not live to finish) is left out.
  std::optional<std::string> load();
  // Writes what changed since the last save.
  std::optional<std::string> save();
  // Writes the whole state anew (a new copy, an empty journal).
  std::optional<std::string> save_whole();

  std::mutex& mutex() { return mutex_; }
  State& state() { return state_; }
  const State& state() const { return state_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::optional<std::string> start_journal();

  std::filesystem::path dir_;
  std::mutex mutex_;
  State state_;
  Journal journal_;
  std::uint64_t generation_ = 0;  // of the whole copy; the journal names the copy it follows
  std::uint64_t copy_bytes_ = 0;
  std::uint64_t journal_bytes_ = 0;
  int journal_fd_ = -1;
  bool whole_due_ = true;  // no copy yet, or a journal write failed
};

}  // namespace testserver
