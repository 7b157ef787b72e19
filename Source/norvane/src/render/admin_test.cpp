/*
 * Pins the exact text of the administration, preference, settings and service answers. Small
 * builders fill in the fields a layout reads from its command and wrap the result in `Command`;
 * the single test then lists rows of name, command, JSON answer and expected text. Where a layout
 * uses only the command, the row's JSON is mostly null, which shows that nothing is needed from
 * it.
 */
#include <gtest/gtest.h>

#include "render/testutil.h"

namespace norvane::render {
namespace {

using cli::Command;

// Works for any command type with a `handle` field. The handle is passed on exactly as given,
// spaces and extra @ signs included, so that tidying it is left to the layout under test.
template <class C>
Command with_handle(std::string handle) {
  C command;
  command.handle = std::move(handle);
  return Command{command};
}

// The role isn't checked here, so "Admin" reaches the layout unchanged and its row can show that
// case matters.
Command setrole(std::string role) {
  cli::Setrole command;
  command.handle = "lumo";
  command.role = std::move(role);
  return Command{command};
}

// For command types with both a handle and a project name. The doubled @ makes these rows check
// the handle's tidying as well, as they expect a single one.
template <class C>
Command membership() {
  C command;
  command.handle = "@@lumo";
  command.project_name = "Game";
  return Command{command};
}

// For the two commands whose action is a `PrefsAction`. The value in the command is fixed at "v",
// while the row for lockMinutes answers 30 and expects 30: the text must come from the answer.
template <class C>
Command set(std::string key) {
  C command;
  command.action = cli::PrefsAction{cli::PrefsAction::Set{std::move(key), "v"}};
  return Command{command};
}

// The name is a parameter because it decides the quoting: Game stays bare in the suggested
// command, and Level Art is put in double quotes there.
Command addproject(std::string name) {
  cli::Addproject command;
  command.name = std::move(name);
  return Command{command};
}

// The preference rows also fix the order of a listing: the JSON gives b, aLongKey, c, and the
// table shows aLongKey, b, c. Its values start two spaces after the longest key, so after 10
// characters. With no preferences the text begins with two line breaks, since the table before
// them is empty.
TEST(AdminAnswers, Goldens) {
  // One command serves all the service rows. It carries no action, so the answer alone decides
  // between the stopped, not running and running layouts.
  const Command daemon{cli::Daemon{}};
  cli::Delproject delproject;
  delproject.name = "Game";
  // Within the raw literals backslashes reach the JSON parser untouched, so the doubled ones in
  // the pipe address are JSON escapes; in the expected text they are C++ escapes. Both come to the
  // same address. In the first running row the second server has no "signedIn" key and reads as
  // not signed in, and 95 seconds show as 2 minutes. In the row with errors the version, address
  // and folder are missing: the version falls back to "unknown", while the other two rows stay
  // with empty values.
  testing::expect_goldens({
      {"addproject plain", addproject("Game"), "null",
       "Created the project Game; run 'norvane assignmember @handle Game' to add yourself or others."},
      {"addproject spaced", addproject("Level Art"), "{}",
       "Created the project Level Art; run 'norvane assignmember @handle \"Level Art\"' to add yourself or others."},
      {"delproject", Command{delproject}, "null", "Deleted the project Game."},
      {"adduser canonical", with_handle<cli::Adduser>("  @@lumo "), R"({"reinstated":false})",
       "Created the account @lumo; run 'norvane assignmember @lumo PROJECT' to add them to a project."},
      {"adduser reinstated", with_handle<cli::Adduser>("lumo"), R"({"reinstated":true})",
       "Brought back the account @lumo."},
      {"deluser", with_handle<cli::Deluser>("lumo"), "null",
       "Removed the account @lumo, and released their checkouts."},
      {"password", with_handle<cli::Password>("@lumo"), "null", "Changed the password for @lumo."},
      {"setrole admin", setrole("admin"), "null", "@lumo is now an admin."},
      {"setrole Admin", setrole("Admin"), "null", "@lumo is now a member."},
      {"setrole member", setrole("member"), "null", "@lumo is now a member."},
      {"assignmember", membership<cli::Assignmember>(), "null", "Added @lumo to Game."},
      {"removemember", membership<cli::Removemember>(), "null",
       "Removed @lumo from Game, and released their checkouts there."},
      {"prefs set number", set<cli::Prefs>("lockMinutes"), R"({"lockMinutes":30})", "Set lockMinutes to 30."},
      {"prefs set text", set<cli::Prefs>("motd"), R"({"motd":"hello"})", "Set motd to hello."},
      {"prefs set null", set<cli::Prefs>("motd"), R"({"motd":null})", "Set motd."},
      {"prefs set absent", set<cli::Prefs>("motd"), R"({})", "Set motd."},
      {"prefs listing", Command{cli::Prefs{}}, R"({"b":true,"aLongKey":"x","c":[1,"y"]})",
       "aLongKey  x\nb         true\nc         [1,\"y\"]\n\nRun 'norvane prefs set KEY VALUE' to change one (admins)."},
      {"prefs none", Command{cli::Prefs{}}, R"({})", "\n\nRun 'norvane prefs set KEY VALUE' to change one (admins)."},
      {"prefs not an object", Command{cli::Prefs{}}, R"(5)",
       "\n\nRun 'norvane prefs set KEY VALUE' to change one (admins)."},
      {"settings set", set<cli::Settings>("allow-unchecked-edits"), R"({"key":"allow-unchecked-edits","value":true})",
       "allow-unchecked-edits: true"},
      {"settings set text", set<cli::Settings>("k"), R"({"key":"k","value":"v"})", "k: \"v\""},
      {"settings", Command{cli::Settings{}}, R"({"allowUncheckedEdits":false})", "allow-unchecked-edits: false"},
      {"settings absent", Command{cli::Settings{}}, R"({})", "allow-unchecked-edits: null"},
      {"daemon stopped", daemon, R"({"stopped":true})",
       "Stopped the background service; it starts again by itself when it's needed."},
      {"daemon not stopped", daemon, R"({"stopped":false})", "The background service wasn't running."},
      {"daemon not stopped with message", daemon, R"({"stopped":null,"message":"It is busy."})", "It is busy."},
      {"daemon not running", daemon, R"({"running":false,"configDir":"/c"})",
       "The background service isn't running; it starts by itself when it's needed.\nState folder: /c"},
      {"daemon running", daemon,
       R"({"running":true,"daemonVersion":"0.5.1","address":"\\\\.\\pipe\\norvane-x","configDir":"/c",
           "servers":[{"host":"h","user":"@lumo","signedIn":true},{"host":"g","user":"@ada"}],
           "workspace":{"project":"Game","root":"/w","health":{"open":true,"cacheAgeSeconds":95,"lastError":null}}})",
       "The background service is running (version 0.5.1).\n"
       "Address:       \\\\.\\pipe\\norvane-x\n"
       "State folder:  /c\n"
       "Server:        h as @lumo, signed in\n"
       "Server:        g as @ada, not signed in\n"
       "\n"
       "Workspace for Game, at /w:\n"
       "  Last read 2 minutes ago.\n"
       "  No errors."},
      {"daemon running, errors", daemon,
       R"({"running":true,"workspace":{"project":"P","root":"/w","health":{"open":true,"lastError":"disk","watchError":"no inotify"}}})",
       "The background service is running (version unknown).\n"
       "Address:       \n"
       "State folder:  \n"
       "\n"
       "Workspace for P, at /w:\n"
       "  Last error: disk\n"
       "  Changes on disk aren't being watched, so the folder is read again each time: no inotify"},
      {"daemon running, not watched", daemon,
       R"({"running":true,"daemonVersion":"1.0.0","address":"a","configDir":"/c","workspace":{"project":"P","root":"/w","health":{"open":false}}})",
       "The background service is running (version 1.0.0).\n"
       "Address:       a\n"
       "State folder:  /c\n"
       "\n"
       "Workspace for P, at /w:\n"
       "  Not watched. The background service watches a workspace while the desktop app or an editor has it open."},
  });
}

}  // namespace
}  // namespace norvane::render
