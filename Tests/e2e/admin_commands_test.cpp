// The administration commands run by an administrator, through the background service and in this
// process: what reaches the server and what the person is told.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

using nlohmann::json;
using testserver::harness::TestServer;

// A server claimed by @ann, its first admin, with the ordinary account @bo; the parameter chooses the road
// (true: --no-daemon).
class AdminCommands : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto started = TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    root = testserver::harness::make_temp_dir("norvane-e2e-admin-");
    ann = std::make_unique<User>(root / "ann");
    Result setup = as_ann({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"});
    ASSERT_EQ(setup.code, 0) << setup.err;
    ASSERT_TRUE(server->seed_account("@bo", "bo-password-1"));
  }
  void TearDown() override {
    ann.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  Result as_ann(std::vector<std::string> args, Vars vars = {}) const {
    if (GetParam()) args.push_back("--no-daemon");
    vars.emplace("NORVANE_PASSWORD", "ann-password-1");
    return ann->run(args, ann->home(), vars);
  }

  // How many requests of METHOD to a target starting with PREFIX the server has seen.
  int requests_to(const std::string& method, const std::string& prefix) const {
    auto log = server->requests();
    EXPECT_TRUE(log) << log.error();
    int count = 0;
    if (log) {
      for (const json& request : *log)
        count += request["method"] == method && request["target"].get<std::string>().starts_with(prefix);
    }
    return count;
  }

  std::unique_ptr<TestServer> server;
  std::filesystem::path root;
  std::unique_ptr<User> ann;
};

// An empty password typed as the word is a password like any other: it is sent, and the server's rules
// decide; only an empty NORVANE_NEW_PASSWORD counts as none given.
TEST_P(AdminCommands, EmptyPasswordWordIsSentForTheServerToDecide) {
  struct Case {
    std::vector<std::string> args;
    Vars vars;
    std::string method, target;
    int code;
    std::string error;
    int sent;
  };
  const std::string too_short = "The password must have at least 8 characters.";
  const Case cases[] = {
      {{"adduser", "@cy", ""}, {}, "POST", "/api/admin/users", 1, too_short, 1},
      {{"password", "@bo", ""}, {}, "PUT", "/api/admin/users/", 1, too_short, 1},
      {{"adduser", "@cy"},
       {{"NORVANE_NEW_PASSWORD", ""}},
       "POST",
       "/api/admin/users",
       2,
       "A password for the account is needed; run this in a terminal to be asked for it, or set "
       "NORVANE_NEW_PASSWORD.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " with an empty word" : " with an empty variable"));
    const int before = requests_to(c.method, c.target);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Result r = as_ann(args, c.vars);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const json answer = json::parse(r.out, nullptr, false);
    EXPECT_EQ(answer["error"], c.error) << r.out;
    EXPECT_EQ(requests_to(c.method, c.target) - before, c.sent);
  }
  // Nothing was created or changed: @bo still signs in with his password.
  EXPECT_TRUE(server->login("@bo", "bo-password-1", "device-bo"));
}

// At a terminal, delproject asks for the name to be typed again and runs once more with it; the typed name
// must reach the command as the confirmation also on a line that ends its options with "--", and when the
// name itself begins with "-".
TEST_P(AdminCommands, DeletingAtATerminalTakesTheTypedName) {
  for (const std::string name : {"Moon", "-x"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server->seed_project(name));
    std::vector<std::string> args{"delproject", "--", name};
    if (GetParam()) args.insert(args.begin(), "--no-daemon");
    TerminalResult r = ann->run_at_terminal(args, ann->home(), {{"Type the project's name to delete it: ", name}},
                                            {{"NORVANE_PASSWORD", "ann-password-1"}});
    EXPECT_EQ(r.code, 0) << r.screen;
    EXPECT_NE(r.screen.find("Deleted the project " + name + "."), std::string::npos) << r.screen;
  }
  auto session = server->login("@ann", "ann-password-1", "device-check");
  ASSERT_TRUE(session) << session.error();
  const auto listed = server->api("GET", "/api/admin/projects", nullptr, (*session)["token"].get<std::string>());
  EXPECT_EQ(listed.json()["projects"], json::array()) << listed.body;
}

// A project is named by its name or its id; when one project's id is another's exact name (ids are made
// from names, so "Moon" may have the id "moon" beside a project called "moon"), the name typed is the
// project meant: the other is neither joined, linked nor deleted.
TEST_P(AdminCommands, AProjectsExactNameWinsOverAnotherProjectsId) {
  auto upper = server->seed_project("Moon");
  ASSERT_TRUE(upper) << upper.error();
  auto lower = server->seed_project("moon");
  ASSERT_TRUE(lower) << lower.error();
  const std::string upper_id = (*upper)["id"].get<std::string>();
  const std::string lower_id = (*lower)["id"].get<std::string>();
  ASSERT_EQ(upper_id, "moon") << "this case needs the first project's id to be the second's name";
  auto session = server->login("@ann", "ann-password-1", "device-check");
  ASSERT_TRUE(session) << session.error();
  const std::string token = (*session)["token"].get<std::string>();
  auto members_of = [&](const std::string& id) {
    return server->api("GET", "/api/admin/projects/" + id + "/members", nullptr, token).json()["members"];
  };

  Result assigned = as_ann({"assignmember", "@bo", "moon"});
  EXPECT_EQ(assigned.code, 0) << assigned.err;
  EXPECT_EQ(members_of(lower_id), json::array({"@bo"}));
  EXPECT_EQ(members_of(upper_id), json::array());

  // Linking by name takes the same project.
  ASSERT_EQ(as_ann({"assignmember", "@ann", "Moon"}).code, 0);
  ASSERT_EQ(as_ann({"assignmember", "@ann", "moon"}).code, 0);
  Result linked = as_ann({"link", "moon", (root / "ws").string()});
  EXPECT_EQ(linked.code, 0) << linked.err;
  const auto projects = json::parse(as_ann({"projects", "--json"}).out, nullptr, false);
  ASSERT_TRUE(projects.contains("data")) << projects;
  for (const json& project : projects["data"]["projects"])
    EXPECT_EQ(project.contains("folder"), project["name"] == "moon") << project;

  Result deleted = as_ann({"delproject", "moon", "-f"});
  EXPECT_EQ(deleted.code, 0) << deleted.out << deleted.err;
  const auto listed = server->api("GET", "/api/admin/projects", nullptr, token).json()["projects"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "Moon");
  // The id still names its project when no project carries it as a name.
  Result by_id = as_ann({"assignmember", "@bo", upper_id});
  EXPECT_EQ(by_id.code, 0) << by_id.err;
  EXPECT_EQ(members_of(upper_id), json::array({"@ann", "@bo"}));
}

// A project named with -p that isn't linked on this computer names no server: the command ends with that
// refusal before anything is sent, rather than going to the server of the current sign-in.
TEST_P(AdminCommands, AProjectNotLinkedHereNamesNoServer) {
  ASSERT_TRUE(server->seed_project("Moon"));
  struct Case {
    std::vector<std::string> args;
    std::string method, target;
  };
  const Case cases[] = {
      {{"whoami"}, "GET", "/api/"},
      {{"projects"}, "GET", "/api/projects"},
      {{"adduser", "@cy", "cy-password-1"}, "POST", "/api/admin/users"},
      {{"password", "@bo", "bo-password-2"}, "PUT", "/api/admin/users/"},
      {{"deluser", "@bo"}, "DELETE", "/api/admin/users/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const int before = requests_to(c.method, c.target);
    std::vector<std::string> args{"-p", "Moon"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    Result r = as_ann(args);
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    const json answer = json::parse(r.out, nullptr, false);
    EXPECT_EQ(answer["error"], "Moon isn't linked to a folder on this computer; run 'norvane link Moon FOLDER' first.")
        << r.out;
    EXPECT_EQ(answer["data"], nullptr) << r.out;
    EXPECT_EQ(requests_to(c.method, c.target), before);
  }
  // @bo is still there, with his own password.
  EXPECT_TRUE(server->login("@bo", "bo-password-1", "device-bo"));
  // Without -p, the current sign-in still counts.
  Result who = as_ann({"whoami", "--json"});
  EXPECT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out, nullptr, false)["data"]["host"], server->http_origin()) << who.out;
}

INSTANTIATE_TEST_SUITE_P(Both, AdminCommands, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoDaemon" : "Service"; });

}  // namespace
}  // namespace norvane::e2e
