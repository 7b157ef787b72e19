// The engine commands end to end: the real command-line program and the background service it starts,
// against the test server, with the editor plug-in payload this build assembles.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "daemon/frontend/frontend.h"
#include "engine/engine.h"
#include "engine/engine_testutil.h"
#include "platform/capture.h"
#include "platform/process.h"
#include "testserver_harness.h"

namespace norvane::desktop::engine {
namespace {

namespace fs = std::filesystem;

using testing::make_unity_project;
using testing::make_unreal_project;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testserver::harness::TestServer;

// The code of -1 survives only when the program couldn't be run and captured, so a check for 0
// fails in that case too.
struct Ran {
  int code = -1;
  std::string out, err;
};

// One person on this computer: a settings folder of their own and the password at hand.
class Person {
 public:
  // Creating the settings folder also creates the home folder above it, which has to exist because
  // the first commands run there.
  Person(fs::path home, std::string password) : home_(std::move(home)), password_(std::move(password)) {
    fs::create_directories(config());
  }
  // Stops the background service that belongs to this settings folder. The members are still alive
  // in the destructor's body, so run works here, but the home folder must not have been deleted
  // yet.
  ~Person() { run({"daemon", "stop"}, home_); }
  Ran run(const std::vector<std::string>& args, const fs::path& cwd) const {
    // Variables with the NORVANE_ prefix are dropped from the inherited environment before the two
    // below are set, so settings of the account running the tests can't reach the program. The
    // rest, such as PATH, is passed on.
    std::vector<std::string> env;
    for (const std::string& entry : platform::current_environment())
      if (!entry.starts_with("NORVANE_")) env.push_back(entry);
    env.push_back("NORVANE_CONFIG_DIR=" + config().string());
    env.push_back("NORVANE_PASSWORD=" + password_);
    // The program runs in the folder given: through a shell that changes into it first.
    std::vector<std::string> argv{"-c", "cd \"$0\" && exec \"$@\"", cwd.string(), NORVANE_BIN};
    // After -c and the script, the shell takes the next argument as $0 and the others as $@. For
    // run({"add"}, ws) that makes $0 the workspace and $@ the program followed by add, so paths
    // with spaces need no quoting of their own. Because of exec, the exit code is the program's; a
    // failed cd gives a non-zero code without starting it.
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = platform::run_captured("/bin/sh", argv, env, std::chrono::minutes(2));
    if (!ran) return {};
    return Ran{ran->exit_code, ran->out, ran->err};
  }
  fs::path config() const { return home_ / "config"; }
  const fs::path& home() const { return home_; }

 private:
  fs::path home_;
  std::string password_;
};

// The installer's requester over a front-end connection to the real service.
class ConnectionRequester : public ServiceRequester {
 public:
  explicit ConnectionRequester(daemon::frontend::Connection connection) : connection_(std::move(connection)) {}
  std::expected<json::Value, std::string> request(json::Value op) override {
    // Recorded before the call, because op is moved away in the next statement, so a request that
    // fails is listed as well. Each request must carry a text member named op; it is read without
    // a check.
    ops.push_back(*op.find("op")->if_string());
    return connection_.request(std::move(op));
  }
  // Operation names in the order sent. The fixture's own helpers use the same requester, so a test
  // that compares this list has to clear it first.
  std::vector<std::string> ops;

