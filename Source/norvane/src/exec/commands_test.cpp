// Commands run through the executor against the test server over plain HTTP, each with its own settings
// folder: dispatch, sign-in, projects and workspaces, settings and administration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "exec/testutil.h"
#include "store/client.h"
#include "store/registry.h"

namespace norvane::exec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;
using njson = nlohmann::json;

class Commands : public SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    ASSERT_EQ(set_up.serialize(),
              R"({"code":0,"ok":true,"data":{"server":")" + origin + R"(","user":"@boss"},"error":null})");
  }
  static Env with_password(const char* password = kPassword) { return {{"NORVANE_PASSWORD", password}}; }
};

TEST(Dispatch, RefusalsBeforeAnyCommandRuns) {
  Computer pc;
  struct Case {
    std::vector<std::string> argv;
    std::string error_start;
  };
  const Case cases[] = {
      {{}, ""},
      {{"statsu"}, ""},
      {{"daemon", "status"}, "The background service can't run 'daemon' commands itself; run them in a terminal."},
      {{"--message-from", "missing.txt", "status"}, ""},
  };
  for (const auto& c : cases) {
    auto e = pc.run(c.argv);
    EXPECT_EQ(e.code, 2) << e.serialize();
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(e.data.is_null());
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->find('\n'), std::string::npos) << *e.error;
    if (!c.error_start.empty()) {
      EXPECT_THAT(*e.error, StartsWith(c.error_start));
    }
  }
  // Workspace-file commands need a workspace first.
  EXPECT_EQ(pc.run({"status"}).code, 5);
}

TEST(Dispatch, SettingsAreOnThisComputerOnly) {
  Computer pc;
  EXPECT_EQ(pc.text({"settings"}), R"({"code":0,"ok":true,"data":{"allowUncheckedEdits":false},"error":null})");
  EXPECT_EQ(pc.text({"settings", "set", "allow-unchecked-edits", "yes"}),
            R"({"code":0,"ok":true,"data":{"key":"allow-unchecked-edits","value":true},"error":null})");
  EXPECT_EQ(pc.text({"settings"}), R"({"code":0,"ok":true,"data":{"allowUncheckedEdits":true},"error":null})");
  EXPECT_EQ(pc.text({"settings", "set", "allow-unchecked-edits", "Yes"}),
            R"({"code":2,"ok":false,"data":null,"error":"A setting is true or false, not Yes."})");
  EXPECT_EQ(pc.text({"settings", "set", "other", "maybe"}),
            R"({"code":2,"ok":false,"data":null,"error":"A setting is true or false, not maybe."})");
  EXPECT_EQ(
      pc.text({"settings", "set", "allowUncheckedEdits", "off"}),
      R"({"code":2,"ok":false,"data":null,"error":"There's no setting called allowUncheckedEdits; the only one is allow-unchecked-edits."})");
  std::ofstream(pc.dir() / "settings.json") << "{ damaged";
  EXPECT_EQ(pc.text({"settings"}), R"({"code":0,"ok":true,"data":{"allowUncheckedEdits":false},"error":null})");
}

TEST(SignIn, NothingSignedInAndBadAddresses) {
  Computer pc;
  EXPECT_EQ(
      pc.text({"whoami"}),
      R"({"code":3,"ok":false,"data":null,"error":"You're not signed in to a server; run 'norvane login --server HOST:PORT', or 'norvane setup HOST:PORT CODE' for a new server."})");
  EXPECT_EQ(
      pc.text({"projects"}, {{"NORVANE_SERVER", "127.0.0.1:9"}}),
      R"({"code":3,"ok":false,"data":null,"error":"You're not signed in to https://127.0.0.1:9; run 'norvane login --server 127.0.0.1:9'."})");
  // trust and forget with no address and nothing signed in: the same sentence, nothing probed.
  for (const char* command : {"trust", "forget"}) {
    EXPECT_EQ(
        pc.text({command}),
        R"({"code":3,"ok":false,"data":null,"error":"You're not signed in to a server; run 'norvane login --server HOST:PORT', or 'norvane setup HOST:PORT CODE' for a new server."})")
        << command;
  }
  EXPECT_FALSE(std::filesystem::exists(pc.dir() / "trust.json"));
  // An empty value counts as unset.
  EXPECT_EQ(pc.run({"projects"}, {{"NORVANE_SERVER", ""}}).code, 3);
  EXPECT_EQ(pc.run({"trust"}, {{"NORVANE_SERVER", ""}}).code, 3);
  EXPECT_EQ(pc.run({"login", "--server", "http://"}).code, 2);
  EXPECT_EQ(pc.text({"login", "--server", "http://127.0.0.1:9"}),
            R"({"code":2,"ok":false,"data":null,"error":"Say who to sign in as; pass --user @handle."})");
  EXPECT_EQ(
      pc.text({"setup", "http://127.0.0.1:9", "CODE"}),
      R"({"code":2,"ok":false,"data":null,"error":"Choose a handle for your admin account; pass --user @handle."})");
}

TEST_F(Commands, LoginWhoamiLogout) {
  Computer other;
  EXPECT_EQ(
      other.text({"login", "--server", origin, "--user", "@@boss"}),
      R"({"code":2,"ok":false,"data":{"ask":"password"},"error":"A password is needed; run this in a terminal to be asked for it, or set NORVANE_PASSWORD."})");
  auto wrong = other.run({"login", "--server", origin, "--user", "boss"}, with_password("nope"));
  EXPECT_EQ(wrong.code, 1) << wrong.serialize();
  EXPECT_EQ(other.text({"login", "--server", origin}, {{"NORVANE_USER", "boss"}, {"NORVANE_PASSWORD", kPassword}}),
            R"({"code":0,"ok":true,"data":{"server":")" + origin + R"(","user":"@boss"},"error":null})");
  EXPECT_EQ(other.text({"whoami"}), R"({"code":0,"ok":true,"data":{"device":{"id":")" + other.store().device_id() +
                                        R"(","name":")" + other.store().device_name() + R"("},"host":")" + origin +
                                        R"(","project":null,"username":"@boss","workspace":null},"error":null})");
  EXPECT_EQ(other.text({"logout"}), R"({"code":0,"ok":true,"data":{"server":")" + origin +
                                        R"(","serverTold":true,"user":"@boss"},"error":null})");
  // Signed out: a request needs a password again.
  EXPECT_EQ(other.text({"projects"}),
            R"({"code":3,"ok":false,"data":null,"error":")" + std::string(kNotSignedInText) + R"("})");
  // No server there: unreachable.
  auto down = other.run({"login", "--server", "http://127.0.0.1:9", "--user", "boss"}, with_password());
  EXPECT_EQ(down.code, 4) << down.serialize();
}

