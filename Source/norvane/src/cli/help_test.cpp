// Every help screen, byte for byte.

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace norvane::cli {
namespace {

// One help screen and the words that ask for it. The test below turns each entry into three
// command lines, so the entry itself holds neither "--help" nor the program's name.
struct HelpCase {
  // One word for a command, or two for a command and its verb, such as {"daemon", "ensure"}. It
  // must not be empty, since the trace message takes front() without checking, and a third word
  // would be parsed but not shown in that message.
  std::vector<std::string> words;
  // Views a string literal, which lives as long as the program, so no copy is needed. The
  // comparison is exact: a space at a line's end or a missing last line feed fails it.
  std::string_view text;
};

// The order matters: DaemonAloneShowsItsHelpButAnUnknownVerbIsAnError picks entries by position,
// counting from 0, with "prefs set" at 34, "daemon" at 37 and "daemon ensure" at 38. An entry put
// in before those shifts them, so add new ones at the end or change the numbers too. Within a
// screen the descriptions share one column, set by the longest name: "-p, --project <NAME>" puts
// it at 24, while submit's "-m, --message <DESCRIPTION>" moves it to 31, in the global options as
// well. A longer option name therefore changes rows that have nothing to do with it.
const HelpCase kCommandHelp[] = {
    {{"login"},
     R"--(Sign in to a server

Usage: norvane login [OPTIONS]

Options:
      --server <HOST:PORT>  The server's address, such as vault.example.com:8666; the last one you used when left out
      --user <HANDLE>       Your handle, such as @lumo; the last one you used when left out
      --remember            Stay signed in on this computer
  -h, --help                Show this help

Global options:
      --json                Print one JSON answer instead of text, for scripts
  -p, --project <NAME>      The project to work in, by name, when it isn't the one for the folder you're in

You're asked for your password, or it's read from NORVANE_PASSWORD. The first time, you're shown the
server's certificate fingerprint to compare with the one the server printed when it started.
)--"},
    {{"setup"},
     R"--(Claim a new server with its setup code, as its first admin

Usage: norvane setup [OPTIONS] <HOST:PORT> <CODE>

Arguments:
  <HOST:PORT>           The server's address, such as vault.example.com:8666
  <CODE>                The setup code the server printed, such as T8VK-W2PM-HZ6R

Options:
      --user <HANDLE>   The handle for your admin account, such as @lumo
      --remember        Stay signed in on this computer
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

The server prints its setup code when it first starts. You're asked for a password, or it's read
from NORVANE_PASSWORD.
)--"},
    {{"logout"},
     R"--(Sign out on this computer

Usage: norvane logout [OPTIONS]

Options:
      --forget          Also forget the remembered sign-in, so the server no longer accepts it
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"trust"},
     R"--(Trust a server's certificate

Usage: norvane trust [OPTIONS] [HOST:PORT]

Arguments:
  [HOST:PORT]                      The server's address; the one you're signed in to when left out

Options:
      --fingerprint <FINGERPRINT>  Trust the certificate with this fingerprint, as the server printed it when it started
      --ca                         Trust whatever certificate a certificate authority vouches for, instead of one fingerprint
      --force                      With --ca, replace a fingerprint already trusted
  -h, --help                       Show this help

Global options:
      --json                       Print one JSON answer instead of text, for scripts
  -p, --project <NAME>             The project to work in, by name, when it isn't the one for the folder you're in

With neither --fingerprint nor --ca, shows the server's certificate and how far it's trusted.
)--"},
    {{"forget"},
     R"--(Forget the certificates trusted for a server

Usage: norvane forget [OPTIONS] [HOST:PORT]

Arguments:
  [HOST:PORT]           The server's address; the one you're signed in to when left out

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"trust-policy"},
     R"--(Turn trust through certificate authorities on or off

Usage: norvane trust-policy [OPTIONS]

Options:
      --disable-ca      Trust servers only by their fingerprints
      --enable-ca       Also trust certificates a certificate authority vouches for
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

With neither option, shows whether it's on.
)--"},
    {{"whoami"},
     R"--(Show who you're signed in as, and the project you're in

Usage: norvane whoami [OPTIONS]

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"projects"},
     R"--(List the projects you belong to

Usage: norvane projects [OPTIONS]

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"join"},
     R"--(Join a project with an invite code

Usage: norvane join [OPTIONS] <CODE>

