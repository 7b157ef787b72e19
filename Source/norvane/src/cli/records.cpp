// Typed records from the matcher's findings, and the two parse entry points.

#include <filesystem>

#include "cli/cli.h"

namespace norvane::cli {

namespace {

// Builds the refusals raised while converting, with the same "error: " opening the engine's own
// lines have. Argument and word stay empty here, so a caller that knows them fills them in
// afterwards.
UsageError guard_error(ErrorKind kind, std::string sentence) {
  return UsageError(kind, "error: " + sentence);
}

// Reads fields by argument id; the first missing required field is kept as the error.
class FieldReader {
 public:
  explicit FieldReader(const Matches& m) : m_(m) {}

  bool flag(std::string_view id) const { return m_.flag(id); }
  OptText opt(std::string_view id) const { return m_.value(id); }
  Texts list(std::string_view id) const { return m_.values(id); }
  OptNumber number(std::string_view id) const { return m_.number(id); }
  // On a missing field this records the error and still returns an empty string, so the caller can
  // finish building its record. That record must then go through result(), which drops it in
  // favour of the error.
  Text text(std::string_view id) {
    auto v = m_.value(id);
    if (!v) missing(id);
    return v.value_or(Text());
  }
  // Zero stands in for a missing number. A typed 0 is a value like any other and records no error,
  // because the test is on the optional and not on the number.
  std::uint64_t required_number(std::string_view id) {
    auto v = m_.number(id);
    if (!v) missing(id);
    return v.value_or(0);
  }