TEST_F(Commands, ThrottledSignInWordsTheWait) {
  ASSERT_TRUE(server->control("POST", "/_control/throttle", {{"handle", "@boss"}, {"seconds", 150}}).status == 200);
  Computer other;
  EXPECT_EQ(
      other.text({"login", "--server", origin, "--user", "boss"}, with_password()),
      R"({"code":6,"ok":false,"data":null,"error":"Signing in is paused after too many wrong passwords; try again in 3 minutes."})");
}

TEST_F(Commands, DeviceLimitAsksWhichDeviceToReplace) {
  ASSERT_EQ(pc.run({"prefs", "set", "maxDevicesPerUser", "1"}).code, 0);
  Computer other;
  auto full = other.run({"login", "--server", origin, "--user", "boss"}, with_password());
  ASSERT_EQ(full.code, 1) << full.serialize();
  EXPECT_EQ(*full.error,
            "Your account is signed in on as many devices as the server allows; sign out on one of them to use this "
            "one.");
  const njson devices = data_of(full)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], pc.store().device_id());
  EXPECT_EQ(devices[0].size(), 6u);
  auto replaced = other.run(
      {"login", "--server", origin, "--user", "boss", "--replace-device", devices[0]["id"].get<std::string>()},
      with_password());
  EXPECT_EQ(replaced.code, 0) << replaced.serialize();
  const njson sent = njson::parse(requests_to(*server, "POST", "/api/login").back()["body"].get<std::string>());
  EXPECT_EQ(sent["replaceDevice"], devices[0]["id"]);
  // The replaced computer is signed out there.
  EXPECT_EQ(pc.run({"projects"}).code, 3);
}

TEST_F(Commands, LogoutTellsTheServerWhenItCan) {
  Computer other;
  const auto logouts = [&] { return requests_to(*server, "POST", "/api/logout").size(); };
  ASSERT_EQ(other.run({"login", "--server", origin, "--user", "boss", "--remember"}, with_password()).code, 0);
  const std::string told =
      R"({"code":0,"ok":true,"data":{"server":")" + origin + R"(","serverTold":true,"user":"@boss"},"error":null})";
  EXPECT_EQ(other.text({"logout"}), told);
  // Nothing held any more: nothing to tell, and the answer says the server knows.
  const auto before = logouts();
  EXPECT_EQ(other.text({"logout"}), told);
  EXPECT_EQ(logouts(), before);

  // Offline: the server isn't told, but this computer forgets the session and the remembered sign-in.
  ASSERT_EQ(other.run({"login", "--server", origin, "--user", "boss", "--remember"}, with_password()).code, 0);
  ASSERT_TRUE(server->stop());
  EXPECT_EQ(other.text({"logout"}), R"({"code":0,"ok":true,"data":{"server":")" + origin +
                                        R"(","serverTold":false,"user":"@boss"},"error":null})");
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(other.text({"projects"}),
            R"({"code":3,"ok":false,"data":null,"error":")" + std::string(kNotSignedInText) + R"("})");
}

