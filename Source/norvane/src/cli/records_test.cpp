// Argument lists into typed records.

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace norvane::cli {
namespace {

// The arguments leave out the program name, as parse_argv expects. The expected command is
// compared whole, so fields that were not typed must hold their defaults.
struct RecordCase {
  std::vector<std::string> args;
  Command expected;
};

// Each command has at least one row. Fields left out of a record's braces take their defaults, and
// {} in the place of an option means it was not given. Several rows fix how words are split: "-n0"
// carries its value attached, "-m" accepts "-hotfix" although it begins with a dash, and after
// "--" everything is positional. In the addproject row with two "--json" words, the first is the
// global flag and the second is the project's name. "rename" gives a Move record, being an alias.
const RecordCase kRecords[] = {
    {{"login"}, {Login{}}},
    {{"login", "--replace-device", "D1"}, {Login{{}, {}, false, "D1"}}},
    {{"login", "--server=h:8666", "--user", "@lumo", "--remember"}, {Login{"h:8666", "@lumo", true, {}}}},
    {{"setup", "h:8666", "T8VK", "--user", "@lumo"}, {Setup{"h:8666", "T8VK", "@lumo", false}}},
    {{"logout", "--forget"}, {Logout{true}}},
    {{"trust", "h:1", "--ca", "--force"}, {Trust{"h:1", {}, true, true}}},
    {{"trust", "--fingerprint", "AB:CD"}, {Trust{{}, "AB:CD", false, false}}},
    {{"forget"}, {Forget{}}},
    {{"trust-policy"}, {TrustPolicy{}}},
    {{"trust-policy", "--enable-ca"}, {TrustPolicy{false, true}}},
    {{"whoami"}, {Whoami{}}},
    {{"projects"}, {Projects{}}},
    {{"join", "--", "-P4HN"}, {Join{"-P4HN"}}},
    {{"link", "--", "-Game", "-dir"}, {Link{"-Game", "-dir"}}},
    {{"use", "Game"}, {Use{"Game"}}},
    {{"workspace"}, {Workspace{}}},
    {{"status"}, {Status{}}},
    {{"status", "a.png", "//Content"}, {Status{{"a.png", "//Content"}}}},
    {{"log"}, {Log{}}},
    {{"log", "a.png", "-n", "200"}, {Log{{"a.png"}, 200}}},
    {{"log", "-n", "+7"}, {Log{{}, 7}}},
    {{"log", "-n0"}, {Log{{}, 0}}},
    {{"log", "-n", "18446744073709551615"}, {Log{{}, UINT64_MAX}}},
    {{"print"}, {Print{}}},
    {{"print", "Content/notes.txt", "-r", "12", "-o", "old.txt"}, {Print{"Content/notes.txt", 12, {}, "old.txt"}}},
    {{"print", "a.txt", "--hash", "abc"}, {Print{"a.txt", {}, "abc", {}}}},
    {{"locks"}, {Locks{}}},
    {{"checkout", "--", "-odd.png"}, {Checkout{{"-odd.png"}}}},
    {{"add", "x"}, {Add{{"x"}}}},
    {{"delete"}, {Delete{}}},
    {{"rename", "a.png", "b.png"}, {Move{{"a.png", "b.png"}, false, false}}},
    {{"move", "a.png", "b.png", "Textures/", "--recorded"}, {Move{{"a.png", "b.png", "Textures/"}, false, true}}},
    {{"revert", "-f"}, {Revert{{}, true}}},
    {{"submit", "-m", "-hotfix", "a.png"}, {Submit{{"a.png"}, "-hotfix", {}, {}}}},
    {{"submit", "-m", "x", "--release", "a", "--release", "b"}, {Submit{{}, "x", {"a", "b"}, {}}}},
    {{"submit", "--release-from=r.txt"}, {Submit{{}, {}, {}, "r.txt"}}},
    {{"submit"}, {Submit{}}},
    {{"pull", "-f", "x"}, {Pull{{"x"}, true}}},
    {{"rollback", "a.png", "7"}, {Rollback{"a.png", 7, false}}},
    {{"unlock", "-f", "Content/a.uasset"}, {Unlock{{"Content/a.uasset"}, true}}},
    {{"unlock"}, {Unlock{}}},
    {{"addproject", "--", "-Game"}, {Addproject{"-Game"}}},
    {{"delproject", "Game", "-f"}, {Delproject{"Game", true, {}}}},
    {{"delproject", "Game", "--confirm-name", "Game"}, {Delproject{"Game", false, "Game"}}},
    {{"adduser", "@lumo", "--admin"}, {Adduser{"@lumo", {}, true}}},
    {{"deluser", "--", "-lumo"}, {Deluser{"-lumo"}}},
    {{"password", "@lumo"}, {Password{"@lumo", {}}}},
    {{"setrole", "@lumo", "admin"}, {Setrole{"@lumo", "admin"}}},
    // The administration commands take names and handles after "--", options and "--json" before it.
    {{"delproject", "-f", "--json", "--", "-Game"}, {Delproject{"-Game", true, {}}}},
    {{"addproject", "--json", "--", "--json"}, {Addproject{"--json"}}},
    {{"adduser", "--admin", "--json", "--", "@-x"}, {Adduser{"@-x", {}, true}}},
    {{"password", "--json", "--", "@-x"}, {Password{"@-x", {}}}},
    {{"setrole", "--json", "--", "@-x", "member"}, {Setrole{"@-x", "member"}}},
    {{"deluser", "--json", "--", "@-x"}, {Deluser{"@-x"}}},
    {{"assignmember", "--json", "--", "@-x", "-Game"}, {Assignmember{"@-x", "-Game"}}},
    {{"removemember", "--json", "--", "@-x", "-Game"}, {Removemember{"@-x", "-Game"}}},
    {{"assignmember", "@lumo", "Game"}, {Assignmember{"@lumo", "Game"}}},
    {{"removemember", "@lumo", "Game"}, {Removemember{"@lumo", "Game"}}},
    {{"prefs"}, {Prefs{}}},
    {{"prefs", "set", "x", "1"}, {Prefs{PrefsAction{PrefsAction::Set{"x", "1"}}}}},
    {{"settings"}, {Settings{}}},
    {{"settings", "set", "k", "v"}, {Settings{PrefsAction{PrefsAction::Set{"k", "v"}}}}},
    {{"daemon", "ensure"}, {Daemon{DaemonAction{DaemonAction::Ensure{}}}}},
    {{"daemon", "ensure", "/w/Game", "--json"}, {Daemon{DaemonAction{DaemonAction::Ensure{"/w/Game"}}}}},
    {{"daemon", "status", "p"}, {Daemon{DaemonAction{DaemonAction::Status{"p"}}}}},
    {{"daemon", "stop"}, {Daemon{DaemonAction{DaemonAction::Stop{}}}}},
    {{"daemon", "serve"}, {Daemon{DaemonAction{DaemonAction::Serve{}}}}},
};

// Joins the words with single spaces for failure messages, so {"log", "-n0"} reads "log -n0". The
// space is added only once there is text before it.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(Records, EachCommandLineGivesItsRecord) {
  for (const RecordCase& c : kRecords) {
    // Names the row in a failure, since the checks below are the same for all of them.
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse_argv(c.args);
    // Stops the test at the first refused row, because the next line reads the parsed value.
    ASSERT_TRUE(parsed) << parsed.error().rendering;
    // Only the command is compared; a "--json" in a row must be accepted, but its effect on the
    // record is tested further down.
    EXPECT_EQ(parsed->command, c.expected);
  }
}

// Command::name() looks its word up by variant index, so the definition, the name list and the
// variant have to agree in order and length. A new command must be added at the same place in
// each.
TEST(Records, VariantOrderIsTheCommandWordOrder) {
  const CommandDef definition = command_definition();
  // A fixed count, to be raised together with a new command.
  ASSERT_EQ(definition.subcommands.size(), 36u);
  ASSERT_EQ(command_names().size(), std::variant_size_v<Command::Variant>);
  // This compares the definition with the name list. The variant's own order is sampled after the
  // loop, through records whose names are known.
  for (std::size_t i = 0; i < definition.subcommands.size(); ++i) {
    EXPECT_EQ(definition.subcommands[i].name, command_names()[i]);
  }
  EXPECT_EQ(Command{TrustPolicy{}}.name(), "trust-policy");
  EXPECT_EQ(Command{Daemon{}}.name(), "daemon");
  // The record does not remember the alias: "rename" is reported under its canonical word.
  auto renamed = parse_argv({"rename", "a", "b"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->command.name(), "move");
}

TEST(Records, GlobalOptionsCountWhereverTheyStand) {
  // The same two globals before the command, after it, with the value joined by "=", and attached
  // to the short letter as in "-pGame".
  const std::vector<std::vector<std::string>> same = {
      {"--json", "-p", "Game", "status"},
      {"status", "--json", "--project", "Game"},
      {"status", "--project=Game", "--json"},
      {"-pGame", "status", "--json"},
  };
  for (const auto& args : same) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse_argv(args);
    ASSERT_TRUE(parsed);
    // The braces follow the field order of Cli: json, project, paths_from, message_from,
    // no_daemon, command.
    EXPECT_EQ(*parsed, (Cli{true, "Game", {}, {}, false, {Status{}}}));
  }
  // A global given again below the level it was first given at (a tool adding --json to a line that has it).
  const std::vector<std::vector<std::string>> again = {
      {"--json", "status", "--json", "-p", "Game"},
      {"-p", "Game", "--json", "status", "--project=Game"},
  };
  // Repeating a global with the same value is no conflict, even when one is spelled "-p Game" and
  // the other "--project=Game".
  for (const auto& args : again) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse_argv(args);
    ASSERT_TRUE(parsed) << parsed.error().rendering;
    EXPECT_EQ(*parsed, (Cli{true, "Game", {}, {}, false, {Status{}}}));
  }
  // The flag stands at three levels here: the top, daemon and ensure. It still counts as simply
  // given.
  auto twice = parse_argv({"--no-daemon", "daemon", "--no-daemon", "ensure", "--no-daemon"});
  ASSERT_TRUE(twice) << twice.error().rendering;
  EXPECT_TRUE(twice->no_daemon);
  // Two different projects name no one workspace.
  auto two = parse_argv({"-p", "Game", "status", "-p", "Other"});
  // The conflict lies in the values, since the rows above give "Game" twice and pass.
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, ErrorKind::ArgumentConflict);
  auto hidden = parse_argv({"daemon", "ensure", "--no-daemon", "--paths-from", "l.txt", "--message-from", "m.txt"});
  ASSERT_TRUE(hidden);
  // All three options were typed two levels down, after "daemon ensure", and must still reach the
  // top-level fields of the record.
  EXPECT_EQ(*hidden, (Cli{false, {}, "l.txt", "m.txt", true, {Daemon{DaemonAction{DaemonAction::Ensure{}}}}}));
}