 private:
  daemon::frontend::Connection connection_;
};

// A missing member or one of another type yields a marker text, so a comparison fails with a
// readable message instead of following a null pointer.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->if_string() ? *m->if_string() : std::string("<not text>");
}

// Ann sets up the server and the project Moon, Bo joins as a second member, and each links a
// workspace of their own. Ann's workspace holds one Unreal and one Unity project, already
// submitted, and the requester talks to the service of Ann's settings folder. Bo exists to hold
// files that Ann's plans then run into.
class EngineJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    ann = std::make_unique<Person>(dir / "ann", "ann-password-1");
    bo = std::make_unique<Person>(dir / "bo", "bo-password-1");
    ann_ws = dir / "ann/Moon";
    bo_ws = dir / "bo/Moon";
    // The assertion returns from the lambda only, so after a failed command SetUp goes on to the
    // next one; the text passed in tells which step failed first.
    const auto ok = [](const Ran& r, const std::string& what) {
      ASSERT_EQ(r.code, 0) << what << ": " << r.out << r.err;
    };
    // No password appears among the arguments: run supplies it through the environment. The steps
    // after this depend on their order, since the project and a user must exist before the user is
    // assigned, and Ann is a member before she links her workspace.
    ok(ann->run({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, ann->home()), "setup");
    for (std::vector<std::string> args : {std::vector<std::string>{"addproject", "Moon"},
                                          {"assignmember", "@ann", "Moon"},
                                          {"adduser", "@bo", "bo-password-1"},
                                          {"assignmember", "@bo", "Moon"},
                                          {"link", "Moon", ann_ws.string()}})
      ok(ann->run(args, ann->home()), args[0]);
    // Bo's password comes from his Person and has to match the one Ann gave to adduser above.
    ok(bo->run({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home()), "bo login");
    ok(bo->run({"link", "Moon", bo_ws.string()}, bo->home()), "bo link");

    // The engine version decides the choice offered: 5.4 becomes unreal-5.4 in the tests below.
    // The Unity project's 2022.3.10f1 is reported as 2022.3, while its choice is simply unity.
    const std::string v54 = "5.4";
    make_unreal_project(ann_ws / "Game", "Game", &v54);
    make_unity_project(ann_ws / "Unity/Town", "2022.3.10f1");
    ok(ann->run({"add"}, ann_ws), "add");
    ok(ann->run({"submit", "-m", "Projects"}, ann_ws), "submit");

    // Uses Ann's settings folder, the same one her command-line runs use, so that files she adds
    // or submits there show up in the trees requested here.
    auto connection = daemon::frontend::connect_or_start(ann->config(), fs::path(NORVANE_BIN), "desktop");
    ASSERT_TRUE(connection) << connection.error();
    requester = std::make_unique<ConnectionRequester>(std::move(*connection));
    // The resources folder is the one that contains the payload folder, hence the parent. The
    // updated payloads in the tests follow the same layout, with a Plugins folder inside a
    // temporary one.
    app.resources_dir = fs::path(NORVANE_PAYLOAD_DIR).parent_path();
  }
  void TearDown() override {
    // The connection is closed first, then each Person's destructor stops their service. Both
    // happen while the server and the temporary folder still exist, since those are members
    // destroyed after TearDown.
    requester.reset();
    ann.reset();
    bo.reset();
  }

  // Submits, then waits until the service's tree shows the plug-in folder as the server now has it: the
  // service learns of the new revision on its own schedule.
  void submit(const std::string& message, std::size_t plugin_files_on_server = 0) {
    Ran r = ann->run({"submit", "-m", message}, ann_ws);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Up to 400 rounds with a pause of 25 ms each, so about ten seconds of waiting plus the time
    // the requests take.
    for (int attempt = 0; attempt < 400; ++attempt) {
      requester->request(json::Value::Object{{"op", "refresh"}, {"workspace", ann_ws.string()}});
      std::size_t tracked = 0;
      // A file that is merely marked for add has no revision and isn't counted. The expected
      // number is thus the plug-in files the server has after the submit: 2 after the first
      // install, 0 after a removal.
      for (const auto& [path, revision] : tracked_under_plugin()) tracked += revision != "null";
      if (tracked == plugin_files_on_server) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the service never showed " << plugin_files_on_server << " plug-in files on the server";
  }
  // Asks through the JSON command, so the conversion of the record is covered too. Pass a
  // project's own folder: for the whole workspace the two projects together give the state none.
  std::string state_of(const fs::path& folder) {
    auto status = engine_status(app, folder.string());
    EXPECT_TRUE(status) << status.error();
    return status ? text(*status, "state") : "";
  }
  // The tree's revision of every path under the plug-in folder, null or a number.
  std::map<std::string, std::string> tracked_under_plugin() {
    auto tree = requester->request(json::Value::Object{{"op", "tree"}, {"workspace", ann_ws.string()}});
    std::map<std::string, std::string> out;
    if (!tree) return out;
    for (const json::Value& f : *tree->find("data")->find("files")->if_array()) {
      const std::string path = text(f, "path");
      // Written as JSON text, so a missing revision is the word null and a number its digits. The
      // prefix leaves out the Unity package and the LocalPlugins folder, which are outside
      // Game/Plugins.
      if (path.starts_with("Game/Plugins/")) out[path] = json::to_json(*f.find("revision"));
    }
    return out;
  }

  // The tree's state name of every path under the plug-in folder.
  std::map<std::string, std::string> states_under_plugin() {
    auto tree = requester->request(json::Value::Object{{"op", "tree"}, {"workspace", ann_ws.string()}});
    std::map<std::string, std::string> out;
    if (!tree) return out;
    for (const json::Value& f : *tree->find("data")->find("files")->if_array()) {
      const std::string path = text(f, "path");
      if (path.starts_with("Game/Plugins/")) out[path] = text(f, "state");
    }
    return out;
  }

  // Declared first and so destroyed last: the server, the people and the connection below are gone
  // before the folder they work in is deleted.
  TempDir dir;
  std::unique_ptr<TestServer> server;
  std::unique_ptr<Person> ann, bo;
  fs::path ann_ws, bo_ws;
  std::unique_ptr<ConnectionRequester> requester;
  AppResources app;
};

// Follows one plug-in folder through its whole life, each stage starting from what the previous
// one submitted: absent, installed at release 3, updated to release 4, blocked by Bo, removed, and
// absent again.
TEST_F(EngineJourney, InstallUpdateBlockAndRemove) {
  if (HasFatalFailure()) return;
  const fs::path target = ann_ws / "Game/Plugins/NorvaneIntegration";
  const std::string descriptor = "Game/Plugins/NorvaneIntegration/NorvaneIntegration.uplugin";
  const std::string module = "Game/Plugins/NorvaneIntegration/Binaries/Linux/UnrealEditor-NorvaneIntegration.so";

  // Both projects are listed; with two of them the overall state offers nothing by itself.
  auto both = status_command(app, ann_ws.string());
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->state, "none");
  ASSERT_EQ(both->projects.size(), 2u);
  EXPECT_EQ(both->projects[0].choice, "unreal-5.4");
  EXPECT_EQ(both->projects[1].engine, "unity");
  EXPECT_EQ(both->projects[1].choice, "unity");
  EXPECT_EQ(both->projects[1].version, "2022.3");
  EXPECT_EQ(state_of(ann_ws / "Game"), "available");

  // Plan and install into a folder that does not exist yet.
  auto plan = plan_command(app, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(plan) << plan.error();
  // The package has two files, the descriptor and the module. Neither is on the server yet, so
  // there is nothing to check out, and both are written and added.
  EXPECT_EQ(plan->checkout, 0u);
  EXPECT_EQ(plan->write, 2u);
  EXPECT_EQ(plan->add, 2u);
  EXPECT_TRUE(plan->blockers.empty());
  auto installed = install_command(app, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->ok) << installed->message;
  EXPECT_EQ(installed->message,
            "Installed. The changes are waiting in your changelist; submit them to share them with your team.");
  EXPECT_EQ(read_file(ann_ws / module),
            read_file(fs::path(NORVANE_PAYLOAD_DIR) /
                      "Unreal/5.4/NorvaneIntegration/Binaries/Linux/UnrealEditor-NorvaneIntegration.so"));
  // What ships is the editor plug-in as built, and its descriptor names the plug-in's own release.
  EXPECT_EQ(read_file(ann_ws / module), read_file(NORVANE_PLUGIN_MODULE));
  EXPECT_NE(read_file(ann_ws / descriptor).find("\"Version\": 3,"), std::string::npos);
  // Waits for both files to have a revision; without that, the update below could still find them
  // as new files and plan no check-outs.
  submit("Norvane plug-in", 2);
  auto tracked = tracked_under_plugin();
  EXPECT_EQ(tracked.size(), 2u);
  EXPECT_NE(tracked[descriptor], "null");
  EXPECT_EQ(state_of(ann_ws / "Game"), "installed");

  // A newer payload: the project's plug-in is outdated, and the update checks out every file.
  TempDir newer;
  fs::copy(NORVANE_PAYLOAD_DIR, newer / "Plugins", fs::copy_options::recursive);
  std::string manifest = read_file(newer / "Plugins/manifest.json");
  // 18 is the length of the text searched for, so only the release digit changes; the 12 for the
  // descriptor below works the same way. If the payload stopped using this exact spelling, find
  // would return npos and replace would throw.
  manifest.replace(manifest.find("\"pluginRelease\": 3"), 18, "\"pluginRelease\": 4");
  write_file(newer / "Plugins/manifest.json", manifest);
  const fs::path new_descriptor = newer / "Plugins/Unreal/5.4/NorvaneIntegration/NorvaneIntegration.uplugin";
  std::string uplugin = read_file(new_descriptor);
  // The descriptor has to move along with the manifest: the release found in the project is
  // compared with the one the payload carries, and after the update they must agree for the state
  // to be installed.
  uplugin.replace(uplugin.find("\"Version\": 3"), 12, "\"Version\": 4");
  write_file(new_descriptor, uplugin);
  // The program folder is left empty because the status, plan and install commands read only the
  // resources folder.
  AppResources updated{newer.path(), {}};
  auto outdated = status_command(updated, (ann_ws / "Game").string());
  ASSERT_TRUE(outdated);
  EXPECT_EQ(outdated->state, "outdated");
  EXPECT_EQ(outdated->reason, "This project has plugin release 3, and this app carries release 4.");
  auto update_plan = plan_command(updated, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(update_plan) << update_plan.error();
  // Both files now have a revision on the server, so the counts are the reverse of the first
  // install: 2 to check out and 0 to add. The module is included although only the descriptor's
  // content differs.
  EXPECT_EQ(update_plan->checkout, 2u);
  EXPECT_EQ(update_plan->add, 0u);
  auto update = install_command(updated, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(update && update->ok) << (update ? update->message : update.error());
  EXPECT_EQ(read_file(ann_ws / descriptor), uplugin);
  submit("Newer plug-in", 2);
  EXPECT_EQ(status_command(updated, (ann_ws / "Game").string())->state, "installed");

  // Someone else holding a plug-in file blocks the plan, naming them.
  ASSERT_EQ(bo->run({"pull"}, bo_ws).code, 0);
  // Bo needs the pull before this, since his workspace was linked before the plug-in was
  // submitted.
  Ran held = bo->run({"checkout", descriptor}, bo_ws);
  ASSERT_EQ(held.code, 0) << held.out << held.err;
  ASSERT_EQ(ann->run({"status"}, ann_ws).code, 0);
  auto blocked = plan_command(updated, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->blockers, (std::vector<std::string>{descriptor + " is checked out by @bo."}));
  // A blocked plan is still a successful answer, but its counts are all zero: one held file stops
  // the whole plan, not just that file.
  EXPECT_EQ(blocked->checkout + blocked->write + blocked->add, 0u);
  auto refused = remove_command(*requester, ann_ws.string(), target.string());
  // The refusal arrives as a record with ok false, so the expected itself holds a value. The
  // message is the plan's blocker, and the descriptor must still be on the disk afterwards.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->message, descriptor + " is checked out by @bo.");
  EXPECT_TRUE(fs::exists(ann_ws / descriptor));
  // Bo lets go of the file again; otherwise the removal below would be refused as well.
  ASSERT_EQ(bo->run({"revert", descriptor}, bo_ws).code, 0);
  ASSERT_EQ(ann->run({"status"}, ann_ws).code, 0);

  // Removal, with no payload at all: every file is marked for delete and goes from the disk.
  AppResources no_payload{std::nullopt, {}};
  // Goes through the JSON command, unlike the removals in the other tests, so the ok and message
  // members are checked by name.
  auto removed = engine_remove(no_payload, *requester, ann_ws.string(), target.string());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed->find("ok")->if_bool(), true) << text(*removed, "message");
  EXPECT_EQ(text(*removed, "message"),
            "Removed. The changes are waiting in your changelist; submit them to share them with your team.");
  EXPECT_FALSE(fs::exists(target));
  // The default count of 0 makes this wait until no path under the plug-in folder has a revision
  // any more.
  submit("No plug-in");
  EXPECT_TRUE(tracked_under_plugin().empty());
  EXPECT_EQ(state_of(ann_ws / "Game"), "available");
  // The folder is gone, so the command stops at its own check of the target and reports an error
  // instead of a refused answer.
  EXPECT_EQ(engine_remove(no_payload, *requester, ann_ws.string(), target.string()).error(),
            target.string() + " doesn't hold a Norvane plugin.");
}

// Covers the two other endings of the success message: a target on the ignore list, and a removal
// of files that were added but not yet submitted.
TEST_F(EngineJourney, IgnoredFolderAndUnityPackageNeverSubmitted) {
  if (HasFatalFailure()) return;
  // The rule names the folder alone, and the target below lies one level down, in
  // Game/LocalPlugins.
  write_file(ann_ws / "ignore.txt", "LocalPlugins\n");
  ASSERT_EQ(ann->run({"add", "ignore.txt"}, ann_ws).code, 0);
  submit("Ignore local plug-ins");

  // A folder the ignore rules cover: the files are written, no command line is sent, nothing to submit.
  const fs::path local = ann_ws / "Game/LocalPlugins/NorvaneIntegration";
  // The submit above sent refresh and tree requests through this same requester, and they would
  // spoil the exact comparison below.
  requester->ops.clear();
  auto ignored = install_command(app, *requester, ann_ws.string(), "unreal-5.4", local.string());
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_TRUE(ignored->ok) << ignored->message;
  EXPECT_EQ(ignored->message, "Installed. The folder is on the ignore list, so there is nothing to submit.");
  EXPECT_EQ(requester->ops, (std::vector<std::string>{"refresh", "tree", "command", "refresh"}));
  EXPECT_TRUE(fs::is_regular_file(local / "NorvaneIntegration.uplugin"));

  // The Unity package, installed and removed again before it was ever submitted.
  const fs::path town = ann_ws / "Unity/Town", package = town / "Packages/com.velstrom.norvane";
  EXPECT_EQ(state_of(town), "available");
  auto installed = install_command(app, *requester, ann_ws.string(), "unity", package.string());
  ASSERT_TRUE(installed && installed->ok) << (installed ? installed->message : installed.error());
  EXPECT_EQ(state_of(town), "installed");
  // Follows the install with no submit between them, so the files have no revision on the server.
  // The plan then has nothing to check out, delete or add, which selects the last of the three
  // messages.
  auto removed = remove_command(*requester, ann_ws.string(), package.string());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->ok) << removed->message;
  EXPECT_EQ(removed->message, "Removed. None of it had been submitted, so there is nothing to submit.");
  EXPECT_FALSE(fs::exists(package));
  // A removal takes the package's own folder and must leave the Packages folder around it in
  // place.
  EXPECT_TRUE(fs::exists(town / "Packages"));
  EXPECT_EQ(state_of(town), "available");
  // Asks the command-line program as an independent witness: an add left over from the install
  // would still name the package in its output.
  Ran status = ann->run({"status", "--json"}, ann_ws);
  EXPECT_EQ(status.out.find("com.velstrom.norvane"), std::string::npos) << status.out;
}

// Updates a plug-in folder the user has touched: a module edited without a check-out, an ignored
// file, an untracked read-only file, and a package that brings a file the old release lacked.
TEST_F(EngineJourney, UpdateOverTheUsersOwnChanges) {
  if (HasFatalFailure()) return;
  const fs::path target = ann_ws / "Game/Plugins/NorvaneIntegration";
  const std::string prefix = "Game/Plugins/NorvaneIntegration/";
  const std::string descriptor = prefix + "NorvaneIntegration.uplugin";
  const std::string module = prefix + "Binaries/Linux/UnrealEditor-NorvaneIntegration.so";
  // Makes debug.log an ignored file while Notes.txt stays an ordinary untracked one, so the update
  // meets both kinds.
  write_file(ann_ws / "ignore.txt", "*.log\n");
  ASSERT_EQ(ann->run({"add", "ignore.txt"}, ann_ws).code, 0);
  auto installed = install_command(app, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(installed && installed->ok) << (installed ? installed->message : installed.error());
  // The ignore file goes up in the same submit but lies outside Game/Plugins, so the count to wait
  // for is still 2.
  submit("Norvane plug-in", 2);

  // The user edits the module without a check-out, and leaves a log and a read-only note of their own.
  fs::permissions(ann_ws / module, fs::perms::owner_write, fs::perm_options::add);
  write_file(ann_ws / module, "edited by hand");
  write_file(target / "debug.log", "log");
  write_file(target / "Notes.txt", "mine");
  // With no write permission left for anyone, the note shows that the update also clears away a
  // read-only file.
  fs::permissions(target / "Notes.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  TempDir newer;
  fs::copy(NORVANE_PAYLOAD_DIR, newer / "Plugins", fs::copy_options::recursive);
  std::string manifest = read_file(newer / "Plugins/manifest.json");
  manifest.replace(manifest.find("\"pluginRelease\": 3"), 18, "\"pluginRelease\": 4");
  write_file(newer / "Plugins/manifest.json", manifest);
  const fs::path package = newer / "Plugins/Unreal/5.4/NorvaneIntegration";
  std::string uplugin = read_file(package / "NorvaneIntegration.uplugin");
  uplugin.replace(uplugin.find("\"Version\": 3"), 12, "\"Version\": 4");
  write_file(package / "NorvaneIntegration.uplugin", uplugin);
  // A file release 3 didn't have, so the update has something to add besides the files it checks
  // out.
  write_file(package / "Resources/Icon128.png", "icon");
  AppResources updated{newer.path(), {}};

  auto plan = plan_command(updated, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(plan) << plan.error();
  // The streamed front() is evaluated only when the check fails, so it isn't called on an empty
  // list.
  EXPECT_TRUE(plan->blockers.empty()) << plan->blockers.front();
  // Descriptor and module are checked out (2), the icon is added (1), and all three are written
  // (3). The log and the note aren't part of the package, so they make up the 2 local files to
  // remove.
  EXPECT_EQ(plan->checkout, 2u);
  EXPECT_EQ(plan->add, 1u);
  EXPECT_EQ(plan->write, 3u);
  EXPECT_EQ(plan->remove_local, 2u);
  auto update = install_command(updated, *requester, ann_ws.string(), "unreal-5.4", target.string());
  ASSERT_TRUE(update) << update.error();
  EXPECT_TRUE(update->ok) << update->message;
  EXPECT_EQ(read_file(ann_ws / descriptor), uplugin);
  // The package's module replaces the hand edit; the user's text isn't kept in the file.
  EXPECT_EQ(read_file(ann_ws / module), read_file(NORVANE_PLUGIN_MODULE));
  EXPECT_FALSE(fs::exists(target / "debug.log"));
  EXPECT_FALSE(fs::exists(target / "Notes.txt"));
  // Compares the whole map, so a further entry would fail it too. The log and the note must
  // therefore leave no trace in the tree, and the icon is marked for add, not checked out.
  EXPECT_EQ(states_under_plugin(),
            (std::map<std::string, std::string>{{descriptor, "checkedOutByMe"},
                                                {module, "checkedOutByMe"},
                                                {prefix + "Resources/Icon128.png", "markedForAdd"}}));
  EXPECT_EQ(status_command(updated, (ann_ws / "Game").string())->state, "installed");
  // Three files this time, because the icon now has a revision next to the descriptor and the
  // module.
  submit("Newer plug-in", 3);

  // The removal has to take the icon as well, although the first install didn't bring it.
  auto removed = remove_command(*requester, ann_ws.string(), target.string());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->ok) << removed->message;
  EXPECT_FALSE(fs::exists(target));
  submit("No plug-in");
  EXPECT_TRUE(tracked_under_plugin().empty());
}

}  // namespace
}  // namespace norvane::desktop::engine
