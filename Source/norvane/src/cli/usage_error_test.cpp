// The program's sentences for refused command lines, and its command suggestions.

#include "cli/usage_error.h"

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace norvane::cli {
namespace {

// One command line that the parser must refuse, the kind of error it must report and the whole
// line the user must see, pointer to the help included.
struct RefusalCase {
  std::vector<std::string> args;
  ErrorKind kind;
  std::string_view message;
};

// Each row goes through the real parser, so it depends on the command definition as well as on the
// wording in sentence. Suggestions draw on top-level commands even for a nested word: "prefs get"
// is answered with "pull", because "get" is a synonym in the table. Likewise the help pointer
// names only the top-level command, so "prefs set k" points to 'norvane prefs --help'.
const RefusalCase kRefusals[] = {
    // Unknown commands, with and without a suggestion.
    {{"stauts"},
     ErrorKind::InvalidSubcommand,
     "There's no command called 'stauts'. Did you mean 'norvane status'? Run 'norvane --help' to see them all."},
    {{"--json", "frobnicate", "x"},
     ErrorKind::InvalidSubcommand,
     "There's no command called 'frobnicate'. Run 'norvane --help' to see them all."},
    {{"daemon", "restart"},
     ErrorKind::InvalidSubcommand,
     "There's no command called 'restart'. Run 'norvane --help' to see them all."},
    {{"prefs", "get"},
     ErrorKind::InvalidSubcommand,
     "There's no command called 'get'. Did you mean 'norvane pull'? Run 'norvane --help' to see them all."},
    {{"help", "stauts"},
     ErrorKind::InvalidSubcommand,
     "There's no command called 'stauts'. Did you mean 'norvane status'? Run 'norvane --help' to see them all."},
    // Missing required arguments, joined with "and".
    {{"setup"},
     ErrorKind::MissingRequiredArgument,
     "'norvane setup' needs HOST:PORT and CODE. Run 'norvane setup --help' to see how to use it."},
    {{"link", "Game"},
     ErrorKind::MissingRequiredArgument,
     "'norvane link' needs FOLDER. Run 'norvane link --help' to see how to use it."},
    {{"rollback", "a.png"},
     ErrorKind::MissingRequiredArgument,
     "'norvane rollback' needs REVISION. Run 'norvane rollback --help' to see how to use it."},
    {{"password"},
     ErrorKind::MissingRequiredArgument,
     "'norvane password' needs HANDLE. Run 'norvane password --help' to see how to use it."},
    {{"prefs", "set", "k"},
     ErrorKind::MissingRequiredArgument,
     "'norvane prefs' needs VALUE. Run 'norvane prefs --help' to see how to use it."},
    {{"trust", "--force"},
     ErrorKind::MissingRequiredArgument,
     "'norvane trust' needs --ca. Run 'norvane trust --help' to see how to use it."},
    // Conflicts: the prior argument is the one given earlier.
    {{"trust", "--ca", "--fingerprint", "F"},
     ErrorKind::ArgumentConflict,
     "--fingerprint can't be used with --ca. Run 'norvane trust --help' to see how to use it."},
    {{"trust", "--fingerprint", "F", "--ca"},
     ErrorKind::ArgumentConflict,
     "--ca can't be used with --fingerprint. Run 'norvane trust --help' to see how to use it."},
    {{"trust-policy", "--enable-ca", "--disable-ca"},
     ErrorKind::ArgumentConflict,
     "--disable-ca can't be used with --enable-ca. Run 'norvane trust-policy --help' to see how to use it."},
    {{"rename", "x", "--split", "--recorded"},
     ErrorKind::ArgumentConflict,
     "--recorded can't be used with --split. Run 'norvane rename --help' to see how to use it."},
    {{"print", "a", "--hash", "h", "-r", "3"},
     ErrorKind::ArgumentConflict,
     "--revision can't be used with --hash. Run 'norvane print --help' to see how to use it."},
    {{"pull", "-f", "-f"},
     ErrorKind::ArgumentConflict,
     "-f can't be used with -f. Run 'norvane pull --help' to see how to use it."},
    {{"submit", "-m", "one", "-m", "two"},
     ErrorKind::ArgumentConflict,
     "--message can't be used with --message. Run 'norvane submit --help' to see how to use it."},
    // Bad values.
    {{"log", "-n", "x"},
     ErrorKind::ValueValidation,
     "-n needs a whole number, not x. Run 'norvane log --help' to see how to use it."},
    {{"log", "-n", "18446744073709551616"},
     ErrorKind::ValueValidation,
     "-n needs a whole number, not 18446744073709551616. Run 'norvane log --help' to see how to use it."},
    {{"log", "-n", "+"},
     ErrorKind::ValueValidation,
     "-n needs a whole number, not +. Run 'norvane log --help' to see how to use it."},
    {{"print", "a", "--revision=1.5"},
     ErrorKind::ValueValidation,
     "--revision needs a whole number, not 1.5. Run 'norvane print --help' to see how to use it."},
    {{"rollback", "a.png", "x7"},
     ErrorKind::ValueValidation,
     "REVISION needs a whole number, not x7. Run 'norvane rollback --help' to see how to use it."},
    {{"setrole", "@lumo", "Admin"},
     ErrorKind::InvalidValue,
     "Admin isn't a valid ROLE; it can be member or admin. Run 'norvane setrole --help' to see how to use it."},
    {{"login", "--server"},
     ErrorKind::InvalidValue,
     "--server needs a value. Run 'norvane login --help' to see how to use it."},
    {{"log", "-n", "-5"}, ErrorKind::InvalidValue, "-n needs a value. Run 'norvane log --help' to see how to use it."},
    {{"submit", "--release", "--json"},
     ErrorKind::InvalidValue,
     "--release needs a value. Run 'norvane submit --help' to see how to use it."},
    {{"submit", "-m"},
     ErrorKind::InvalidValue,
     "--message needs a value. Run 'norvane submit --help' to see how to use it."},
    // Unknown options and extra words; "--" makes every later word a value.
    {{"status", "--bogus"},
     ErrorKind::UnknownArgument,
     "'norvane status' has no option --bogus. Run 'norvane status --help' to see how to use it."},
    {{"pull", "--force"},
     ErrorKind::UnknownArgument,
     "'norvane pull' has no option --force. Run 'norvane pull --help' to see how to use it."},
    {{"status", "-m", "x"},
     ErrorKind::UnknownArgument,
     "'norvane status' has no option -m. Run 'norvane status --help' to see how to use it."},
    {{"whoami", "extra"},
     ErrorKind::UnknownArgument,
     "'norvane whoami' doesn't take extra. Run 'norvane whoami --help' to see how to use it."},
    {{"whoami", "--", "--json"},
     ErrorKind::UnknownArgument,
     "'norvane whoami' has no option --json. Run 'norvane whoami --help' to see how to use it."},
    {{"login", "h:8666"},
     ErrorKind::UnknownArgument,
     "'norvane login' doesn't take h:8666. Run 'norvane login --help' to see how to use it."},
    {{"setrole", "@a", "admin", "x"},
     ErrorKind::UnknownArgument,
     "'norvane setrole' doesn't take x. Run 'norvane setrole --help' to see how to use it."},
    {{"--bogus"},
     ErrorKind::UnknownArgument,
     "'norvane' has no option --bogus. Run 'norvane --help' to see how to use it."},
    {{"whoami", "-V"},
     ErrorKind::UnknownArgument,
     "'norvane whoami' has no option -V. Run 'norvane whoami --help' to see how to use it."},
    {{"trust", "--ca=yes"},
     ErrorKind::TooManyValues,
     "'norvane trust' doesn't take yes. Run 'norvane trust --help' to see how to use it."},
    {{"revert", "-f=yes"},
     ErrorKind::TooManyValues,
     "'norvane revert' doesn't take yes. Run 'norvane revert --help' to see how to use it."},
    {{"pull", "x", "-f=", "y"},
     ErrorKind::TooManyValues,
     "'norvane pull' doesn't take -f. Run 'norvane pull --help' to see how to use it."},
    // Other kinds take the engine's first line.
    {{"--json"},
     ErrorKind::MissingSubcommand,
     "A subcommand is required but one was not provided. Run 'norvane --help' to see how to use it."},
    {{"daemon", "--json"},
     ErrorKind::MissingSubcommand,
     "A subcommand is required but one was not provided. Run 'norvane daemon --help' to see how to use it."},
    {{"status", "caf\xC3"},
     ErrorKind::InvalidUtf8,
     "Invalid UTF-8 was detected in one or more arguments. Run 'norvane status --help' to see how to use it."},
};

TEST(UsageErrors, EachRefusalHasItsSentenceAndExitCodeTwo) {
  for (const RefusalCase& c : kRefusals) {
    // Spells out the command line for the trace, so that a failure inside the loop tells which row
    // it came from.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto parsed = parse_argv(c.args);
    // The error may be read only when parsing failed. ASSERT leaves the whole test at the first
    // row that parses, while a wrong kind, message or exit code below lets the remaining rows run.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.kind);
    // The same arguments go in a second time, because the command prefix is worked out from the
    // words as typed and not from the error.
    EXPECT_EQ(render_parse_error(parsed.error(), c.args), c.message);
    EXPECT_EQ(usage_exit_code(parsed.error()), 2);
  }
}

// Requests for help or the version also arrive as a failed parse, and only the exit code of 0 sets
// them apart from a refusal. Their text takes the default branch of sentence, which keeps the
// first line and ends it with a single dot.
TEST(UsageErrors, HelpInsideACommandRequestIsItsFirstLineAsASentence) {
  auto parsed = parse_argv({"trust", "--help"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(usage_exit_code(parsed.error()), 0);
  EXPECT_EQ(render_parse_error(parsed.error(), {"trust", "--help"}),
            "Trust a server's certificate. Run 'norvane trust --help' to see how to use it.");
  auto version = parse_argv({"-V"});
  ASSERT_FALSE(version);
  // No word here names a command, so the pointer is to the general help. The version number is
  // spelt out in the expected line and has to change when the printed version does.
  EXPECT_EQ(render_parse_error(version.error(), {"-V"}), "Norvane 0.5.1. Run 'norvane --help' to see how to use it.");
}

// Builds the errors by hand to reach renderings with odd prefixes, line ends and first letters,
// without needing a command line that produces them.
TEST(UsageErrors, OtherKindsFromTheRenderingLine) {
  struct Case {
    std::string rendering;
    // The sentence alone; the loop adds the pointer to the help, which is the same for all rows
    // because "--json" names no command.
    std::string message;
  };
  // The rows cover a prefix with nothing after it, a repeated prefix with several trailing dots, a
  // carriage return before the line break, a two-byte first letter, a letter whose upper case is
  // two letters, and an empty rendering.
  const Case cases[] = {
      {"error: ", "."},
      {"error: error: trailing dots...\nsecond line", "Trailing dots."},
      {"error: über alles\r\nmore", "Über alles."},
      {"error: ß first", "SS first."},
      {"", "."},
  };
  for (const Case& c : cases) {
    // This kind has no case of its own in sentence, so the message comes from the rendering and
    // nothing else.
    UsageError e(ErrorKind::MissingSubcommand, c.rendering);
    EXPECT_EQ(render_parse_error(e, {"--json"}), c.message + " Run 'norvane --help' to see how to use it.");
  }
}

TEST(UsageErrors, PrefixIsTheFirstCommandWordAsTyped) {
  // The one error is rendered with several argument lists, so any difference between the lines
  // comes from command_prefix. Its own part is "X." each time.
  UsageError e(ErrorKind::MissingSubcommand, "error: x");
  // "-p" takes "Game" as its value, "rename" is the first command word, and "log" after it is not
  // looked at.
  EXPECT_EQ(render_parse_error(e, {"-p", "Game", "rename", "log"}),
            "X. Run 'norvane rename --help' to see how to use it.");
  // Neither the empty word nor "nothing" names a command, so the search runs to the end and gives
  // the bare program name.
  EXPECT_EQ(render_parse_error(e, {"--json", "", "nothing"}), "X. Run 'norvane --help' to see how to use it.");
  // Only the top-level word enters the prefix; the search returns at "daemon" before it gets to
  // "stop".
  EXPECT_EQ(render_parse_error(e, {"daemon", "stop"}), "X. Run 'norvane daemon --help' to see how to use it.");
}

// A value given to an option before the command is no command word, even when it is spelt like one.
TEST(UsageErrors, PrefixPassesOverOptionValuesThatReadLikeCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the rows with a separate value, the word after the option is skipped: "-p log status" finds
  // "status", and "-p status" is left with no command at all. "-plog" and "--project=log" hold
  // their value in the same word, so nothing after them is skipped.
  const Case cases[] = {
      {{"-p", "log", "status", "--bogus"},
       "'norvane status' has no option --bogus. Run 'norvane status --help' to see how to use it."},
      {{"--project", "use", "checkout", "-x"},
       "'norvane checkout' has no option -x. Run 'norvane checkout --help' to see how to use it."},
      {{"--paths-from", "add", "whoami", "extra"},
       "'norvane whoami' doesn't take extra. Run 'norvane whoami --help' to see how to use it."},
      {{"-p", "status"},
       "A subcommand is required but one was not provided. Run 'norvane --help' to see how to use it."},
      {{"-plog", "status", "--bogus"},
       "'norvane status' has no option --bogus. Run 'norvane status --help' to see how to use it."},
      {{"--project=log", "status", "--bogus"},
       "'norvane status' has no option --bogus. Run 'norvane status --help' to see how to use it."},
      {{"--message-from", "log", "log", "-n", "x"},
       "-n needs a whole number, not x. Run 'norvane log --help' to see how to use it."},
  };
  for (const Case& c : cases) {
    auto parsed = parse_argv(c.args);
    // The second word labels a failure, so each row needs at least two words.
    ASSERT_FALSE(parsed) << c.args[1];
    EXPECT_EQ(render_parse_error(parsed.error(), c.args), c.message) << c.args[1];
  }
}

// Checks whole sentences, so a row without a suggestion also proves that no "Did you mean" part
// slipped in.
TEST(Suggestions, SynonymsDiffAndNearestCommand) {
  struct Case {
    std::string_view word;
    std::string_view suggestion;  // empty: none
  };
  // "lck" is two edits from "link", "locks" and "log", and "link" wins as the first in byte order.
  // "a" reaches "add" with two insertions, fewer than the three characters of the name. "rename"
  // matches a command exactly but gets no suggestion, because that command is hidden. "COMMIT" and
  // "Init" show that the lookup ignores ASCII case.
  const Case cases[] = {
      {"stauts", "status"},
      {"COMMIT", "submit"},
      {"checkin", "submit"},
      {"push", "submit"},
      {"sync", "pull"},
      {"update", "pull"},
      {"get", "pull"},
      {"fetch", "pull"},
      {"edit", "checkout"},
      {"lock", "checkout"},
      {"open", "checkout"},
      {"rm", "delete"},
      {"remove", "delete"},
      {"del", "delete"},
      {"mv", "move"},
      {"history", "log"},
      {"changes", "log"},
      {"cat", "print"},
      {"show", "print"},
      {"undo", "revert"},
      {"reset", "revert"},
      {"discard", "revert"},
      {"opened", "locks"},
      {"info", "whoami"},
      {"signin", "login"},
      {"signout", "logout"},
      {"clone", "link"},
      {"Init", "link"},
      {"lck", "link"},
      {"a", "add"},
      {"setings", ""},
      {"xyzzy", ""},
      {"us", "use"},
      {"logn", "log"},
      {"daemons", "daemon"},
      {"rename", ""},
      {"trustpolicy", "trust-policy"},
      {"serve", ""},
      {"ab", "add"},
      {"lo", "log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The message must repeat the word with its own capitals, although the lookup uses the
    // lower-cased form.
    const std::string typed(c.word);
    if (c.suggestion.empty()) {
      EXPECT_EQ(suggest_command(c.word),
                "There's no command called '" + typed + "'. Run 'norvane --help' to see them all.");
    } else {
      EXPECT_EQ(suggest_command(c.word), "There's no command called '" + typed + "'. Did you mean 'norvane " +
                                             std::string(c.suggestion) + "'? Run 'norvane --help' to see them all.");
    }
  }
  // The word is lowered before it is compared, so all spellings get the same fixed answer, which
  // doesn't repeat what was typed.
  for (std::string_view diff : {"diff", "Diff", "DIFF"}) {
    EXPECT_EQ(suggest_command(diff),
              "Norvane has no diff; to compare with an earlier version, save it with 'norvane print FILE -r REVISION "
              "-o OLD-COPY'.");
  }
}

// Guards the table when commands are added, renamed or hidden. A target that is gone or hidden
// would send the user to a command that doesn't exist or isn't meant to be suggested, and a
// synonym that is itself a command would point away from a word that already works.
TEST(Suggestions, SynonymTableMapsOnlyToVisibleCommands) {
  const CommandDef definition = command_definition();
  for (const auto& [word, command] : COMMAND_SYNONYMS) {
    const CommandDef* target = definition.find_subcommand(command);
    // Must stop the test on a null pointer, because the next check reads through it.
    ASSERT_NE(target, nullptr) << word;
    EXPECT_FALSE(target->hidden);
    EXPECT_EQ(definition.find_subcommand(word), nullptr) << word;
  }
}

TEST(Suggestions, EditDistanceCountsCharactersNotBytes) {
  struct Case {
    std::string_view a, b;
    std::size_t distance;
  };
  // "café" and "cafe" differ by one character but by two edits in bytes, and dropping "本" would
  // cost three bytes. Swapped neighbours count as two edits, as in "stauts". "kitten" to "sitting"
  // takes two substitutions and one insertion.
  const Case cases[] = {
      {"", "", 0},         {"", "abc", 3},    {"abc", "", 3},      {"stauts", "status", 2}, {"kitten", "sitting", 3},
      {"café", "cafe", 1}, {"日本", "日", 1}, {"lck", "locks", 2}, {"flaw", "lawn", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The distance must be the same both ways, since an insertion in one direction is a deletion
    // in the other. Swapping the words also swaps which of them sets the length of the row.
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(Suggestions, ClosestCommandOverAnyList) {
  // Builds a command list with nothing but names, so these cases don't depend on the program's
  // real commands. hide_first needs at least one name, because it marks the front element.
  auto named = [](std::vector<std::string> names, bool hide_first = false) {
    std::vector<CommandDef> out;
    for (auto& n : names) {
      CommandDef cmd;
      cmd.name = std::move(n);
      out.push_back(std::move(cmd));
    }
    if (hide_first) out.front().hidden = true;
    return out;
  };
  // The swapped "b" and "u" cost two edits, which is just within the limit.
  auto close = closest_command(named({"status", "submit"}), "sbumit");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->name, "submit");
  EXPECT_EQ(close->distance, 2u);
  // A one-letter name is only ever the identical word.
  EXPECT_FALSE(closest_command(named({"x"}), "y"));
  // Distance 0 is below the name's length of 1, so the exact word passes the limit that turned "y"
  // away.
  EXPECT_EQ(closest_command(named({"x"}), "x")->distance, 0u);
  // Equal distances: byte order, not declaration order; hidden names never.
  EXPECT_EQ(closest_command(named({"lock", "lick"}), "lcck")->name, "lick");
  // Both names are one edit from "lcck" and "lick" sorts first, but it is hidden here and so
  // "lock" is left.
  EXPECT_EQ(closest_command(named({"lick", "lock"}, true), "lcck")->name, "lock");
  // With no commands to look at, nothing is ever chosen and the result stays empty.
  EXPECT_FALSE(closest_command({}, "x"));
}

// Labels that start with a dash end at the first "=" or space, which drops the value part. Others
// lose only their brackets and "...", so the colon in "HOST:PORT" stays.
TEST(Suggestions, ArgumentLabels) {
  EXPECT_EQ(argument_label("-n <N>"), "-n");
  EXPECT_EQ(argument_label("--limit <N>"), "--limit");
  EXPECT_EQ(argument_label("--server=x"), "--server");
  EXPECT_EQ(argument_label("<PATHS>..."), "PATHS");
  EXPECT_EQ(argument_label("<HOST:PORT>"), "HOST:PORT");
  EXPECT_EQ(argument_label(""), "");
}

}  // namespace
}  // namespace norvane::cli
