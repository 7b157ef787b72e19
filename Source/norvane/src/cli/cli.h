/*
 * Gives each command a plain record of its arguments and gathers the records in one variant, so
 * that later code works on typed fields instead of raw matches. The from_matches functions turn
 * the parser's Matches into these records, or return a UsageError instead. Required arguments are
 * plain strings or numbers, optional ones are std::optional, flags are bool, and repeatable ones
 * are vectors, where an empty list stands for none given. The records compare by value. Their
 * fields follow the argument ids in the command definition, so the two have to change together.
 */
#pragma once
// The command line of `norvane`: its one definition, the parse entry points and the typed records
// (`Cli` with the chosen `Command`) that every later step works on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parser.h"

namespace norvane::cli {

using Text = std::string;
using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;
using OptNumber = std::optional<std::uint64_t>;

// replace_device belongs to a hidden option, for an account that is at its device limit.
struct Login {
  OptText server, user;
  bool remember = false;
  OptText replace_device;
  bool operator==(const Login&) const = default;
};
struct Setup {
  Text server, code;
  OptText user;
  bool remember = false;
  bool operator==(const Setup&) const = default;
};
struct Logout {
  bool forget = false;
  bool operator==(const Logout&) const = default;
};
// The definition refuses ca together with fingerprint, and force without ca. The record itself
// doesn't enforce this, so code that fills one directly has to keep to it. With neither ca nor
// fingerprint, the command shows the certificate.
struct Trust {
  OptText host, fingerprint;
  bool ca = false, force = false;
  bool operator==(const Trust&) const = default;
};
struct Forget {
  OptText host;
  bool operator==(const Forget&) const = default;
};
// Both false asks to show the setting; the definition declares the two flags as conflicting.
struct TrustPolicy {
  bool disable_ca = false, enable_ca = false;
  bool operator==(const TrustPolicy&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Projects {
  bool operator==(const Projects&) const = default;
};
struct Join {
  Text code;
  bool operator==(const Join&) const = default;
};
struct Link {
  Text project_name, folder;
  bool operator==(const Link&) const = default;
};
struct Use {
  Text project_name;
  bool operator==(const Use&) const = default;
};
struct Workspace {
  OptText path;
  bool operator==(const Workspace&) const = default;
};
struct Status {
  Texts paths;
  bool operator==(const Status&) const = default;
};
struct Log {
  Texts paths;
  OptNumber limit;
  bool operator==(const Log&) const = default;
};
// revision and hash are two ways to choose a version and conflict in the definition; with neither
// set, the latest is meant.
struct Print {
  OptText path;
  OptNumber revision;
  OptText hash, out;
  bool operator==(const Print&) const = default;
};
struct Locks {
  Texts paths;
  bool operator==(const Locks&) const = default;
};
struct Checkout {
  Texts paths;
  bool operator==(const Checkout&) const = default;
};
struct Add {
  Texts paths;
  bool operator==(const Add&) const = default;
};
struct Delete {
  Texts paths;
  bool operator==(const Delete&) const = default;
};
struct Move {
  Texts paths;
  bool split = false, recorded = false;
  bool operator==(const Move&) const = default;
};
struct Revert {
  Texts paths;
  bool force = false;
  bool operator==(const Revert&) const = default;
};
// release collects the path of each --release, while release_from names a file that lists more
// such paths.
struct Submit {
  Texts paths;
  OptText message;
  Texts release;
  OptText release_from;
  bool operator==(const Submit&) const = default;
};
struct Pull {
  Texts paths;
  bool force = false;
  bool operator==(const Pull&) const = default;
};
struct Rollback {
  Text path;
  // The argument is required on the command line, so 0 is just the value of a default-constructed
  // record.
  std::uint64_t revision = 0;
  bool force = false;
  bool operator==(const Rollback&) const = default;
};
struct Unlock {
  Texts paths;
  bool force = false;
  bool operator==(const Unlock&) const = default;
};
struct Addproject {
  Text name;
  bool operator==(const Addproject&) const = default;
};
struct Delproject {
  Text name;
  bool force = false;
  // Belongs to a hidden option that carries the name typed at the prompt.
  OptText confirm_name;
  bool operator==(const Delproject&) const = default;
};
struct Adduser {
  Text handle;
  OptText password;
  bool admin = false;
  bool operator==(const Adduser&) const = default;
};
struct Deluser {
  Text handle;
  bool operator==(const Deluser&) const = default;
};
struct Password {
  Text handle;
  OptText password;
  bool operator==(const Password&) const = default;
};
struct Setrole {
  Text handle, role;
  bool operator==(const Setrole&) const = default;
};
struct Assignmember {
  Text handle, project_name;
  bool operator==(const Assignmember&) const = default;
};
struct Removemember {
  Text handle, project_name;
  bool operator==(const Removemember&) const = default;
};

// The verb `set` of `prefs` and `settings`.
struct PrefsAction {
  struct Set {
    Text key, value;
    bool operator==(const Set&) const = default;
  };
  // A variant even for a single verb, which gives it the same shape as DaemonAction.
  std::variant<Set> action;
  bool operator==(const PrefsAction&) const = default;

  static std::expected<PrefsAction, UsageError> from_matches(const Matches& matches);
};

// An empty action is the bare command, which shows the preferences; the definition lets 'prefs'
// stand without a verb.
struct Prefs {
  std::optional<PrefsAction> action;
  bool operator==(const Prefs&) const = default;
};
// Same shape as Prefs but its own type, so the variant in Command can tell which word was used.
struct Settings {
  std::optional<PrefsAction> action;
  bool operator==(const Settings&) const = default;
};

// The verbs of `daemon`, in declaration order.
struct DaemonAction {
  struct Ensure {
    OptText path;
    bool operator==(const Ensure&) const = default;
  };
  // Nested, so it doesn't clash with the Status command above.
  struct Status {
    OptText path;
    bool operator==(const Status&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Serve {
    bool operator==(const Serve&) const = default;
  };
  std::variant<Ensure, Status, Stop, Serve> action;
  bool operator==(const DaemonAction&) const = default;

  static std::expected<DaemonAction, UsageError> from_matches(const Matches& matches);
};

// Not optional, unlike in Prefs: the definition requires a verb after 'daemon'.
struct Daemon {
  DaemonAction action;
  bool operator==(const Daemon&) const = default;
};

// The 36 commands, in the fixed order the executor and the renderer dispatch on.
struct Command {
  using Variant = std::variant<Login, Setup, Logout, Trust, Forget, TrustPolicy, Whoami, Projects, Join, Link, Use,
                               Workspace, Status, Log, Print, Locks, Checkout, Add, Delete, Move, Revert, Submit, Pull,
                               Rollback, Unlock, Addproject, Delproject, Adduser, Deluser, Password, Setrole,
                               Assignmember, Removemember, Prefs, Settings, Daemon>;
  // A default-constructed Command holds Login, the first alternative, so a default Cli doesn't
  // stand for "no command".
  Variant value;
  bool operator==(const Command&) const = default;

  // The command word (canonical, never an alias).
  std::string_view name() const;

  static std::expected<Command, UsageError> from_matches(const Matches& matches);
};

// A parsed command line: the five global options and the chosen command.
struct Cli {
  // The five option fields carry the ids of the global options in the definition.
  bool json = false;
  std::optional<std::string> project;
  std::optional<std::string> paths_from;
  std::optional<std::string> message_from;
  bool no_daemon = false;
  Command command;
  bool operator==(const Cli&) const = default;

  static std::expected<Cli, UsageError> from_matches(const Matches& matches);
};

inline constexpr std::string_view kProgramName = "norvane";
inline constexpr std::string_view kAbout = "Norvane, version control for game studios";

// The whole definition: the top level with its five global options and the 36 commands.
CommandDef command_definition();

// The command words in declaration order.
const std::vector<std::string_view>& command_names();

// The process's own arguments, program path first; usage lines name its last path component.
std::expected<Cli, UsageError> parse_process_args(const std::vector<std::string>& args);

// A command's arguments without the program name, as a front end sent them; usage names "norvane".
std::expected<Cli, UsageError> parse_argv(const std::vector<std::string>& args);

}  // namespace norvane::cli