// What `--forget` adds: the server drops this device's remembered sign-in, so a copy of it left on the
// computer no longer signs in. Without it the remembered sign-in goes only from this computer.
TEST_F(Commands, LogoutForgetEndsTheRememberedSignInOnTheServer) {
  Computer other;
  const auto remembered = other.dir() / "credentials.json";
  struct Case {
    std::vector<std::string> argv;
    std::string forget_device;   // the body of the logout request
    std::int32_t copy_signs_in;  // the code of a request made with the old remembered sign-in put back
  };
  const Case cases[] = {
      {{"logout"}, R"({"forgetDevice":false})", 0},
      {{"logout", "--forget"}, R"({"forgetDevice":true})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ASSERT_EQ(other.run({"login", "--server", origin, "--user", "boss", "--remember"}, with_password()).code, 0);
    const std::string kept = file_text(remembered);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(other.text(c.argv), R"({"code":0,"ok":true,"data":{"server":")" + origin +
                                      R"(","serverTold":true,"user":"@boss"},"error":null})");
    EXPECT_EQ(requests_to(*server, "POST", "/api/logout").back()["body"], c.forget_device);
    EXPECT_NE(file_text(remembered), kept);
    // A computer that starts afresh with the old remembered sign-in.
    std::ofstream(remembered, std::ios::trunc) << kept;
    Computer again(other.dir());
    auto e = again.run({"projects"});
    EXPECT_EQ(e.code, c.copy_signs_in) << e.serialize();
    ASSERT_EQ(again.run({"logout"}).code, 0);
  }

  // Nothing held in memory, a remembered sign-in on disk: only --forget resumes it to tell the server.
  for (const bool forget : {false, true}) {
    SCOPED_TRACE(forget);
    ASSERT_EQ(other.run({"login", "--server", origin, "--user", "boss", "--remember"}, with_password()).code, 0);
    Computer fresh_process(other.dir());
    const auto resumes = requests_to(*server, "POST", "/api/session/resume").size();
    const auto logouts = requests_to(*server, "POST", "/api/logout").size();
    std::vector<std::string> argv{"logout"};
    if (forget) argv.push_back("--forget");
    EXPECT_EQ(fresh_process.text(argv), R"({"code":0,"ok":true,"data":{"server":")" + origin +
                                            R"(","serverTold":true,"user":"@boss"},"error":null})");
    EXPECT_EQ(requests_to(*server, "POST", "/api/session/resume").size(), resumes + (forget ? 1 : 0));
    EXPECT_EQ(requests_to(*server, "POST", "/api/logout").size(), logouts + (forget ? 1 : 0));
    // Forgotten on this computer either way: a new process is not signed in.
    Computer later(other.dir());
    EXPECT_EQ(later.run({"projects"}).code, 3);
    ASSERT_EQ(other.run({"logout"}).code, 0);
  }

  // The server out of reach: --forget can't resume to tell it, and the sign-in is still forgotten here.
  ASSERT_EQ(other.run({"login", "--server", origin, "--user", "boss", "--remember"}, with_password()).code, 0);
  {
    Computer offline(other.dir());
    ASSERT_TRUE(server->stop());
    EXPECT_EQ(offline.text({"logout", "--forget"}), R"({"code":0,"ok":true,"data":{"server":")" + origin +
                                                        R"(","serverTold":false,"user":"@boss"},"error":null})");
    ASSERT_TRUE(server->restart());
  }
  Computer later(other.dir());
  EXPECT_EQ(later.run({"projects"}).code, 3);
}

TEST(SignIn, SetupWithTheWrongCode) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Computer pc;
  EXPECT_EQ(
      pc.text({"setup", server->http_origin(), "not-the-code", "--user", "boss"}, {{"NORVANE_PASSWORD", kPassword}}),
      R"({"code":1,"ok":false,"data":null,"error":"That setup code is not the one this server gave."})");
  EXPECT_EQ(pc.run({"whoami"}).code, 3);
}