Arguments:
  <CODE>                The invite code, such as P4HN-V8RT-C2GL

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"link"},
     R"--(Connect a project to a folder on this computer

Usage: norvane link [OPTIONS] <PROJECT> <FOLDER>

Arguments:
  <PROJECT>             The project's name, as 'norvane projects' lists it
  <FOLDER>              The folder to keep the project's files in

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

The folder becomes the project's workspace; run 'norvane pull' in it to get the files.
The folder is made if it doesn't exist.
)--"},
    {{"use"},
     R"--(Choose the project to use outside a workspace

Usage: norvane use [OPTIONS] <PROJECT>

Arguments:
  <PROJECT>             A linked project's name

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"workspace"},
     R"--(Show which workspace holds a path

Usage: norvane workspace [OPTIONS] [PATH]

Arguments:
  [PATH]                The path; the folder you're in when left out

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"status"},
     R"--(Show what has changed, here and on the server

Usage: norvane status [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            Only these files or folders; the whole workspace when left out

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"log"},
     R"--(Show the history of the project, or of files

Usage: norvane log [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            Only these files, following their renames; the project's revisions when left out

Options:
  -n <N>                Show at most N entries
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"print"},
     R"--(Show a file's contents, now or at an earlier revision

Usage: norvane print [OPTIONS] [PATH]

Arguments:
  [PATH]                The file

Options:
  -r, --revision <N>    The revision to show it at; the latest when left out
  -o, --out <FILE>      Write it to FILE instead; needed for files that aren't text
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

'norvane log FILE' lists the revisions a file has.
)--"},
    {{"locks"},
     R"--(Show who has which files checked out

Usage: norvane locks [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            Only these files or folders; the whole project when left out

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"checkout"},
     R"--(Check files out, so you can edit them

Usage: norvane checkout [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            The files or folders; every file you've edited without checking it out when left out

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"add"},
     R"--(Mark new files to add on your next submit

Usage: norvane add [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            The files or folders; every new file when left out

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"delete"},
     R"--(Delete files, and mark them to delete on your next submit

Usage: norvane delete [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            The files or folders

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"move"},
     R"--(Move or rename files and folders, keeping their history

Usage: norvane move [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            What to move, then where: 'move a.png b.png', or 'move a.png b.png Textures/' into a folder

Options:
      --split           Turn a move Norvane detected back into a delete and an add
      --recorded        The files were already moved on disk; only record it
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"revert"},
     R"--(Undo your changes and release your checkouts

Usage: norvane revert [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            The files or folders; everything in your changelist when left out

Options:
  -f                    Throw away edits too; without it, edited files are kept
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"submit"},
     R"--(Send your changes to the server as a new revision

Usage: norvane submit [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...                   Only these files or folders; everything in your changelist when left out

Options:
  -m, --message <DESCRIPTION>  What the revision changes, for the history
      --release <PATH>         Also release this checkout if the file is unchanged; it's never submitted. Can be given more than once
      --release-from <FILE>    As --release, for each path listed in FILE
  -h, --help                   Show this help

Global options:
      --json                   Print one JSON answer instead of text, for scripts
  -p, --project <NAME>         The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
To read the description from a file, pass --message-from FILE instead of -m.
)--"},
    {{"pull"},
     R"--(Get the latest files from the server

Usage: norvane pull [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            Only these files or folders; the whole workspace when left out

Options:
  -f                    Overwrite files you've edited without checking them out
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Paths are relative to the folder you're in; '//Content/a.png' starts from the top of the project.
To name many paths, list them in a file, one per line, and pass --paths-from FILE.
)--"},
    {{"rollback"},
     R"--(Make an earlier revision of a file the latest one

Usage: norvane rollback [OPTIONS] <PATH> <REVISION>

Arguments:
  <PATH>                The file
  <REVISION>            The revision whose content it goes back to, as 'norvane log FILE' lists them

Options:
  -f                    Overwrite your edits to the file here
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

It's submitted straight away, as a new revision.
)--"},
    {{"unlock"},
     R"--(Release someone else's checkout (admins)

Usage: norvane unlock [OPTIONS] [PATHS]...

Arguments:
  [PATHS]...            The files or folders

Options:
  -f                    Confirm it: required, as it takes the files from whoever has them
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

They can no longer submit their changes to those files.
)--"},
    {{"addproject"},
     R"--(Create a project (admins)

Usage: norvane addproject [OPTIONS] <NAME>

Arguments:
  <NAME>                The new project's name

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"delproject"},
     R"--(Delete a project and all its history (admins)

Usage: norvane delproject [OPTIONS] <NAME>

Arguments:
  <NAME>                The project's name

Options:
  -f                    Delete without being asked to type the name
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"adduser"},
     R"--(Create an account, or bring back a removed one (admins)

Usage: norvane adduser [OPTIONS] <HANDLE> [PASSWORD]

Arguments:
  <HANDLE>              Their handle, such as @lumo
  [PASSWORD]            Their first password, at least 8 characters

Options:
      --admin           Make them an admin
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Leave out the password to be asked for it, or set NORVANE_NEW_PASSWORD.
)--"},
    {{"deluser"},
     R"--(Remove an account and release its checkouts (admins)

Usage: norvane deluser [OPTIONS] <HANDLE>

Arguments:
  <HANDLE>              Their handle

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"password"},
     R"--(Change your password, or reset someone else's

