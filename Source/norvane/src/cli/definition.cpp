// The one definition of norvane's command line: every command, argument and help text.

#include "cli/cli.h"
#include "version.h"

namespace norvane::cli {

namespace {

// Hand-written help for the top level, in which only the parts in braces are left to be filled in.
// A command added, renamed or hidden below has to be changed here too, or this list no longer
// matches. 'settings' is left out because it's hidden, and --no-daemon, a hidden option, is
// mentioned just in the last line.
constexpr std::string_view kTopHelp = R"({about}

{usage-heading} {usage}

Getting started:
  setup          Claim a new server with its setup code, as its first admin
  login          Sign in to a server
  logout         Sign out on this computer
  whoami         Show who you're signed in as, and the project you're in
  projects       List the projects you belong to
  join           Join a project with an invite code
  link           Connect a project to a folder on this computer
  use            Choose the project to use outside a workspace
  workspace      Show which workspace holds a path

Everyday work:
  status         Show what has changed, here and on the server
  pull           Get the latest files from the server
  checkout       Check files out, so you can edit them
  add            Mark new files to add on your next submit
  delete         Delete files, and mark them to delete on your next submit
  move           Move or rename files and folders, keeping their history
  revert         Undo your changes and release your checkouts
  submit         Send your changes to the server as a new revision

History:
  log            Show the history of the project, or of files
  print          Show a file's contents, now or at an earlier revision
  locks          Show who has which files checked out
  rollback       Make an earlier revision of a file the latest one

Trusting servers:
  trust          Trust a server's certificate
  forget         Forget the certificates trusted for a server
  trust-policy   Turn trust through certificate authorities on or off

Administration:
  addproject     Create a project (admins)
  delproject     Delete a project and all its history (admins)
  adduser        Create an account, or bring back a removed one (admins)
  deluser        Remove an account and release its checkouts (admins)
  password       Change your password, or reset someone else's
  setrole        Make someone a member or an admin (admins)
  assignmember   Add someone to a project (admins)
  removemember   Remove someone from a project (admins)
  unlock         Release someone else's checkout (admins)
  prefs          Show the server's preferences, or change one (admins)

Background service:
  daemon         Start, stop or check the background service

Options:
  -p, --project NAME   The project to work in, when it isn't the one for the folder you're in
      --json           Print one JSON answer instead of text, for scripts
  -h, --help           Show this help
  -V, --version        Show Norvane's version

Run 'norvane help COMMAND' for more about a command.
Build machines can add --no-daemon to run one command without the background service.
)";

// Ends the help of each command built with paths_command, and 'submit' adds a line of its own to
// it. --paths-from is a hidden global option, so this note is what tells a reader about it.
constexpr std::string_view kPathsNote =
    "Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.\n"
    "To name many paths, list them in a file, one per line, and pass --paths-from FILE.";

constexpr std::string_view kExampleServer = "vault.example.com:8666";

// Base of the three helpers below. The id is the name that relations refer to and that the record
// fields follow, with underscores; long_name is what is typed, with hyphens, as in release_from
// and release-from. An empty long name or a letter of 0 means there is none. The other switches of
// ArgDef keep their defaults for the wrappers to set.
ArgDef argument(std::string id, ArgForm form, std::string long_name, char letter, std::string value_name,
                std::string help) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.form = form;
  arg.long_name = std::move(long_name);
  arg.short_name = letter;
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

// Has no long name and no letter, so it's known by its place; callers list positionals in the
// order they are typed.
ArgDef positional(std::string id, std::string value_name, std::string help) {
  return argument(std::move(id), ArgForm::Positional, "", 0, std::move(value_name), std::move(help));
}

ArgDef option(std::string id, std::string long_name, char letter, std::string value_name, std::string help) {
  return argument(std::move(id), ArgForm::Option, std::move(long_name), letter, std::move(value_name), std::move(help));
}

// A flag takes no value, hence the empty value name.
ArgDef flag(std::string id, std::string long_name, char letter, std::string help) {
  return argument(std::move(id), ArgForm::Flag, std::move(long_name), letter, "", std::move(help));
}

// Takes the argument by value and hands back the changed copy, as the next three do, so they nest:
// required(whole_number(positional(...))).
ArgDef required(ArgDef arg) {
  arg.required = true;
  return arg;
}
ArgDef hidden(ArgDef arg) {
  arg.hidden = true;
  return arg;
}
ArgDef global(ArgDef arg) {
  arg.global = true;
  return arg;
}
// Marks a value that ends up in a numeric field, such as Log::limit or Rollback::revision.
ArgDef whole_number(ArgDef arg) {
  arg.whole_number = true;
  return arg;
}

// Never marked required, even for 'delete' and 'unlock', so a line that names its paths only
// through --paths-from still fits the definition. The id is the paths field of the records.
ArgDef paths(std::string help) {
  ArgDef arg = positional("paths", "PATHS", std::move(help));
  arg.multiple = true;
  return arg;
}

// Typed only as -f, as it has no long name. 'trust' declares its own flag with the same id,
// because there it is --force without a letter.
ArgDef force(std::string help) {
  return flag("force", "", 'f', std::move(help));
}

// Sets just the name, the texts and the arguments; callers that need aliases, hidden, subcommands
// or relations set them on the result.
CommandDef command(std::string name, std::string about, std::vector<ArgDef> args = {}, std::string after_help = {}) {
  CommandDef cmd;
  cmd.name = std::move(name);
  cmd.about = std::move(about);
  cmd.after_help = std::move(after_help);
  cmd.args = std::move(args);
  return cmd;
}

// A command whose after-help is the paths note.
CommandDef paths_command(std::string name, std::string about, std::vector<ArgDef> args) {
  return command(std::move(name), std::move(about), std::move(args), std::string(kPathsNote));
}

// The pairs hold argument ids, not the names as typed. The two of a conflict pair can't be given
// together; in a needs pair, the first can't be given without the second. Both lists are replaced,
// not extended, so all relations of a command belong in one call.
CommandDef with_relations(CommandDef cmd, std::vector<std::pair<std::string, std::string>> conflicts,
                          std::vector<std::pair<std::string, std::string>> needs = {}) {
  cmd.conflicts = std::move(conflicts);
  cmd.needs = std::move(needs);
  return cmd;
}

// Builds the first 12 commands. The three group functions, one after the other, give the
// declaration order that Command::Variant and command_names() repeat, so a new command has to take
// the same place in all of them.
std::vector<CommandDef> getting_started() {
  // Shared by 'login' and 'setup'. 'login' adds what happens when it's left out, as the server is
  // an option there but a required positional in 'setup'.
  const std::string server_help = "The server's address, such as " + std::string(kExampleServer);
  std::vector<CommandDef> out;
  // Nothing here is required, so a bare 'norvane login' fits the definition and leaves the server
  // and user fields of Login empty.
  out.push_back(
      command("login", "Sign in to a server",
              {option("server", "server", 0, "HOST:PORT", server_help + "; the last one you used when left out"),
               option("user", "user", 0, "HANDLE", "Your handle, such as @lumo; the last one you used when left out"),
               flag("remember", "remember", 0, "Stay signed in on this computer"),
               hidden(option("replace_device", "replace-device", 0, "REPLACE_DEVICE",
                             "Sign out this device first, when the account is at its device limit"))},
              "You're asked for your password, or it's read from NORVANE_PASSWORD. The first time, you're shown the\n"
              "server's certificate fingerprint to compare with the one the server printed when it started."));
  out.push_back(
      command("setup", "Claim a new server with its setup code, as its first admin",
              {required(positional("server", "HOST:PORT", server_help)),
               required(positional("code", "CODE", "The setup code the server printed, such as T8VK-W2PM-HZ6R")),
               option("user", "user", 0, "HANDLE", "The handle for your admin account, such as @lumo"),
               flag("remember", "remember", 0, "Stay signed in on this computer")},
              "The server prints its setup code when it first starts. You're asked for a password, or it's "
              "read\nfrom NORVANE_PASSWORD."));
  out.push_back(
      command("logout", "Sign out on this computer",
              {flag("forget", "forget", 0, "Also forget the remembered sign-in, so the server no longer accepts it")}));
  // Used by both 'trust' and 'forget'; the braced lists copy it, so it's still whole for the
  // second command.
  const ArgDef host =
      positional("host", "HOST:PORT", "The server's address; the one you're signed in to when left out");
  // Refuses --ca with --fingerprint, and --force without --ca. It follows that --force can't go
  // with --fingerprint either.
  out.push_back(with_relations(
      command("trust", "Trust a server's certificate",
              {host,
               option("fingerprint", "fingerprint", 0, "FINGERPRINT",
                      "Trust the certificate with this fingerprint, as the server printed it when it started"),
               flag("ca", "ca", 0,
                    "Trust whatever certificate a certificate authority vouches for, instead of one fingerprint"),
               flag("force", "force", 0, "With --ca, replace a fingerprint already trusted")},
              "With neither --fingerprint nor --ca, shows the server's certificate and how far it's trusted."),
      {{"ca", "fingerprint"}}, {{"force", "ca"}}));
  out.push_back(command("forget", "Forget the certificates trusted for a server", {host}));
  // The conflict leaves three cases: one flag, the other, or neither, which shows the setting.
  out.push_back(with_relations(
      command("trust-policy", "Turn trust through certificate authorities on or off",
              {flag("disable_ca", "disable-ca", 0, "Trust servers only by their fingerprints"),
               flag("enable_ca", "enable-ca", 0, "Also trust certificates a certificate authority vouches for")},
              "With neither option, shows whether it's on."),
      {{"disable_ca", "enable_ca"}}));
  out.push_back(command("whoami", "Show who you're signed in as, and the project you're in"));
  out.push_back(command("projects", "List the projects you belong to"));
  out.push_back(command("join", "Join a project with an invite code",
                        {required(positional("code", "CODE", "The invite code, such as P4HN-V8RT-C2GL"))}));
  // The id is project_name because 'project' is already the id of the global -p option, which can
  // be given on the same line.
  out.push_back(
      command("link", "Connect a project to a folder on this computer",
              {required(positional("project_name", "PROJECT", "The project's name, as 'norvane projects' lists it")),
               required(positional("folder", "FOLDER", "The folder to keep the project's files in"))},
              "The folder becomes the project's workspace; run 'norvane pull' in it to get the files.\n"
              "The folder is made if it doesn't exist."));
  out.push_back(command("use", "Choose the project to use outside a workspace",
                        {required(positional("project_name", "PROJECT", "A linked project's name"))}));
  out.push_back(command("workspace", "Show which workspace holds a path",
                        {positional("path", "PATH", "The path; the folder you're in when left out")}));
  return out;
}

// Builds the next 13 commands, from 'status' to 'unlock'.
std::vector<CommandDef> work_and_history() {
  const std::string whole = "Only these files or folders; the whole workspace when left out";
  std::vector<CommandDef> out;
  out.push_back(paths_command("status", "Show what has changed, here and on the server", {paths(whole)}));
  // The limit has a letter but no long name, so it's typed only as -n N; when left out, Log::limit
  // has no value.
  out.push_back(
      paths_command("log", "Show the history of the project, or of files",
                    {paths("Only these files, following their renames; the project's revisions when left out"),
                     whole_number(option("limit", "", 'n', "N", "Show at most N entries"))}));
  // Takes a single path instead of the shared paths argument, to match Print::path. The revision
  // and the hash both choose a version, so giving the two together is refused.
  out.push_back(with_relations(
      command("print", "Show a file's contents, now or at an earlier revision",
              {positional("path", "PATH", "The file"),
               whole_number(
                   option("revision", "revision", 'r', "N", "The revision to show it at; the latest when left out")),
               hidden(option("hash", "hash", 0, "HASH",
                             "The version with this content hash, as 'norvane log --json' gives it")),
               option("out", "out", 'o', "FILE", "Write it to FILE instead; needed for files that aren't text")},
              "'norvane log FILE' lists the revisions a file has."),
      {{"revision", "hash"}}));
  out.push_back(paths_command("locks", "Show who has which files checked out",
                              {paths("Only these files or folders; the whole project when left out")}));
  // Leaving the paths out means something different from command to command: here the files edited
  // without a checkout, for 'add' the new files, and for 'revert' the whole changelist. The help
  // text of each has to say which.
  out.push_back(
      paths_command("checkout", "Check files out, so you can edit them",
                    {paths("The files or folders; every file you've edited without checking it out when left out")}));
  out.push_back(paths_command("add", "Mark new files to add on your next submit",
                              {paths("The files or folders; every new file when left out")}));
  out.push_back(paths_command("delete", "Delete files, and mark them to delete on your next submit",
                              {paths("The files or folders")}));
  // The destination is simply the last path, so one repeatable argument is enough. --recorded and
  // --split conflict, because one records a move and the other takes a detected one apart. The
  // result is kept in a variable so the alias can be set on it.
  CommandDef move = with_relations(
      paths_command(
          "move", "Move or rename files and folders, keeping their history",
          {paths("What to move, then where: 'move a.png b.png', or 'move a.png b.png Textures/' into a folder"),
           flag("split", "split", 0, "Turn a move Norvane detected back into a delete and an add"),
           flag("recorded", "recorded", 0, "The files were already moved on disk; only record it")}),
      {{"recorded", "split"}});
  // 'norvane rename' stands for the same command; Command::name() still answers 'move'.
  move.aliases = {"rename"};
  out.push_back(std::move(move));
  out.push_back(paths_command("revert", "Undo your changes and release your checkouts",
                              {paths("The files or folders; everything in your changelist when left out"),
                               force("Throw away edits too; without it, edited files are kept")}));
  ArgDef message = option("message", "message", 'm', "DESCRIPTION", "What the revision changes, for the history");
  // Lets a description start with a hyphen, such as "- fixed the door", without being taken for an
  // option.
  message.hyphen_values = true;
  ArgDef release = option("release", "release", 0, "PATH",
                          "Also release this checkout if the file is unchanged; it's never submitted. Can be given "
                          "more than once");
  // Each --release names one path, and giving it again adds another to Submit::release.
  release.multiple = true;
  // Built with command() and not paths_command(), because its after-help is the paths note plus
  // one more line. The message isn't marked required, as it can come through --message-from
  // instead.
  out.push_back(command(
      "submit", "Send your changes to the server as a new revision",
      {paths("Only these files or folders; everything in your changelist when left out"), message, release,
       option("release_from", "release-from", 0, "FILE", "As --release, for each path listed in FILE")},
      std::string(kPathsNote) + "\nTo read the description from a file, pass --message-from FILE instead of -m."));
  // Shares its paths help with 'status': for both, no paths means the whole workspace.
  out.push_back(paths_command("pull", "Get the latest files from the server",
                              {paths(whole), force("Overwrite files you've edited without checking them out")}));
  // Path and revision are both required, which is why Rollback holds them as plain fields. It
  // works on a single file, so it goes without the paths note.
  out.push_back(command(
      "rollback", "Make an earlier revision of a file the latest one",
      {required(positional("path", "PATH", "The file")),
       required(whole_number(positional(
           "revision", "REVISION", "The revision whose content it goes back to, as 'norvane log FILE' lists them"))),
       force("Overwrite your edits to the file here")},
      "It's submitted straight away, as a new revision."));
  // Its after-help says what happens to the other person, and takes the place of the paths note.
  out.push_back(command(
      "unlock", "Release someone else's checkout (admins)",
      {paths("The files or folders"), force("Confirm it: required, as it takes the files from whoever has them")},
      "They can no longer submit their changes to those files."));
  return out;
}

// Shared by 'prefs' and 'settings', so both offer the same key and value ids, the two fields of
// PrefsAction::Set.
CommandDef set_verb(std::string about, std::string key_help, std::string value_help) {
  return command("set", std::move(about),
                 {required(positional("key", "KEY", std::move(key_help))),
                  required(positional("value", "VALUE", std::move(value_help)))});
}

// Builds the last 11 commands, ending with the three that take verbs: 'prefs', 'settings' and
// 'daemon'.
std::vector<CommandDef> administration() {
  // For 'deluser', 'setrole' and 'removemember'. 'adduser', 'password' and 'assignmember' need
  // other help texts and build their own argument, but keep the id 'handle'.
  const ArgDef their_handle = required(positional("handle", "HANDLE", "Their handle"));
  std::vector<CommandDef> out;
  out.push_back(command("addproject", "Create a project (admins)",
                        {required(positional("name", "NAME", "The new project's name"))}));
  // Two ways to confirm without a prompt: -f skips the typed name, and the hidden --confirm-name
  // carries it. The definition sets no relation between them.
  out.push_back(command(
      "delproject", "Delete a project and all its history (admins)",
      {required(positional("name", "NAME", "The project's name")), force("Delete without being asked to type the name"),
       hidden(option("confirm_name", "confirm-name", 0, "CONFIRM_NAME", "The name, as typed at the prompt"))}));
  // The password is an optional positional, so a line with just the handle fits; the prompt or the
  // environment variable then supplies it.
  out.push_back(command("adduser", "Create an account, or bring back a removed one (admins)",
                        {required(positional("handle", "HANDLE", "Their handle, such as @lumo")),
                         positional("password", "PASSWORD", "Their first password, at least 8 characters"),
                         flag("admin", "admin", 0, "Make them an admin")},
                        "Leave out the password to be asked for it, or set NORVANE_NEW_PASSWORD."));
  out.push_back(command("deluser", "Remove an account and release its checkouts (admins)", {their_handle}));
  out.push_back(command("password", "Change your password, or reset someone else's",
                        {required(positional("handle", "HANDLE", "Whose password: yours, or someone else's handle")),
                         positional("password", "PASSWORD", "The new password, at least 8 characters")},
                        "Leave out the password to be asked for it. Changing your own also asks for your current one.\n"
                        "Resetting someone else's signs them out everywhere; only admins can."));
  ArgDef role = required(positional("role", "ROLE", "member or admin"));
  // Limits the role to these two words. Setrole keeps it as plain text, so another role would mean
  // changing this list and the help text above.
  role.possible_values = {"member", "admin"};
  out.push_back(command("setrole", "Make someone a member or an admin (admins)", {their_handle, role}));
  // Shared by 'assignmember' and 'removemember', under the same project_name id that 'link' and
  // 'use' have.
  const ArgDef project = required(positional("project_name", "PROJECT", "The project's name"));
  out.push_back(command("assignmember", "Add someone to a project (admins)",
                        {required(positional("handle", "HANDLE", "Their handle; your own to add yourself")), project}));
  out.push_back(command("removemember", "Remove someone from a project (admins)", {their_handle, project},
                        "Their checkouts in the project are released."));

  // subcommand_required stays unset, in contrast to 'daemon': a bare 'norvane prefs' is valid and
  // shows the preferences, with Prefs::action empty.
  CommandDef prefs = command("prefs", "Show the server's preferences, or change one (admins)");
  prefs.subcommands.push_back(
      set_verb("Change a server preference (admins)", "The preference, as 'norvane prefs' lists it", "Its new value"));
  out.push_back(std::move(prefs));

  // A hidden second command with the same 'set' verb as 'prefs'. Its texts are empty because it
  // isn't listed in the help, but it needs its own entry, as Settings is a separate alternative in
  // Command.
  CommandDef settings = command("settings", "");
  settings.hidden = true;
  settings.subcommands.push_back(set_verb("", "", ""));
  out.push_back(std::move(settings));

  CommandDef daemon = command("daemon", "Start, stop or check the background service", {},
                              "The background service (the daemon) does the work for this command, the desktop app and "
                              "the editor\nplugins. It starts by itself when needed.");
  // DaemonAction has no state for a missing verb, so one has to be given.
  daemon.subcommand_required = true;
  // The verbs are added in the order of the alternatives in DaemonAction: ensure, status, stop,
  // serve.
  daemon.subcommands.push_back(
      command("ensure", "Start the background service if it isn't running, and say how an editor plugin reaches it",
              {positional("path", "PATH", "A path in the workspace the plugin works in")}));
  daemon.subcommands.push_back(command(
      "status", "Show whether the background service is running, its sign-ins, and how the workspace is doing",
      {positional("path", "PATH", "A path in the workspace to report on; the folder you're in when left out")}));
  daemon.subcommands.push_back(command("stop", "Stop the background service; it starts again by itself when needed"));
  // Hidden and without texts or arguments, so it's the one verb of 'daemon' that isn't meant to be
  // listed.
  CommandDef serve = command("serve", "");
  serve.hidden = true;
  daemon.subcommands.push_back(std::move(serve));
  out.push_back(std::move(daemon));
  return out;
}

}  // namespace