TEST_F(Commands, SigningInFromTheEnvironmentUsesTheCommandsAccount) {
  ASSERT_TRUE(server->seed_account("@ann", "ann password long"));
  Computer other;
  ASSERT_EQ(other.run({"login", "--server", origin, "--user", "ann"}, with_password("ann password long")).code, 0);
  ASSERT_EQ(other.run({"logout"}).code, 0);
  // NORVANE_USER names another account than the one the command works as: refused, nothing sent.
  auto before = requests_to(*server, "POST", "/api/login").size();
  auto refused = other.run({"projects"}, {{"NORVANE_USER", "@boss"}, {"NORVANE_PASSWORD", kPassword}});
  EXPECT_EQ(refused.code, 2) << refused.serialize();
  EXPECT_THAT(*refused.error, HasSubstr("NORVANE_USER is @boss, but this command works as @ann"));
  EXPECT_EQ(requests_to(*server, "POST", "/api/login").size(), before);
  // Without NORVANE_USER (or with the same account in other letter case) the command's account signs in.
  EXPECT_EQ(other.run({"projects"}, {{"NORVANE_USER", "ANN"}, {"NORVANE_PASSWORD", "ann password long"}}).code, 0);
  ASSERT_EQ(other.run({"logout"}).code, 0);
  EXPECT_EQ(other.run({"projects"}, with_password("ann password long")).code, 0);
}

// A session signed in from NORVANE_PASSWORD that the server has since ended (nothing remembered to resume
// it from): the command signs in again from the password it carries rather than saying to set it.
TEST_F(Commands, ASessionTheServerEndedIsSignedInAgainFromThePassword) {
  ASSERT_TRUE(server->seed_account("@ann", "ann password long"));
  Computer other;
  ASSERT_EQ(other.run({"login", "--server", origin, "--user", "ann"}, with_password("ann password long")).code, 0);
  ASSERT_EQ(other.run({"logout"}).code, 0);
  ASSERT_EQ(other.run({"projects"}, with_password("ann password long")).code, 0);
  ASSERT_EQ(server->control("POST", "/_control/expire", {{"handle", "@ann"}}).status, 200);

  const auto logins = requests_to(*server, "POST", "/api/login").size();
  auto again = other.run({"projects"}, with_password("ann password long"));
  EXPECT_EQ(again.code, 0) << again.serialize();
  EXPECT_EQ(requests_to(*server, "POST", "/api/login").size(), logins + 1);
  // A wrong password is the server's refusal of the sign-in, not a request to set one.
  ASSERT_EQ(server->control("POST", "/_control/expire", {{"handle", "@ann"}}).status, 200);
  auto wrong = other.run({"projects"}, with_password("not ann's"));
  EXPECT_EQ(wrong.code, 1) << wrong.serialize();
  EXPECT_EQ(*wrong.error, "Wrong handle or password.");
  // Without a password it is still the not-signed-in answer.
  ASSERT_EQ(other.run({"projects"}, with_password("ann password long")).code, 0);
  ASSERT_EQ(server->control("POST", "/_control/expire", {{"handle", "@ann"}}).status, 200);
  EXPECT_EQ(other.text({"projects"}),
            R"({"code":3,"ok":false,"data":null,"error":")" + std::string(kNotSignedInText) + R"("})");
}