Usage: norvane password [OPTIONS] <HANDLE> [PASSWORD]

Arguments:
  <HANDLE>              Whose password: yours, or someone else's handle
  [PASSWORD]            The new password, at least 8 characters

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Leave out the password to be asked for it. Changing your own also asks for your current one.
Resetting someone else's signs them out everywhere; only admins can.
)--"},
    {{"setrole"},
     R"--(Make someone a member or an admin (admins)

Usage: norvane setrole [OPTIONS] <HANDLE> <ROLE>

Arguments:
  <HANDLE>              Their handle
  <ROLE>                member or admin [possible values: member, admin]

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"assignmember"},
     R"--(Add someone to a project (admins)

Usage: norvane assignmember [OPTIONS] <HANDLE> <PROJECT>

Arguments:
  <HANDLE>              Their handle; your own to add yourself
  <PROJECT>             The project's name

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"removemember"},
     R"--(Remove someone from a project (admins)

Usage: norvane removemember [OPTIONS] <HANDLE> <PROJECT>

Arguments:
  <HANDLE>              Their handle
  <PROJECT>             The project's name

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

Their checkouts in the project are released.
)--"},
    {{"prefs"},
     R"--(Show the server's preferences, or change one (admins)

Usage: norvane prefs [OPTIONS] [COMMAND]

Commands:
  set                   Change a server preference (admins)

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"prefs", "set"},
     R"--(Change a server preference (admins)

Usage: norvane prefs set [OPTIONS] <KEY> <VALUE>

Arguments:
  <KEY>                 The preference, as 'norvane prefs' lists it
  <VALUE>               Its new value

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"settings"},
     R"--(Usage: norvane settings [OPTIONS] [COMMAND]

Commands:
  set

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"settings", "set"},
     R"--(Usage: norvane settings set [OPTIONS] <KEY> <VALUE>

Arguments:
  <KEY>
  <VALUE>

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"daemon"},
     R"--(Start, stop or check the background service

Usage: norvane daemon [OPTIONS] <COMMAND>

Commands:
  ensure                Start the background service if it isn't running, and say how an editor plugin reaches it
  status                Show whether the background service is running, its sign-ins, and how the workspace is doing
  stop                  Stop the background service; it starts again by itself when needed

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in

The background service (the daemon) does the work for this command, the desktop app and the editor
plugins. It starts by itself when needed.
)--"},
    {{"daemon", "ensure"},
     R"--(Start the background service if it isn't running, and say how an editor plugin reaches it

Usage: norvane daemon ensure [OPTIONS] [PATH]

Arguments:
  [PATH]                A path in the workspace the plugin works in

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"daemon", "status"},
     R"--(Show whether the background service is running, its sign-ins, and how the workspace is doing

Usage: norvane daemon status [OPTIONS] [PATH]

Arguments:
  [PATH]                A path in the workspace to report on; the folder you're in when left out

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"daemon", "stop"},
     R"--(Stop the background service; it starts again by itself when needed

Usage: norvane daemon stop [OPTIONS]

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
    {{"daemon", "serve"},
     R"--(Usage: norvane daemon serve [OPTIONS]

Options:
  -h, --help            Show this help

Global options:
      --json            Print one JSON answer instead of text, for scripts
  -p, --project <NAME>  The project to work in, by name, when it isn't the one for the folder you're in
)--"},
};