// An empty line is answered with help, a kind that is_request() does not treat as a failure. A
// lone "--json" is already an argument, so it gets the ordinary refusal for a missing subcommand
// instead.
TEST(Records, ParseArgvEmptyIsTheTopLevelHelp) {
  auto parsed = parse_argv({});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  auto json_only = parse_argv({"--json"});
  ASSERT_FALSE(json_only);
  EXPECT_EQ(json_only.error().kind, ErrorKind::MissingSubcommand);
}

// Builds matches by hand and converts them directly, so the conversion's own refusals are reached
// without match() deciding first.
TEST(Records, ConversionGuardsNameTheMissingField) {
  const CommandDef definition = command_definition();
  // With no matches below it, the top level is refused before its subcommand word is looked at.
  Matches top;
  EXPECT_EQ(Command::from_matches(top).error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(Command::from_matches(top).error().rendering, "error: a subcommand is required but one was not provided");

  Matches link;
  // Only the second field is supplied, so the missing project_name is the one to be reported.
  link.args["folder"].values = {"dir"};
  top.subcommand = "link";
  // The pointer holds a copy, so the matches below the top are fixed from here on.
  top.sub = std::make_shared<const Matches>(link);
  auto missing = Command::from_matches(top);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::MissingRequiredArgument);
  // The message gives the argument's id, not the form shown in usage lines.
  EXPECT_EQ(missing.error().rendering, "error: the following required argument was not provided: project_name");

  // The matches of "link" stay attached on purpose of the check: with them present, the refusal
  // can only come from the unknown word and not from a missing subcommand.
  top.subcommand = "frobnicate";
  auto unknown = Command::from_matches(top);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(unknown.error().rendering, "error: the subcommand 'frobnicate' wasn't recognized");
}

}  // namespace
}  // namespace norvane::cli