TEST_F(Commands, ProjectsLinkUseAndWorkspace) {
  ASSERT_TRUE(server->seed_project("Space Game", {"@boss"}));
  auto listed = pc.run({"projects"});
  ASSERT_EQ(listed.code, 0) << listed.serialize();
  const njson list = data_of(listed)["projects"];
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"];
  EXPECT_FALSE(list[0].contains("folder"));

  const auto folder = pc.dir() / "work" / "space";
  auto linked = pc.run({"link", "Space Game", "work/space"});
  ASSERT_EQ(linked.code, 0) << linked.serialize();
  const std::string root = std::filesystem::canonical(folder).string();
  EXPECT_EQ(json::to_json(linked.data),
            R"({"folder":")" + root + R"(","project":{"id":")" + id + R"(","name":"Space Game"}})");
  EXPECT_EQ(pc.text({"link", "Nope", "x"}),
            R"({"code":1,"ok":false,"data":null,"error":"You don't belong to a project called Nope on )" + origin +
                R"(; run 'norvane projects' to see the ones you do."})");

  auto marked = data_of(pc.run({"projects"}))["projects"][0];
  EXPECT_EQ(marked["folder"], root);
  EXPECT_EQ(marked["active"], false);
  EXPECT_EQ(pc.text({"use", "Space Game"}), R"({"code":0,"ok":true,"data":{"project":{"id":")" + id +
                                                R"(","name":"Space Game"},"workspace":")" + root +
                                                R"("},"error":null})");
  EXPECT_EQ(data_of(pc.run({"projects"}))["projects"][0]["active"], true);
  EXPECT_EQ(
      pc.text({"use", "Other Game"}),
      R"({"code":5,"ok":false,"data":null,"error":"Other Game isn't linked to a folder on this computer; run 'norvane link \"Other Game\" FOLDER' first."})");

  std::filesystem::create_directories(folder / "sub");
  EXPECT_EQ(pc.text({"workspace"}, {}, (folder / "sub").string()),
            R"({"code":0,"ok":true,"data":{"folder":")" + root + R"(","path":")" + (folder / "sub").string() +
                R"(","project":{"id":")" + id + R"(","name":"Space Game"}},"error":null})");
  EXPECT_EQ(pc.run({"workspace", "/"}).code, 5);
  // The system reads a path only up to a NUL byte: this one names no folder of the workspace.
  using namespace std::string_literals;
  const std::string past_nul = (folder / "sub").string() + "\0/../../../elsewhere"s;
  auto elsewhere = pc.run({"workspace", past_nul});
  EXPECT_EQ(elsewhere.code, 5) << elsewhere.serialize();
  // Inside the workspace, whoami names it.
  auto who = data_of(pc.run({"whoami"}, {}, root));
  EXPECT_EQ(who["workspace"], root);
  EXPECT_EQ(who["project"]["name"], "Space Game");
}

// A second server signed in after the workspace was linked: inside the workspace its own server and
// account win over the current sign-in and NORVANE_SERVER; outside, the current sign-in counts.
TEST_F(FileCommands, TheWorkspacesServerWinsInsideIt) {
  auto second = start_server();
  ASSERT_TRUE(second);
  const std::string elsewhere = second->http_origin();
  ASSERT_EQ(
      pc.run({"setup", elsewhere, second->setup_code(), "--user", "Other"}, {{"NORVANE_PASSWORD", kPassword}}).code, 0);
  const std::string ws = root.string();

  auto inside = data_of(pc.run({"whoami"}, {}, ws));
  EXPECT_EQ(inside["host"], origin);
  EXPECT_EQ(inside["username"], "@boss");
  EXPECT_EQ(inside["project"]["name"], "Game");
  auto outside = data_of(pc.run({"whoami"}));
  EXPECT_EQ(outside["host"], elsewhere);
  EXPECT_EQ(outside["username"], "@Other");
  EXPECT_EQ(outside["workspace"], nullptr);
  EXPECT_EQ(pc.run({"locks"}, {{"NORVANE_SERVER", elsewhere}}, ws).code, 0);
  // Outside, NORVANE_SERVER finds the account of the workspace linked to that server.
  EXPECT_EQ(pc.run({"projects"}, {{"NORVANE_SERVER", origin}}).code, 0);
  // A project named with -p is the workspace's server from anywhere; one that isn't linked here names no
  // server, so the command goes to neither the current sign-in nor NORVANE_SERVER.
  EXPECT_EQ(data_of(pc.run({"-p", "Game", "whoami"}))["host"], origin);
  const std::string not_linked =
      R"({"code":5,"ok":false,"data":null,"error":"Nope isn't linked to a folder on this computer; run 'norvane link Nope FOLDER' first."})";
  const std::vector<std::string> commands[] = {{"whoami"},
                                               {"projects"},
                                               {"adduser", "@cy", "cy password long"},
                                               {"password", "@cy", "new password long"},
                                               {"logout"}};
  const auto seen = [&] { return std::pair(server->requests()->size(), second->requests()->size()); };
  const auto before = seen();
  for (const auto& command : commands) {
    std::vector<std::string> argv{"-p", "Nope"};
    argv.insert(argv.end(), command.begin(), command.end());
    for (const Env& env : {Env{}, Env{{"NORVANE_SERVER", elsewhere}}}) {
      for (const std::string& folder : {std::string(), ws}) {
        SCOPED_TRACE(command[0] + (env.empty() ? "" : " with NORVANE_SERVER") + (folder.empty() ? "" : " inside"));
        EXPECT_EQ(pc.text(argv, env, folder), not_linked);
      }
    }
  }
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(data_of(pc.run({"whoami"}))["host"], elsewhere);

  // Signing out inside the workspace signs out of its server, not of the current one.
  EXPECT_EQ(pc.text({"logout"}, {}, ws), R"({"code":0,"ok":true,"data":{"server":")" + origin +
                                             R"(","serverTold":true,"user":"@boss"},"error":null})");
  EXPECT_EQ(pc.run({"locks"}, {}, ws).code, 3);
  EXPECT_EQ(pc.run({"projects"}).code, 0);
}