// The screen for the program as a whole, with commands grouped by purpose where a command's own
// screen has arguments and options. It leaves out "settings" and shows "daemon" without its verbs,
// though their screens are in the table above. A command's one-line summary is written here and
// again at the head of its own screen, so rewording it means changing both. The literal starts
// right after the opening parenthesis and closes on a line of its own, so the text has no blank
// first line and ends with a line feed.
constexpr std::string_view kTopHelp = R"--(Norvane, version control for game studios

Usage: norvane [OPTIONS] <COMMAND>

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
)--";

// Parses `args`, given without the program's name, and returns the text to show. Help arrives
// through the error side of the parse result, with `kind` telling a request for help from other
// outcomes. The default fits help that was asked for; callers that leave out a needed command pass
// the other kind.
std::string help_of(const std::vector<std::string>& args, ErrorKind kind = ErrorKind::DisplayHelp) {
  auto parsed = parse_argv(args);
  // A successful parse means the help request was missed. This text equals no screen, so the
  // caller's comparison fails and prints it, and error() isn't called on a result that holds a
  // value.
  if (parsed) return "parsed without help";
  // Has to be an EXPECT: GoogleTest's ASSERT macros return without a value and don't compile in a
  // function that returns a string. After a mismatch the text is still returned, so a failure can
  // show both the wrong kind and the wrong text.
  EXPECT_EQ(parsed.error().kind, kind);
  return parsed.error().rendering;
}

// Holds the three ways of asking for a screen to the same text. With 42 entries that makes 126
// parses, and since the checks don't stop the test, one run reports all the screens that differ.
TEST(Help, EveryCommandScreenByDashDashHelpDashHAndHelpCommand) {
  for (const HelpCase& c : kCommandHelp) {
    // Names the command in any failure inside this pass, which otherwise would show just two long
    // texts. The size test guards words[1]: {"login"} gives "login", {"daemon", "ensure"} gives
    // "daemon ensure".
    SCOPED_TRACE(c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : ""));
    // A copy, because the table is const and the words are needed again for the other two forms.
    std::vector<std::string> long_form = c.words;
    // The flag goes after the last word, so for {"prefs", "set"} it asks about "set" and not about
    // "prefs". Commands with required arguments, such as "rollback", are given none here, so help
    // has to win over the complaint about missing ones.
    long_form.push_back("--help");
    EXPECT_EQ(help_of(long_form), c.text);
    // Starts again from the table's words rather than from long_form, which already ends in
    // "--help"; with both flags present the test couldn't tell whether "-h" works by itself.
    std::vector<std::string> short_form = c.words;
    short_form.push_back("-h");
    EXPECT_EQ(help_of(short_form), c.text);
    // Here the request comes first and the command follows, so {"daemon", "stop"} becomes "help
    // daemon stop". Two-word entries show that "help" follows a verb down to its own screen and
    // doesn't stop at the parent's.
    std::vector<std::string> help_command = {"help"};
    help_command.insert(help_command.end(), c.words.begin(), c.words.end());
    // This form must give the DisplayHelp kind as well, through the default of help_of, so code
    // that looks at the kind can treat it like the flags.
    EXPECT_EQ(help_of(help_command), c.text);
  }
}

// Four ways to reach the top screen, equal in text but not in kind: an empty command line is told
// apart from a request for help.
TEST(Help, TopLevelScreenForNothingHelpAndDashDashHelp) {
  // The empty braces make an empty argument list, as when the program is run by its name alone.
  // The kind says that something was missing, so a caller is able to treat this case differently,
  // for example in its exit code, while showing the same text.
  EXPECT_EQ(help_of({}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand), kTopHelp);
  EXPECT_EQ(help_of({"--help"}), kTopHelp);
  EXPECT_EQ(help_of({"-h"}), kTopHelp);
  // "help" with no command after it means the program itself. Together with the loop in the test
  // above, this covers the word with nothing, one word and two words behind it.
  EXPECT_EQ(help_of({"help"}), kTopHelp);
  // Checks the expected text itself rather than the parser: 59 line feeds, from the title down to
  // the note on --no-daemon, with the last line ended too. Adding a command to the screen adds a
  // line, so this number has to change along with it.
  EXPECT_EQ(std::count(kTopHelp.begin(), kTopHelp.end(), '\n'), 59);
}

