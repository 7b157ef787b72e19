/*
 * Words the answers of the commands that manage projects, accounts, members, preferences, settings
 * and the background service. Where the answer adds nothing, the sentence is built from the
 * command's own fields; the others read the JSON, and `adduser` uses both. Handles go through
 * `handle` first, so the text shows one spelling however they were typed. The service's status is
 * the longest layout: it collects parts in order and joins them with line breaks at the end.
 */
#include <fmt/format.h>

#include "render/layouts.h"
#include "render/read.h"
#include "render/render.h"
#include "store/client.h"

namespace norvane::render::layout {
namespace {

// "lumo", "@@lumo" and "  @@lumo " all become "@lumo", which also keeps the commands suggested to
// the user well formed.
std::string handle(std::string_view typed) {
  return store::canonical_handle(typed);
}

// A preference or setting: a text as itself, anything else as JSON.
std::string value_text(const json::Value& value) {
  // The text hello shows without quotes, while 30, true and [1,"y"] keep their JSON form.
  return value.is_string() ? terminal_safe(*value.if_string()) : json_text(value);
}

}  // namespace

std::string addproject(const cli::Addproject& command) {
  return fmt::format("Created the project {}; run 'norvane assignmember @handle {}' to add yourself or others.",
                     command.name, quote_word(command.name));
}

std::string delproject(const cli::Delproject& command) {
  return fmt::format("Deleted the project {}.", command.name);
}

std::string adduser(const cli::Adduser& command, const json::Value& data) {
  const std::string h = handle(command.handle);
  // Anything but a true flag, a missing one included, is worded as a new account.
  if (read::is_true(data, "reinstated")) return fmt::format("Brought back the account {}.", h);
  return fmt::format("Created the account {}; run 'norvane assignmember {} PROJECT' to add them to a project.", h, h);
}

std::string deluser(const cli::Deluser& command) {
  return fmt::format("Removed the account {}, and released their checkouts.", handle(command.handle));
}

std::string password(const cli::Password& command) {
  return fmt::format("Changed the password for {}.", handle(command.handle));
}

std::string setrole(const cli::Setrole& command) {
  // The match is exact and minds case: "Admin" is worded as a member.
  return fmt::format("{} is now {}.", handle(command.handle), command.role == "admin" ? "an admin" : "a member");
}

std::string assignmember(const cli::Assignmember& command) {
  return fmt::format("Added {} to {}.", handle(command.handle), command.project_name);
}

std::string removemember(const cli::Removemember& command) {
  return fmt::format("Removed {} from {}, and released their checkouts there.", handle(command.handle),
                     command.project_name);
}

std::string prefs(const cli::Prefs& command, const json::Value& data) {
  if (command.action) {
    // `std::get` throws if the action holds another alternative, so a new kind of action needs its
    // own branch before this line.
    const auto& set = std::get<cli::PrefsAction::Set>(command.action->action);
    // The value shown is the one in the answer, not the one in the command.
    const json::Value* value = read::member(data, set.key);
    // A key that is absent or null leaves no value to show, so the sentence names the key alone.
    if (value == nullptr || value->is_null()) return fmt::format("Set {}.", set.key);
    return fmt::format("Set {} to {}.", set.key, value_text(*value));
  }
  std::vector<LabelRow> rows;
  // An answer that isn't an object gives no rows, which leaves the blank lines and the hint.
  if (const json::Value::Object* object = data.if_object()) {
    for (const auto& [key, value] : *object) rows.push_back({terminal_safe(key), value_text(value)});
  }
  return label_table(rows, "") + "\n\nRun 'norvane prefs set KEY VALUE' to change one (admins).";
}

std::string settings(const cli::Settings& command, const json::Value& data) {
  if (command.action) {
    // Unlike preferences, a text here keeps its JSON quotes: k set to v shows as k: "v".
    return fmt::format("{}: {}", read::text(data, "key"), json_text(read::value(data, "value")));
  }
  return fmt::format("allow-unchecked-edits: {}", json_text(read::value(data, "allowUncheckedEdits")));
}

std::string daemon(const json::Value& data) {
  // The key's presence marks an answer about stopping, even when its value is false or null. This
  // has to come before the check of "running": an answer about stopping may lack that key and
  // would be taken for a status.
  if (read::member(data, "stopped") != nullptr) {
    if (read::is_true(data, "stopped")) {
      return "Stopped the background service; it starts again by itself when it's needed.";
    }
    return read::text_or(data, "message", "The background service wasn't running.");
  }
  if (!read::is_true(data, "running")) {
    return fmt::format("The background service isn't running; it starts by itself when it's needed.\nState folder: {}",
                       read::text(data, "configDir"));
  }
  Texts parts;
  parts.push_back(
      fmt::format("The background service is running (version {}).", read::text_or(data, "daemonVersion", "unknown")));
  std::vector<LabelRow> rows = {{"Address:", read::text(data, "address")},
                                {"State folder:", read::text(data, "configDir")}};
  // Servers join the same table as the address and folder, so that their values line up.
  for (const json::Value& server : read::records(data, "servers")) {
    rows.push_back({"Server:", fmt::format("{} as {}, {}", read::text(server, "host"), read::text(server, "user"),
                                           read::is_true(server, "signedIn") ? "signed in" : "not signed in")});
  }
  parts.push_back(label_table(rows, ""));
  const json::Value* workspace = read::member(data, "workspace");
  if (workspace != nullptr && workspace->is_object()) {
    // The leading line break, added to the one from the join, leaves a blank line before the
    // workspace.
    parts.push_back(
        fmt::format("\nWorkspace for {}, at {}:", read::text(*workspace, "project"), read::text(*workspace, "root")));
    const json::Value& health = read::value(*workspace, "health");
    if (!read::is_true(health, "open")) {
      parts.push_back(
          "  Not watched. The background service watches a workspace while the desktop app or an editor has it open.");
    } else {
      // The age is rounded for display: 95 seconds reads as "2 minutes".
      if (const auto age = read::opt_count(health, "cacheAgeSeconds")) {
        parts.push_back(fmt::format("  Last read {} ago.", format_duration(*age)));
      }
      if (const auto error = read::opt_text(health, "lastError"))
        parts.push_back("  Last error: " + *error);
      else
        parts.push_back("  No errors.");
      // Independent of the last error, so this line can follow either of the two above.
      if (const auto watch_error = read::opt_text(health, "watchError")) {
        parts.push_back("  Changes on disk aren't being watched, so the folder is read again each time: " +
                        *watch_error);
      }
    }
  }
  return render::join(parts, "\n");
}

}  // namespace norvane::render::layout