// Ids are made from names, so "Moon" can have the id "moon" beside a project called "moon": a linked
// project named on this computer (`use`, `-p`) is the one of that exact name, wherever it stands in the list,
// and an id still names its project when no linked project carries it as a name.
TEST_F(Commands, ALinkedProjectsExactNameWinsOverAnotherProjectsId) {
  auto upper = server->seed_project("Moon", {"@boss"});
  auto lower = server->seed_project("moon", {"@boss"});
  ASSERT_TRUE(upper && lower);
  ASSERT_EQ((*upper)["id"], "moon") << "this case needs the first project's id to be the second's name";
  const std::string lower_id = (*lower)["id"];
  ASSERT_EQ(pc.run({"link", "Moon", "upper"}).code, 0);
  ASSERT_EQ(pc.run({"link", "moon", "lower"}).code, 0);

  const struct {
    std::vector<std::string> argv;
    std::string name;
  } cases[] = {
      {{"use", "moon"}, "moon"},          {{"-p", "moon", "whoami"}, "moon"}, {{"use", "Moon"}, "Moon"},
      {{"-p", "Moon", "whoami"}, "Moon"}, {{"use", lower_id}, "moon"},        {{"-p", lower_id, "whoami"}, "moon"},
  };
  for (const auto& c : cases) {
    auto answer = pc.run(c.argv);
    ASSERT_EQ(answer.code, 0) << answer.serialize();
    EXPECT_EQ(data_of(answer)["project"]["name"], c.name) << c.argv[0] << " " << c.argv[1];
  }
}

TEST_F(Commands, LinkRefusesFoldersItCantUse) {
  ASSERT_TRUE(server->seed_project("Game", {"@boss"}));
  ASSERT_TRUE(server->seed_project("Tools", {"@boss"}));
  const auto game = std::filesystem::canonical(pc.dir()) / "game";
  ASSERT_EQ(pc.run({"link", "Game", game.string()}).code, 0);
  std::ofstream(pc.dir() / "notes.txt") << "a file";
  const std::pair<std::string, std::string> cases[] = {
      {(pc.dir() / "notes.txt").string(), (pc.dir() / "notes.txt").string() + " isn't a folder."},
      {(game / "tools").string(), (game / "tools").string() + " overlaps the workspace at " + game.string() +
                                      ", and a folder can belong to only one workspace."},
  };
  for (const auto& [folder, message] : cases) {
    EXPECT_EQ(pc.text({"link", "Tools", folder}), R"({"code":1,"ok":false,"data":null,"error":")" + message + R"("})");
  }
  // A folder named past a NUL byte (a front end's "\u0000") is no folder: the system would take the one
  // before the NUL, and make it.
  using namespace std::string_literals;
  std::filesystem::create_directories(pc.dir() / "spare");
  for (const std::string& folder :
       {(pc.dir() / "maps").string() + "\0/../elsewhere"s, (pc.dir() / "spare").string() + "\0.old"s}) {
    auto refused = pc.run({"link", "Tools", folder});
    EXPECT_EQ(refused.code, 1) << refused.serialize();
    EXPECT_TRUE(refused.error && refused.error->ends_with(" isn't a folder.")) << refused.serialize();
  }
  EXPECT_FALSE(std::filesystem::exists(pc.dir() / "maps"));
  EXPECT_EQ(data_of(pc.run({"projects"}))["projects"].size(), 2u);
  EXPECT_EQ(pc.run({"use", "Tools"}).code, 5);
}

TEST_F(Commands, JoinPassesTheServersAnswer) {
  auto e = pc.run({"join", "NOT-A-CODE"});
  EXPECT_EQ(e.code, 1) << e.serialize();
  ASSERT_EQ(requests_to(*server, "POST", "/api/projects/join").size(), 1u);
  EXPECT_EQ(requests_to(*server, "POST", "/api/projects/join")[0]["body"], R"({"code":"NOT-A-CODE"})");
}