// Builds the whole tree anew on each call and returns it by value, so the caller owns it and may
// change it. The top level holds the fixed help, the version and the global options; the commands
// come from the three group functions.
CommandDef command_definition() {
  CommandDef top = command(std::string(kProgramName), std::string(kAbout));
  top.fixed_help = kTopHelp;
  // The same constant that version::current() parses, so the version shown and the version the
  // program works with can't differ.
  top.version = std::string(protocol::version::kCurrentText);
  // Cli::command isn't optional, so a command word has to be given.
  top.subcommand_required = true;
  // The ids are the field names of Cli. The last three are hidden with empty help texts; the top
  // help mentions --no-daemon, the paths note --paths-from, and the help of 'submit'
  // --message-from.
  top.args = {global(flag("json", "json", 0, "Print one JSON answer instead of text, for scripts")),
              global(option("project", "project", 'p', "NAME",
                            "The project to work in, by name, when it isn't the one for the folder you're in")),
              hidden(global(option("paths_from", "paths-from", 0, "FILE", ""))),
              hidden(global(option("message_from", "message-from", 0, "FILE", ""))),
              hidden(global(flag("no_daemon", "no-daemon", 0, "")))};
  std::vector<CommandDef> started = getting_started();
  std::vector<CommandDef> work = work_and_history();
  std::vector<CommandDef> admin = administration();
  // Appends 12, 13 and 11 commands in that order, 36 in all. The commands are moved out, so the
  // three vectors hold nothing usable after the loop.
  for (auto* group : {&started, &work, &admin}) {
    for (CommandDef& cmd : *group) top.subcommands.push_back(std::move(cmd));
  }
  return top;
}

const std::vector<std::string_view>& command_names() {
  // Repeats by hand the order of the definition and of Command::Variant, from 'login' at index 0
  // to 'daemon' at index 35, so a change to one has to be made in all three. The views point at
  // string literals and the vector is static, so the returned reference can be kept.
  static const std::vector<std::string_view> names = {
      "login",        "setup",      "logout",     "trust",     "forget",  "trust-policy", "whoami",  "projects",
      "join",         "link",       "use",        "workspace", "status",  "log",          "print",   "locks",
      "checkout",     "add",        "delete",     "move",      "revert",  "submit",       "pull",    "rollback",
      "unlock",       "addproject", "delproject", "adduser",   "deluser", "password",     "setrole", "assignmember",
      "removemember", "prefs",      "settings",   "daemon"};
  return names;
}

}  // namespace norvane::cli
