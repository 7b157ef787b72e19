// The real program as people and scripts use it: answers and exit codes, the journey through the background
// service and with --no-daemon, and the prompts at a terminal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

using nlohmann::json;
using testserver::harness::TestServer;

json line_of(const Result& run) {
  return json::parse(run.out, nullptr, false);
}

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    root = testserver::harness::make_temp_dir("norvane-e2e-");
  }
  void TearDown() override {
    ann.reset();
    bo.reset();
    std::filesystem::remove_all(root);
  }

  // The first admin claims the server and makes a project both of them belong to.
  void set_up_studio(const std::vector<std::string>& extra) {
    ann = std::make_unique<User>(root / "ann");
    bo = std::make_unique<User>(root / "bo");
    const Vars ann_pw{{"NORVANE_PASSWORD", "ann-password-1"}};
    const auto as_ann = [&](std::vector<std::string> args) {
      args.insert(args.end(), extra.begin(), extra.end());
      return ann->run(args, ann->home(), ann_pw);
    };
    Result setup = as_ann({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"});
    ASSERT_EQ(setup.code, 0) << setup.err;
    EXPECT_NE(setup.out.find("as its first admin"), std::string::npos) << setup.out;
    for (std::vector<std::string> args : {std::vector<std::string>{"addproject", "Moon"},
                                          {"assignmember", "@ann", "Moon"},
                                          {"link", "Moon", (root / "ann" / "Moon").string()}}) {
      Result r = as_ann(args);
      ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }
    std::vector<std::string> adduser{"adduser", "@bo", "bo-password-1"};
    adduser.insert(adduser.end(), extra.begin(), extra.end());
    Result added = ann->run(adduser, ann->home(), ann_pw);
    ASSERT_EQ(added.code, 0) << added.err;
    // The password typed on the command line is warned about and never kept among the arguments.
    EXPECT_NE(added.err.find("NORVANE_NEW_PASSWORD"), std::string::npos);
    ASSERT_EQ(as_ann({"assignmember", "@bo", "Moon"}).code, 0);

    std::vector<std::string> login{"login", "--server", server->http_origin(), "--user", "@bo", "--json"};
    login.insert(login.end(), extra.begin(), extra.end());
    Result signed_in = bo->run(login, bo->home(), {{"NORVANE_PASSWORD", "bo-password-1"}});
    ASSERT_EQ(signed_in.code, 0) << signed_in.out;
    EXPECT_EQ(line_of(signed_in)["ok"], true);
    EXPECT_TRUE(signed_in.err.empty());
  }

  void projects_are_listed(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"projects", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    // In this process the sign-in lasts one run, so each run signs in again.
    Result listed = bo->run(args, bo->home(), {{"NORVANE_PASSWORD", "bo-password-1"}});
    ASSERT_EQ(listed.code, 0) << listed.out;
    EXPECT_NE(listed.out.find("\"Moon\""), std::string::npos) << listed.out;
  }

  std::unique_ptr<TestServer> server;
  std::filesystem::path root;
  std::unique_ptr<User> ann, bo;
};

TEST_F(Journey, ThroughTheBackgroundService) {
  set_up_studio({});
  projects_are_listed({});
  // The commands went through the service, which now runs for both users.
  Result status = ann->run({"daemon", "status", "--json"}, ann->home());
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(line_of(status)["data"]["running"], true) << status.out;
  EXPECT_EQ(line_of(status)["data"]["workspaces"].size(), 1u) << status.out;

  // While a service runs, --no-daemon is refused.
  Result refused = ann->run({"whoami", "--no-daemon"}, ann->home());
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("The background service is running, so --no-daemon can't be used"), std::string::npos)
      << refused.err;

  // ensure: the workspace's token file, the same both times; outside every workspace code 5.
  const auto workspace = root / "ann" / "Moon";
  Result first = ann->run({"daemon", "ensure", "--json"}, workspace);
  Result second = ann->run({"daemon", "ensure", "--json"}, workspace);
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(line_of(second)["data"]["spawned"], false);
  EXPECT_EQ(line_of(first)["data"]["tokenPath"], line_of(second)["data"]["tokenPath"]);
  EXPECT_EQ(line_of(first)["data"]["protocol"], 1);
  EXPECT_TRUE(ann->run({"daemon", "ensure"}, workspace).out.empty());
  EXPECT_EQ(ann->run({"daemon", "ensure"}, ann->home()).code, 5);

  Result stopped = ann->run({"daemon", "stop", "--json"}, ann->home());
  EXPECT_EQ(line_of(stopped)["data"], json({{"stopped", true}})) << stopped.out;
  Result again = ann->run({"daemon", "stop", "--json"}, ann->home());
  EXPECT_EQ(line_of(again)["data"], json({{"stopped", false}}));
  Result down = ann->run({"daemon", "status", "--json"}, ann->home());
  EXPECT_EQ(line_of(down)["data"]["running"], false);
}