TEST_F(Commands, AdministrationEndpoints) {
  ASSERT_TRUE(server->seed_project("Game", {"@boss"}));
  const std::string id = data_of(pc.run({"projects"}))["projects"][0]["id"];
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::string method, target, body;
  };
  const Case cases[] = {
      {{"adduser", "  @@ann", "long enough password"},
       {},
       "POST",
       "/api/admin/users",
       R"({"handle":"@ann","password":"long enough password","role":"member"})"},
      {{"adduser", "cy", "--admin"},
       {{"NORVANE_NEW_PASSWORD", "another long one"}},
       "POST",
       "/api/admin/users",
       R"({"handle":"@cy","password":"another long one","role":"admin"})"},
      {{"setrole", "ann", "admin"}, {}, "PUT", "/api/admin/users/%40ann/role", R"({"role":"admin"})"},
      {{"assignmember", "ann", "Game"}, {}, "PUT", "/api/admin/projects/" + id + "/members/%40ann", ""},
      {{"removemember", "ann", id}, {}, "DELETE", "/api/admin/projects/" + id + "/members/%40ann", ""},
      {{"password", "ann", "a fresh password"},
       {},
       "PUT",
       "/api/admin/users/%40ann/password",
       R"({"password":"a fresh password"})"},
      {{"password", "BOSS"},
       {{"NORVANE_NEW_PASSWORD", "new boss password"}, {"NORVANE_CURRENT_PASSWORD", kPassword}},
       "PUT",
       "/api/account/password",
       R"({"current":"correct horse battery","new":"new boss password"})"},
      {{"deluser", "cy"}, {}, "DELETE", "/api/admin/users/%40cy", ""},
      {{"prefs"}, {}, "GET", "/api/preferences", ""},
      {{"prefs", "set", "maxDevicesPerUser", "12"}, {}, "PUT", "/api/preferences", R"({"maxDevicesPerUser":12})"},
  };
  for (const auto& c : cases) {
    auto e = pc.run(c.argv, c.env);
    EXPECT_EQ(e.code, 0) << c.argv[0] << ": " << e.serialize();
    auto seen = requests_to(*server, c.method, c.target);
    ASSERT_FALSE(seen.empty()) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(seen.back()["body"], c.body) << c.target;
    }
  }
  // A handle that isn't a plain word goes into the path as one encoded segment.
  auto odd = pc.run({"deluser", "a/../b?x"});
  EXPECT_EQ(odd.code, 1) << odd.serialize();
  EXPECT_EQ(requests_to(*server, "DELETE", "/api/admin/users/%40a%2F..%2Fb%3Fx").size(), 1u);
}

TEST_F(Commands, PreferenceValuesAsJsonOrText) {
  const std::pair<const char*, const char*> cases[] = {
      {"true", R"({"k":true})"},   {"12", R"({"k":12})"},     {"yes", R"({"k":"yes"})"},
      {"\"12\"", R"({"k":"12"})"}, {"null", R"({"k":null})"}, {"{\"a\":1}", R"({"k":{"a":1}})"},
  };
  for (const auto& [typed, body] : cases) {
    auto e = pc.run({"prefs", "set", "k", typed});
    EXPECT_EQ(e.code, 1) << e.serialize();  // the server knows no preference "k"
    EXPECT_EQ(requests_to(*server, "PUT", "/api/preferences").back()["body"], body) << typed;
  }
}

TEST_F(Commands, DelprojectWithTheNameTypedAgain) {
  ASSERT_EQ(pc.run({"addproject", "Game"}).code, 0);
  auto deleted = pc.run({"delproject", "Game", "--confirm-name", "Game"});
  ASSERT_EQ(deleted.code, 0) << deleted.serialize();
  auto list = requests_to(*server, "GET", "/api/admin/projects");
  ASSERT_EQ(list.size(), 1u);
  auto sent = server->requests();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->back()["method"], "DELETE");
  EXPECT_EQ(sent->back()["body"], R"({"confirm":"Game"})");
  // Gone for the server: a lookup no longer finds it.
  EXPECT_EQ(pc.text({"assignmember", "boss", "Game"}),
            R"({"code":1,"ok":false,"data":null,"error":"There's no project called Game on this server."})");
}