// Covers the entry point that takes the program's own path as its first argument, unlike
// parse_argv. The name in the usage line follows how the program was started, whereas the screens
// above have the plain "norvane".
TEST(Help, ProcessArgumentsNameTheProgramByItsLastPathComponent) {
  // The folders are dropped but the extension stays: "/opt/tools/norvane.exe" becomes
  // "norvane.exe". If the path weren't taken off the front, it would be parsed as the command.
  auto parsed = parse_process_args({"/opt/tools/norvane.exe", "whoami", "--help"});
  // Stops the test here on a successful parse, because the next line calls error(), which may be
  // used only when there is no value.
  ASSERT_FALSE(parsed);
  // Looks for one line instead of comparing the screen, since the name is what matters here. The
  // line feed at the end of the searched text makes sure nothing follows "[OPTIONS]", as "whoami"
  // takes no arguments.
  EXPECT_NE(parsed.error().rendering.find("Usage: norvane.exe whoami [OPTIONS]\n"), std::string::npos);
  // With the path alone nothing is left to parse, the same state as the empty list given to
  // parse_argv, so the top screen is expected, with the name put into its usage line.
  auto top = parse_process_args({"/opt/tools/norvane.exe"});
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().rendering.find("Usage: norvane.exe [OPTIONS] <COMMAND>\n"), std::string::npos);
}

// A command that can't do anything without a verb answers with its help when the verb is missing,
// but a wrong verb must not be hidden behind that screen. The usage line of "daemon" marks the
// verb as required with <COMMAND>, where "prefs" has it as optional in [COMMAND].
TEST(Help, DaemonAloneShowsItsHelpButAnUnknownVerbIsAnError) {
  // The same text as "daemon --help" but another kind, as with the empty command line: help is
  // shown because something was left out. Position 37 is the "daemon" entry.
  EXPECT_EQ(help_of({"daemon"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand), kCommandHelp[37].text);
  // "help" also works as a verb below a command, and there it counts as a request, so the default
  // kind applies though the text is the one from the line above.
  EXPECT_EQ(help_of({"daemon", "help"}), kCommandHelp[37].text);
  // Below "daemon" the word after "help" is looked up among the verbs of "daemon", so this gives
  // entry 38, the screen for "daemon ensure".
  EXPECT_EQ(help_of({"daemon", "help", "ensure"}), kCommandHelp[38].text);
  // The same lookup under another parent, giving entry 34, the screen for "prefs set". It shows
  // that the nested "help" isn't special to "daemon".
  EXPECT_EQ(help_of({"prefs", "help", "set"}), kCommandHelp[34].text);
  // "restart" isn't among the verbs in the screens above. It stands where a verb is expected, so
  // it has to be reported as an unknown verb and not as a surplus argument.
  auto bad = parse_argv({"daemon", "restart"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidSubcommand);
  // The offending word is kept by itself beside the kind, so a message can name what was typed
  // without searching the rendered text. It is the verb alone, not "daemon restart".
  EXPECT_EQ(bad.error().word, "restart");
}

// Both spellings of the version flag work before a command and are refused after one. This agrees
// with the screens: the top one lists "-V, --version", while the commands' global options have
// just --json and --project.
TEST(Help, VersionOnlyAtTheTopLevel) {
  // The loop variable is a std::string, not a pointer to characters, so it can go straight into
  // the argument lists below and is printed as text if a check fails.
  for (std::string flag : {"-V", "--version"}) {
    auto parsed = parse_argv({flag});
    // Like help, the version comes back as an error with its own kind, so a successful parse would
    // mean the flag was swallowed. It ends the test, since the checks after it read error().
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, ErrorKind::DisplayVersion);
    // The version number is written out here, so it has to be changed together with the program's
    // version. The line feed belongs to the text, as it does on the help screens.
    EXPECT_EQ(parsed.error().rendering, "norvane 0.5.1\n");
    // "whoami" takes no arguments of its own, so the flag is the one thing here that can be
    // refused.
    auto inner = parse_argv({"whoami", flag});
    ASSERT_FALSE(inner);
    // The kind matters as much as the failure: if the flag were accepted after a command, the
    // parse would fail as well, but with DisplayVersion, and the check above would still pass.
    EXPECT_EQ(inner.error().kind, ErrorKind::UnknownArgument);
  }
}

}  // namespace
}  // namespace norvane::cli
