// Every exit code of the executor from a real command line against the test server: which command
// and situation yields it, with the exact sentence and data the user gets.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "exec/testutil.h"
#include "store/origin.h"
#include "store/registry.h"

namespace norvane::exec {
namespace {

using namespace testing;

// The administrator (remembered, with the workspace of Game), a member signed in for this run only,
// and a computer that has never signed in anywhere.
class ExitCodes : public FileCommands {
 protected:
  // The base set-up runs first because the seeding and the sign-in after it go through its
  // `server` and `origin`.
  void SetUp() override {
    FileCommands::SetUp();
    ASSERT_TRUE(server->seed_account("@ann", kAnnPassword));
    // Seeded as "@ann" and signed in as "ann": both spellings name one account. The password comes
    // from the environment of this one call, and the cases for an ended session and a paused
    // sign-in build on this sign-in.
    ASSERT_EQ(member.run({"login", "--server", origin, "--user", "ann"}, {{"NORVANE_PASSWORD", kAnnPassword}}).code, 0);
  }
  static constexpr const char* kAnnPassword = "ann password long";

  // `fresh` stays without a sign-in only because its cases all fail. A row that signs it in
  // successfully would break the later row that expects no sign-in at all.
  Computer member, fresh;
};

// Admin and AdminInWorkspace are the same computer and differ only in the folder the command runs
// from. Stray and Damaged are built inside the test.
enum class Who { Admin, AdminInWorkspace, Member, Fresh, Stray, Damaged };

// Rows fill these fields by position, so a new field or a changed order has to be carried through
// the whole table.
struct Case {
  std::string why;
  Who who;
  std::vector<std::string> argv;
  Env env;
  // May be empty, which the loop checks before calling. Nothing is undone after a row, so what it
  // changes is still there for the rows that follow.
  std::function<void()> before;  // puts the server or the computer in the situation
  // Also decides the expected `ok`: 0 means success, anything else a failure.
  std::int32_t code;
  std::string error;  // none for a success
  // Compared as text, so key order and spacing count; "null" stands for an answer with no data.
  std::string data;   // the data as JSON text
};

TEST_F(ExitCodes, EachCodeFromARealCommand) {
  // Seeded on the server directly, so the member isn't in it yet and can join by its invite code.
  // The reply's id is also needed for the data that join must answer.
  auto side = server->seed_project("Side", {});
  ASSERT_TRUE(side);
  const std::string invite = (*side)["permanent"];

  // A server that stopped: nothing answers on its port any more.
  auto gone = start_server();
  ASSERT_TRUE(gone);
  const std::string gone_origin = gone->http_origin();
  ASSERT_TRUE(gone->stop());
  const std::string gone_host = gone_origin.substr(std::string("http://").size());
  // The common ending of the three stopped-server sentences; each row puts "Can't reach" and its
  // own address before it.
  const std::string refused =
      " (nothing is answering there. Check that the server is running, and that the address "
      "is right).";
  // A computer whose current sign-in is that server's.
  Computer stray;
  {
    auto registry = store::load_registry(stray.dir());
    ASSERT_TRUE(registry);
    // Written straight into the registry because the server has already stopped, so a real login
    // could no longer record it.
    ASSERT_TRUE(registry->set_current(gone_origin, "@boss"));
  }

  // A computer whose workspace list is damaged.
  Computer damaged;
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // command reads it. The brace is column 1, the space column 2, and the "d" at column 3 stands
  // where a quoted key must begin, which gives the position in the expected sentence.
  std::ofstream(damaged.dir() / "workspaces.json") << "{ damaged";

  const Env password{{"NORVANE_PASSWORD", kPassword}};
  const Env ann_password{{"NORVANE_PASSWORD", kAnnPassword}};
  // Taken from the function that refuses the address, so the row checks that the command passes
  // the sentence on unchanged, whatever its wording.
  const std::string not_a_server = store::server_origin("http://").error();
  // The rows append the wait: 45 seconds where the server was given one, 30 where its answer names
  // none.
  const std::string throttled = "Signing in is paused after too many wrong passwords; try again in ";
  // For a computer that knows no server; one whose session was refused gets kNotSignedInText
  // instead.
  const std::string no_server =
      "You're not signed in to a server; run 'norvane login --server HOST:PORT', or 'norvane setup HOST:PORT CODE' "
      "for a new server.";
  // The `before` functions keep this reference until the loop calls them, so it has to name
  // something that outlives the table, as the fixture's server does.
  const auto& srv = *server;
  // The next matching request is answered as the fault says.
  const auto fault = [&srv](nlohmann::json f) { return [&srv, f] { ASSERT_TRUE(srv.add_fault(f)); }; };

  // Row order matters, since the rows share one server and the same computers. The session ended
  // in the group for 3 leaves ann needing a new sign-in, which the paused row in the group for 6
  // then attempts.
  const Case cases[] = {
      // 0: success.
      {"join with an invite code",
       Who::Member,
       {"join", invite},
       {},
       {},
       0,
       "",
       R"({"project":{"id":")" + (*side)["id"].get<std::string>() + R"(","name":"Side"}})"},

      // 1: refused by the server (its own sentence), or the sign-in refused.
      {"addproject by a member",
       Who::Member,
       {"addproject", "Mine"},
       {},
       {},
       1,
       "Only administrators can do this.",
       "null"},
      {"setrole of an unknown account",
       Who::Admin,
       {"setrole", "nobody", "admin"},
       {},
       {},
       1,
       "There is no such account.",
       "null"},
      {"adduser with a password the server finds too short",
       Who::Admin,
       {"adduser", "dee", "short"},
       {},
       {},
       1,
       "The password must have at least 8 characters.",
       "null"},
      {"password of one's own with the wrong current one",
       Who::Admin,
       {"password", "boss", "a new long password"},
       {{"NORVANE_CURRENT_PASSWORD", "not it"}},
       {},
       1,
       "The current password is not right.",
       "null"},
      {"revert over an edit of one's own",
       Who::AdminInWorkspace,
       {"revert", "a.txt"},
       {},
       [&] {
         ASSERT_EQ(project->commit({{"a.txt", "one"}}), 1u);
         ASSERT_EQ(in_root({"pull"}).code, 0);
         ASSERT_EQ(in_root({"checkout", "a.txt"}).code, 0);
         // Replaces the pulled "one" with "edited", giving revert a local change to lose. Without
         // -f it must refuse and say in its data that force is needed.
         std::ofstream(root / "a.txt", std::ios::trunc) << "edited";
       },
       1,
       "Reverting would throw away your changes to a.txt; pass -f to throw them away.",
       R"({"needs":"force"})"},
      {"login with a wrong password",
       Who::Fresh,
       {"login", "--server", origin, "--user", "boss"},
       {{"NORVANE_PASSWORD", "not it"}},
       {},
       1,
       "Wrong handle or password.",
       "null"},
      {"an answer that isn't JSON",
       Who::Admin,
       {"prefs"},
       {},
       fault({{"method", "GET"},
              {"path", "/api/preferences"},
              {"status", 200},
              {"rawBody", "<html>"},
              {"contentType", "text/html"}}),
       1,
       "The server's answer couldn't be read (expected value at line 1 column 1). Check that the address is a "
       "Norvane server's.",
       "null"},
      {"a workspace list that can't be read",
       Who::Damaged,
       {"projects"},
       {},
       {},
       1,
       "The workspace list at " + (damaged.dir() / "workspaces.json").string() +
           " is damaged: key must be a string at line 1 column 3.",
       "null"},
      {"setup of a server already set up",
       Who::Fresh,
       {"setup", origin, srv.setup_code(), "--user", "cy"},
       password,
       {},
       1,
       "This server is already set up.",
       "null"},

      // 2: the command line is wrong.
      {"an option login doesn't have",
       Who::Fresh,
       {"login", "--bogus"},
       {},
       {},
       2,
       "'norvane login' has no option --bogus. Run 'norvane login --help' to see how to use it.",
       "null"},
      {"NORVANE_SERVER that isn't an address",
       Who::Fresh,
       {"projects"},
       {{"NORVANE_SERVER", "http://"}},
       {},
       2,
       not_a_server,
       "null"},

      // 3: not signed in.
      {"administration with no sign-in at all", Who::Fresh, {"deluser", "ann"}, {}, {}, 3, no_server, "null"},
      {"a request answered 401 for any reason",
       Who::Admin,
       {"prefs"},
       {},
       fault({{"method", "GET"},
              {"path", "/api/preferences"},
              {"status", 401},
              {"code", "token-gone"},
              {"error", "Your token is gone."}}),
       3,
       std::string(kNotSignedInText),
       "null"},
      {"a session the server ended, nothing remembered",
       Who::Member,
       {"prefs"},
       {},
       [&] {
         // Only the server is told, so the client learns of it from the refused request. The row
         // passes no NORVANE_PASSWORD, leaving nothing to sign in again with.
         ASSERT_EQ(srv.control("POST", "/_control/expire", {{"handle", "@ann"}}).status, 200);
       },
       3,
       std::string(kNotSignedInText),
       "null"},

      // 4: the server can't be reached.
      {"login to a stopped server",
       Who::Fresh,
       {"login", "--server", gone_origin, "--user", "boss"},
       password,
       {},
       4,
       "Can't reach " + gone_origin + refused,
       "null"},
      {"trust of a stopped server",
       Who::Fresh,
       {"trust", gone_host},
       {},
       {},
       4,
       "Can't reach https://" + gone_host + refused,
       "null"},
      {"administration signing in to a stopped server",
       Who::Stray,
       {"prefs"},
       password,
       {},
       4,
       "Can't reach " + gone_origin + refused,
       "null"},

      // 5: no workspace selected.
      {"status outside every workspace",
       Who::Admin,
       {"status"},
       {},
       {},
       5,
       "This folder isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one, or 'norvane use PROJECT' to "
       "choose a project to use from anywhere.",
       "null"},
      {"-p naming a project not linked here",
       Who::AdminInWorkspace,
       {"-p", "Side Game", "locks"},
       {},
       {},
       5,
       "Side Game isn't linked to a folder on this computer; run 'norvane link \"Side Game\" FOLDER' first.",
       "null"},

      // 6: signing in is paused.
      {"a command signing in from NORVANE_PASSWORD while paused",
       Who::Member,
       {"projects"},
       ann_password,
       [&] {
         // The 45 set here has to come back in the sentence.
         ASSERT_EQ(srv.control("POST", "/_control/throttle", {{"handle", "@ann"}, {"seconds", 45}}).status, 200);
       },
       6,
       throttled + "45 seconds.",
       "null"},
      {"login paused without a wait given",
       Who::Fresh,
       {"login", "--server", origin, "--user", "boss"},
       password,
       fault({{"method", "POST"},
              {"path", "/api/login"},
              {"status", 429},
              {"code", "too-many-attempts"},
              {"error", "Slow down."}}),
       6,
       throttled + "30 seconds.",
       "null"},

      // Last, switches that hold for everyone: 1 while the server is busy with passwords, 4 when it wants a
      // newer client.
      {"login while the server is busy checking passwords",
       Who::Fresh,
       {"login", "--server", origin, "--user", "boss"},
       password,
       [&] {
         // Still on for the row after this one, whose command carries no password.
         ASSERT_TRUE(srv.settings({{"busy", true}}));
       },
       1,
       "The server is busy checking passwords; try again in a moment.",
       "null"},

      {"a request to a server wanting a newer client",
       Who::Admin,
       {"prefs"},
       {},
       [&] {
         // Holds only while the client's own version is below 9.0.0.
         ASSERT_TRUE(srv.settings({{"min_client_version", "9.0.0"}}));
       },
       4,
       "This server needs Norvane 9.0.0 or later.",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A failed ASSERT in here ends only the function itself; the command still runs, and the trace
    // names the row.
    if (c.before) c.before();
    // The last arm takes both administrator values, and would also take a new Who value given no
    // arm of its own.
    const Computer& on = c.who == Who::Member    ? member
                         : c.who == Who::Fresh   ? fresh
                         : c.who == Who::Stray   ? stray
                         : c.who == Who::Damaged ? damaged
                                                 : pc;
    // The empty folder is what puts the administrator's `status` row outside the workspace
    // although that computer has one.
    const std::string cwd = c.who == Who::AdminInWorkspace ? root.string() : std::string();
    auto e = on.run(c.argv, c.env, cwd);
    EXPECT_EQ(e.code, c.code) << e.serialize();
    EXPECT_EQ(e.ok, c.code == 0);
    EXPECT_EQ(json::to_json(e.data), c.data);
    if (c.code == 0) {
      EXPECT_FALSE(e.error) << e.serialize();
    } else {
      // A failure that came without a sentence compares as empty text and is reported as a
      // mismatch, where reading the missing value directly would not be valid.
      EXPECT_EQ(e.error.value_or(""), c.error);
    }
  }
}

}  // namespace
}  // namespace norvane::exec
