/*
 * Pins the exact text of the account, trust and project answers. A row holds a case name, a
 * command, the JSON answer and the expected text, and `expect_goldens` takes them as a list. The
 * commands are default-built and carry no arguments, so differences between rows for the same
 * command come from the JSON alone. The first test walks the branches of the layouts, including
 * absent keys, nulls and values of the wrong type; the second puts control characters into texts
 * that come from outside. A change of wording or spacing in a layout needs the matching row
 * changed with it.
 */
#include <gtest/gtest.h>

#include "render/testutil.h"

namespace norvane::render {
namespace {

using cli::Command;
using testing::Golden;

// Some rows are there for the odd value they carry. "logout not a flag" has the text "no", which
// isn't false, so no warning appears. "trust plain, empty rows" has the number 7 as its mode, so
// the certificate table is shown. In tables the values start two spaces after the longest label:
// "Workspace:" has 10 characters, so the values of `whoami` start after 12. Rows without a value
// keep that padding, so the spaces at the ends of those expected lines are part of the text and
// must stay.
TEST(AccountAnswers, Goldens) {
  testing::expect_goldens({
      {"login", Command{cli::Login{}}, R"({"server":"https://s.example","user":"@lumo"})",
       "Signed in to https://s.example as @lumo."},
      {"setup", Command{cli::Setup{}}, R"({"server":"https://s.example","user":"@lumo"})",
       "Set up https://s.example with @lumo as its first admin, and signed in; run 'norvane addproject NAME' to "
       "create a project."},
      {"logout told", Command{cli::Logout{}}, R"({"server":"s","serverTold":true})", "Signed out of s."},
      {"logout no key", Command{cli::Logout{}}, R"({"server":"s"})", "Signed out of s."},
      {"logout not a flag", Command{cli::Logout{}}, R"({"server":"s","serverTold":"no"})", "Signed out of s."},
      {"logout untold", Command{cli::Logout{}}, R"({"server":"s","serverTold":false})",
       "Signed out of s on this computer, but the server couldn't be reached to sign you out there."},
      {"trust pin", Command{cli::Trust{}}, R"({"host":"h","fingerprint":"AB:CD","mode":"pin"})",
       "Now trusting h by its fingerprint, AB:CD."},
      {"trust ca", Command{cli::Trust{}}, R"({"host":"h","fingerprint":"AB:CD","mode":"ca"})",
       "Now trusting h through its certificate authority."},
      {"trust shown", Command{cli::Trust{}},
       R"({"host":"h","fingerprint":"AB","trust":"pin","subject":"CN=h","notBefore":"2025","notAfter":"2026","caValid":true})",
       "h\n"
       "  Trusted:                                 yes, by its fingerprint\n"
       "  Fingerprint:                             AB\n"
       "  Certificate:                             CN=h\n"
       "  Valid:                                   2025 to 2026\n"
       "  Vouched for by a certificate authority:  yes"},
      {"trust plain, empty rows", Command{cli::Trust{}}, R"({"host":"h","trust":"plain","mode":7})",
       "h\n"
       "  Trusted:                                 it doesn't use TLS\n"
       "  Fingerprint:                             \n"
       "  Certificate:                             \n"
       "  Valid:                                    to \n"
       "  Vouched for by a certificate authority:  no"},
      {"trust ca row, unknown row", Command{cli::Trust{}}, R"({"host":"h","trust":"ca","caValid":"yes"})",
       "h\n  Trusted:                                 yes, through a certificate authority\n"
       "  Fingerprint:                             \n  Certificate:                             \n"
       "  Valid:                                    to \n  Vouched for by a certificate authority:  no"},
      {"forget yes", Command{cli::Forget{}}, R"({"host":"h","forgotten":true})",
       "Forgot the certificates trusted for h."},
      {"forget no", Command{cli::Forget{}}, R"({"host":"h","forgotten":false})", "Nothing was trusted for h."},
      {"policy on", Command{cli::TrustPolicy{}}, R"({"caDisabled":false,"dropped":0})",
       "Trust through certificate authorities is on."},
      {"policy off one", Command{cli::TrustPolicy{}}, R"({"caDisabled":true,"dropped":1})",
       "Trust through certificate authorities is off. 1 server trusted that way must be trusted again."},
      {"policy off three", Command{cli::TrustPolicy{}}, R"({"caDisabled":true,"dropped":3})",
       "Trust through certificate authorities is off. 3 servers trusted that way must be trusted again."},
      {"whoami", Command{cli::Whoami{}},
       R"({"host":"h","username":"@lumo","device":{"name":"STUDIO"},"project":{"name":"Game"},"workspace":"/w"})",
       "Signed in to h as @lumo.\nDevice:     STUDIO\nProject:    Game\nWorkspace:  /w"},
      {"whoami without project", Command{cli::Whoami{}}, R"({"host":"h","username":"@lumo","workspace":null})",
       "Signed in to h as @lumo.\nDevice:     \nProject:    none\nWorkspace:  none"},
      {"whoami empty project name", Command{cli::Whoami{}}, R"({"host":"h","username":"u","project":{"name":""}})",
       "Signed in to h as u.\nDevice:     \nProject:    \nWorkspace:  none"},
      {"projects", Command{cli::Projects{}},
       R"({"projects":[{"name":"My Game","folder":null},{"name":"Art","folder":"/a","active":true},{"name":"Tools","folder":"/t","active":false}]})",
       "My Game  not linked; run 'norvane link \"My Game\" FOLDER'\n"
       "Art      in /a, and used outside it\n"
       "Tools    in /t"},
      {"no projects", Command{cli::Projects{}}, R"({"projects":[]})",
       "You're not in any projects yet; ask an admin to add you, or run 'norvane join CODE' with an invite code."},
      {"join plain", Command{cli::Join{}}, R"({"project":{"name":"my-game_2.0/@x"}})",
       "Joined my-game_2.0/@x; run 'norvane link my-game_2.0/@x FOLDER' to get its files."},
      {"join quoted", Command{cli::Join{}}, R"({"project":{"name":"My Game"}})",
       "Joined My Game; run 'norvane link \"My Game\" FOLDER' to get its files."},
      {"link", Command{cli::Link{}}, R"({"project":{"name":"Game"},"folder":"/w/game"})",
       "Linked Game to /w/game; run 'norvane pull' there to get its files."},
      {"use", Command{cli::Use{}}, R"({"project":{"name":"Game"},"workspace":"/w/game"})",
       "Commands run outside a workspace now use Game, in /w/game."},
      {"workspace", Command{cli::Workspace{}}, R"({"folder":"/w/game","project":{"name":"Game"}})",
       "/w/game is the workspace for Game."},
  });
}

// The trust prompt shows a certificate the server chose: its texts must not drive the terminal.
TEST(AccountAnswers, HostileCertificateTextsAreDefused) {
  // Each control character comes out as one U+FFFD, the bytes EF BF BD, while the printable rest
  // of its sequence stays: ESC and "[2J" become U+FFFD and "[2J". Line breaks are replaced too, so
  // "a\nb" can't add a row to the table. The backslashes in the JSON are doubled so that the JSON
  // parser decodes the escapes, not the compiler. Some expected literals are split right after
  // \xBD because a C++ hex escape takes in every hex digit that follows: joined to "1;1H" or "b
  // to", it would swallow the 1 or the b.
  testing::expect_goldens({
      {"subject with escapes", Command{cli::Trust{}},
       "{\"host\":\"h\\u001b[2J\",\"trust\":\"x\",\"fingerprint\":\"AB\\r\\u0007\",\"subject\":\"CN=\\u009b1;1H\\u001b]"
       "0;t\\u0007\","
       "\"notBefore\":\"a\\nb\",\"notAfter\":\"\\u0085\"}",
       "h\xEF\xBF\xBD[2J\n"
       "  Trusted:                                 not yet\n"
       "  Fingerprint:                             AB\xEF\xBF\xBD\xEF\xBF\xBD\n"
       "  Certificate:                             CN=\xEF\xBF\xBD"
       "1;1H\xEF\xBF\xBD]0;t\xEF\xBF\xBD\n"
       "  Valid:                                   a\xEF\xBF\xBD"
       "b to \xEF\xBF\xBD\n"
       "  Vouched for by a certificate authority:  no"},
      {"user name with escapes", Command{cli::Login{}}, "{\"server\":\"s\",\"user\":\"\\u001b[8m@x\"}",
       "Signed in to s as \xEF\xBF\xBD[8m@x."},
  });
}

}  // namespace
}  // namespace norvane::render