TEST_F(Journey, InThisProcessWithNoDaemon) {
  set_up_studio({"--no-daemon"});
  projects_are_listed({"--no-daemon"});
  // Nothing started a service.
  Result status = bo->run({"daemon", "status", "--json"}, bo->home());
  EXPECT_EQ(line_of(status)["data"]["running"], false) << status.out;
}

TEST(Entry, AnswersAndExitCodesBeforeAnyService) {
  const auto home = testserver::harness::make_temp_dir("norvane-e2e-");
  {
    User user(home);
    Result bare = user.run({}, home);
    EXPECT_EQ(bare.code, 0);
    EXPECT_TRUE(bare.out.empty());
    EXPECT_NE(bare.err.find("Usage:"), std::string::npos);

    Result help = user.run({"--help", "--json"}, home);
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);

    Result typo = user.run({"sumbit", "--json"}, home);
    EXPECT_EQ(typo.code, 2);
    EXPECT_TRUE(typo.err.empty());
    const json answer = line_of(typo);
    EXPECT_EQ(answer["code"], 2);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["data"].is_null());
    EXPECT_EQ(typo.out.back(), '\n');
    EXPECT_EQ(typo.out.find('\n'), typo.out.size() - 1);

    Result as_text = user.run({"sumbit"}, home);
    EXPECT_EQ(as_text.code, 2);
    EXPECT_TRUE(as_text.out.empty());
    EXPECT_EQ(as_text.err, answer["error"].get<std::string>() + "\n");

    // An equals sign after --json is not the JSON choice.
    Result not_json = user.run({"sumbit", "--json=yes"}, home);
    EXPECT_EQ(not_json.code, 2);
    EXPECT_TRUE(not_json.out.empty());
  }
  std::filesystem::remove_all(home);
}

TEST(Terminal, UntrustedServerThenPasswordPromptWithoutEcho) {
  testserver::harness::Options options;
  options.tls = true;
  auto started = TestServer::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  ASSERT_TRUE(server.setup_admin("@ann", "ann-password-1"));
  const auto home = testserver::harness::make_temp_dir("norvane-e2e-");
  {
    User user(home);
    TerminalResult run =
        user.run_at_terminal({"login", "--server", server.https_origin(), "--user", "@ann", "--no-daemon"}, home,
                             {{"Trust it? [y/N] ", "YES"}, {"Password: ", "ann-password-1"}});
    EXPECT_EQ(run.code, 0) << run.screen;
    EXPECT_EQ(run.prompts.size(), 2u) << run.screen;
    EXPECT_NE(run.screen.find("doesn't trust 127.0.0.1"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("Fingerprint: " + server.fingerprint()), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("ann-password-1"), std::string::npos) << "the password was echoed";
    EXPECT_NE(run.screen.find("Signed in"), std::string::npos) << run.screen;

    // Without a terminal nothing is asked: the answer that asks is printed with its own code.
    Result quiet = user.run({"login", "--server", server.https_origin(), "--user", "@ann", "--no-daemon"}, home);
    EXPECT_NE(quiet.code, 0);
    EXPECT_FALSE(quiet.err.empty());
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace norvane::e2e