  // Call it last and once: it reports what earlier reads recorded, and it moves the error out of
  // the reader.
  template <class T>
  std::expected<T, UsageError> result(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  // Later misses are ignored, so the order in which a command reads its fields decides which one
  // is named. The argument holds the plain id, such as project_name, not a display form.
  void missing(std::string_view id) {
    if (!error_) {
      error_ = guard_error(ErrorKind::MissingRequiredArgument,
                           "the following required argument was not provided: " + std::string(id));
      error_->argument = {std::string(id)};
    }
  }

  // Held by reference, so the matches must outlive the reader.
  const Matches& m_;
  std::optional<UsageError> error_;
};

// Takes the canonical command word and the matches below it, not the top-level ones. An alias
// needs no branch: "rename" arrives as "move".
std::expected<Command, UsageError> convert(std::string_view word, const Matches& m) {
  FieldReader r(m);
  // The record passed in is fully built before this body runs, so each read has already had its
  // chance to record a miss when result() is asked.
  auto done = [&](auto value) -> std::expected<Command, UsageError> {
    auto checked = r.result(std::move(value));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return Command{std::move(*checked)};
  };
  if (word == "login") return done(Login{r.opt("server"), r.opt("user"), r.flag("remember"), r.opt("replace_device")});
  if (word == "setup") {
    // Read before the code, so with both absent the error names server.
    auto server = r.text("server");
    auto code = r.text("code");
    return done(Setup{server, code, r.opt("user"), r.flag("remember")});
  }
  if (word == "logout") return done(Logout{r.flag("forget")});
  if (word == "trust") return done(Trust{r.opt("host"), r.opt("fingerprint"), r.flag("ca"), r.flag("force")});
  if (word == "forget") return done(Forget{r.opt("host")});
  if (word == "trust-policy") return done(TrustPolicy{r.flag("disable_ca"), r.flag("enable_ca")});
  if (word == "whoami") return done(Whoami{});
  if (word == "projects") return done(Projects{});
  if (word == "join") return done(Join{r.text("code")});
  if (word == "link") {
    auto project = r.text("project_name");
    return done(Link{project, r.text("folder")});
  }
  if (word == "use") return done(Use{r.text("project_name")});
  if (word == "workspace") return done(Workspace{r.opt("path")});
  if (word == "status") return done(Status{r.list("paths")});
  if (word == "log") return done(Log{r.list("paths"), r.number("limit")});
  if (word == "print") return done(Print{r.opt("path"), r.number("revision"), r.opt("hash"), r.opt("out")});
  if (word == "locks") return done(Locks{r.list("paths")});
  if (word == "checkout") return done(Checkout{r.list("paths")});
  if (word == "add") return done(Add{r.list("paths")});
  if (word == "delete") return done(Delete{r.list("paths")});
  if (word == "move") return done(Move{r.list("paths"), r.flag("split"), r.flag("recorded")});
  if (word == "revert") return done(Revert{r.list("paths"), r.flag("force")});
  if (word == "submit")
    return done(Submit{r.list("paths"), r.opt("message"), r.list("release"), r.opt("release_from")});
  if (word == "pull") return done(Pull{r.list("paths"), r.flag("force")});
  if (word == "rollback") {
    // Path and revision are both required; when both are absent the error names path.
    auto path = r.text("path");
    auto revision = r.required_number("revision");
    return done(Rollback{path, revision, r.flag("force")});
  }
  if (word == "unlock") return done(Unlock{r.list("paths"), r.flag("force")});
  if (word == "addproject") return done(Addproject{r.text("name")});
  if (word == "delproject") {
    auto name = r.text("name");
    return done(Delproject{name, r.flag("force"), r.opt("confirm_name")});
  }
  if (word == "adduser") {
    auto handle = r.text("handle");
    return done(Adduser{handle, r.opt("password"), r.flag("admin")});
  }
  if (word == "deluser") return done(Deluser{r.text("handle")});
  if (word == "password") {
    auto handle = r.text("handle");
    return done(Password{handle, r.opt("password")});
  }
  // These three share the handle as their first required field, so it is the one named when the
  // role or project is absent too.
  if (word == "setrole" || word == "assignmember" || word == "removemember") {
    auto handle = r.text("handle");
    if (word == "setrole") return done(Setrole{handle, r.text("role")});
    auto project = r.text("project_name");
    if (word == "assignmember") return done(Assignmember{handle, project});
    return done(Removemember{handle, project});
  }
  // The action is optional: without a "set" subcommand the record is made with none. The whole of
  // m is passed on, not m.sub, because PrefsAction::from_matches checks the subcommand word
  // itself. Nothing is read through r here, so the record can skip done.
  if (word == "prefs" || word == "settings") {
    std::optional<PrefsAction> action;
    if (m.subcommand == "set" && m.sub) {
      auto set = PrefsAction::from_matches(m);
      if (!set) return std::unexpected(std::move(set.error()));
      action = std::move(*set);
    }
    if (word == "prefs") return Command{Prefs{std::move(action)}};
    return Command{Settings{std::move(action)}};
  }
  // Unlike prefs, daemon has no form without an action; a bare "daemon" comes back from
  // DaemonAction::from_matches as a missing subcommand.
  if (word == "daemon") {
    auto action = DaemonAction::from_matches(m);
    if (!action) return std::unexpected(std::move(action.error()));
    return Command{Daemon{std::move(*action)}};
  }
  // A command added to the definition also needs a branch above, or its word ends up here.
  UsageError e =
      guard_error(ErrorKind::InvalidSubcommand, "the subcommand '" + std::string(word) + "' wasn't recognized");
  e.word = std::string(word);
  return std::unexpected(std::move(e));
}

UsageError missing_subcommand() {
  return guard_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}

// Expects the program name as the first element; both entry points below see to that. An error
// from match is handed on unchanged, which includes help and version requests with their text.
std::expected<Cli, UsageError> parse(const std::vector<std::string>& args) {
  const CommandDef definition = command_definition();
  auto matches = match(definition, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  return Cli::from_matches(*matches);
}

}  // namespace

// convert calls this only for "set" with its matches present, so the first two refusals answer
// direct callers.
std::expected<PrefsAction, UsageError> PrefsAction::from_matches(const Matches& matches) {
  if (!matches.sub) return std::unexpected(missing_subcommand());
  if (matches.subcommand != "set") {
    return std::unexpected(
        guard_error(ErrorKind::InvalidSubcommand, "the subcommand '" + matches.subcommand + "' wasn't recognized"));
  }
  FieldReader r(*matches.sub);
  auto key = r.text("key");
  auto value = r.text("value");
  return r.result(PrefsAction{Set{key, value}});
}

// The path of ensure and status stays optional and is passed on as found, so its absence is no
// error.
std::expected<DaemonAction, UsageError> DaemonAction::from_matches(const Matches& matches) {
  if (!matches.sub) return std::unexpected(missing_subcommand());
  const Matches& m = *matches.sub;
  const std::string& verb = matches.subcommand;
  if (verb == "ensure") return DaemonAction{Ensure{m.value("path")}};
  if (verb == "status") return DaemonAction{Status{m.value("path")}};
  if (verb == "stop") return DaemonAction{Stop{}};
  if (verb == "serve") return DaemonAction{Serve{}};
  UsageError e = guard_error(ErrorKind::InvalidSubcommand, "the subcommand '" + verb + "' wasn't recognized");
  e.word = verb;
  return std::unexpected(std::move(e));
}

// The word is taken from this level and the command's own arguments from the level below.
std::expected<Command, UsageError> Command::from_matches(const Matches& matches) {
  if (!matches.sub) return std::unexpected(missing_subcommand());
  return convert(matches.subcommand, *matches.sub);
}

std::string_view Command::name() const {
  // The variant's index picks the word, so the alternatives of the variant must stand in the same
  // order as command_names().
  return command_names()[value.index()];
}

// Global options are read from the top level only. One typed after the command word, as in "status
// --json", therefore has to be present in these top-level matches already.
std::expected<Cli, UsageError> Cli::from_matches(const Matches& matches) {
  Cli cli;
  cli.json = matches.flag("json");
  cli.project = matches.value("project");
  cli.paths_from = matches.value("paths_from");
  cli.message_from = matches.value("message_from");
  cli.no_daemon = matches.flag("no_daemon");
  auto command = Command::from_matches(matches);
  // A refused command discards the whole record, including the globals read so far.
  if (!command) return std::unexpected(std::move(command.error()));
  cli.command = std::move(*command);
  return cli;
}

std::expected<Cli, UsageError> parse_process_args(const std::vector<std::string>& args) {
  std::vector<std::string> named = args;
  // The matcher needs a first element to show in usage lines, so an empty list gets the built-in
  // name.
  if (named.empty()) {
    named.emplace_back(kProgramName);
  } else {
    // The name as the process received it, without its folders.
    std::string shown = std::filesystem::path(named.front()).filename().string();
    // A path ending in a separator has an empty file name; the name is then kept as received.
    // Otherwise "/opt/bin/norvane" is shown as "norvane".
    named.front() = shown.empty() ? named.front() : shown;
  }
  return parse(named);
}

// Takes the arguments without a program name and puts the built-in one in front, so {"status"} is
// matched as two elements with "status" at position 1.
std::expected<Cli, UsageError> parse_argv(const std::vector<std::string>& args) {
  std::vector<std::string> named;
  named.reserve(args.size() + 1);
  named.emplace_back(kProgramName);
  named.insert(named.end(), args.begin(), args.end());
  return parse(named);
}

}  // namespace norvane::cli