TEST_F(Commands, AdministrationAsksAndRefusals) {
  ASSERT_EQ(pc.run({"addproject", "Game"}).code, 0);
  EXPECT_EQ(
      pc.text({"delproject", "Game"}),
      R"({"code":1,"ok":false,"data":{"ask":"projectName"},"error":"Deleting Game removes it and all its history for everyone; pass -f to delete it."})");
  EXPECT_EQ(
      pc.text({"delproject", "Game", "--confirm-name", "game"}),
      R"({"code":1,"ok":false,"data":null,"error":"The name typed isn't exactly Game, so nothing was deleted."})");
  EXPECT_EQ(
      pc.text({"adduser", "ann"}, {{"NORVANE_NEW_PASSWORD", ""}}),
      R"({"code":2,"ok":false,"data":{"ask":"newPassword"},"error":"A password for the account is needed; run this in a terminal to be asked for it, or set NORVANE_NEW_PASSWORD."})");
  EXPECT_EQ(
      pc.text({"password", "@boss"}),
      R"({"code":2,"ok":false,"data":{"ask":"newPassword"},"error":"A new password is needed; run this in a terminal to be asked for it, or set NORVANE_NEW_PASSWORD."})");
  EXPECT_EQ(
      pc.text({"password", "Boss", "next password"}),
      R"({"code":2,"ok":false,"data":{"ask":"currentPassword"},"error":"Changing your own password needs your current one; run this in a terminal to be asked for it, or set NORVANE_CURRENT_PASSWORD."})");
  EXPECT_EQ(pc.text({"assignmember", "ann", "Nothing"}),
            R"({"code":1,"ok":false,"data":null,"error":"There's no project called Nothing on this server."})");
  EXPECT_TRUE(requests_to(*server, "DELETE", "/api/admin/projects/Game").empty());
  // Nothing was deleted so far; -f deletes whatever the confirmation says.
  auto gone = pc.run({"delproject", "Game", "-f", "--confirm-name", "other"});
  ASSERT_EQ(gone.code, 0) << gone.serialize();
  EXPECT_EQ(data_of(pc.run({"projects"}))["projects"].size(), 0u);

  // Not an administrator: the server's refusal.
  ASSERT_TRUE(server->seed_account("@ann", "ann password long"));
  Computer member;
  ASSERT_EQ(member.run({"login", "--server", origin, "--user", "ann"}, with_password("ann password long")).code, 0);
  auto refused = member.run({"addproject", "Mine"});
  EXPECT_EQ(refused.code, 1) << refused.serialize();
  // An expired session without a password to sign in again: not signed in.
  ASSERT_EQ(server->control("POST", "/_control/expire", {{"all", true}}).status, 200);
  EXPECT_EQ(member.run({"prefs"}).code, 3);
}

// Membership changes the server refuses come back with its own sentence and code 1; a project the
// lookup doesn't find is refused before any membership request is sent.
TEST_F(Commands, MembershipRefusals) {
  ASSERT_TRUE(server->seed_account("@ann", "ann password long"));
  auto game = server->seed_project("Game", {});
  ASSERT_TRUE(game);
  const std::string id = (*game)["id"];
  Computer member;
  ASSERT_EQ(member.run({"login", "--server", origin, "--user", "ann"}, with_password("ann password long")).code, 0);
  const std::string members = "/api/admin/projects/" + id + "/members/";
  struct Case {
    std::string why;
    const Computer* on;
    std::vector<std::string> argv;
    std::int32_t code;
    std::string error;
    std::size_t sent;  // membership requests sent
  };
  const Case cases[] = {
      {"an account the server doesn't have",
       &pc,
       {"assignmember", "nobody", "Game"},
       1,
       "There is no such account.",
       1},
      {"removing someone who isn't a member",
       &pc,
       {"removemember", "ann", id},
       1,
       "That account is not a member of this project.",
       1},
      {"a project named in other letter case",
       &pc,
       {"removemember", "ann", "GAME"},
       1,
       "There's no project called GAME on this server.",
       0},
      {"a member adding themselves",
       &member,
       {"assignmember", "ann", "Game"},
       1,
       "Only administrators can do this.",
       0},
      {"a member removing another",
       &member,
       {"removemember", "boss", "Game"},
       1,
       "Only administrators can do this.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string method = c.argv[0] == "assignmember" ? "PUT" : "DELETE";
    const std::string target = members + "%40" + c.argv[1];
    const auto before = requests_to(*server, method, target).size();
    auto e = c.on->run(c.argv);
    EXPECT_EQ(e.code, c.code) << e.serialize();
    EXPECT_TRUE(e.data.is_null());
    EXPECT_EQ(e.error.value_or(""), c.error);
    EXPECT_EQ(requests_to(*server, method, target).size(), before + c.sent);
  }
  // None of them changed the membership: ann still can't see the project, and adding her works once.
  EXPECT_EQ(data_of(member.run({"projects"}))["projects"].size(), 0u);
  ASSERT_EQ(pc.run({"assignmember", "ann", "Game"}).code, 0);
  EXPECT_EQ(data_of(member.run({"projects"}))["projects"].size(), 1u);
  // Signed out, the administrator is told so before anything is looked up.
  ASSERT_EQ(pc.run({"logout"}).code, 0);
  EXPECT_EQ(pc.text({"removemember", "ann", "Game"}),
            R"({"code":3,"ok":false,"data":null,"error":")" + std::string(kNotSignedInText) + R"("})");
}

}  // namespace
}  // namespace norvane::exec
