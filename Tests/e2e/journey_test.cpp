// The real program as people and scripts use it: answers and exit codes, the journey through the background
// service and with --no-daemon, and the prompts at a terminal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "daemon/frontend/frontend.h"
#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

using nlohmann::json;
using testserver::harness::TestServer;

json line_of(const Result& run) {
  return json::parse(run.out, nullptr, false);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A label and its value as the answers' two-column tables write them: the value after the widest label and
// two spaces.
std::string row(const std::string& label, std::size_t width, const std::string& value) {
  return label + std::string(width - label.size() + 2, ' ') + value;
}

// A test server speaking HTTPS with a certificate nobody vouches for, beside plain HTTP, and a folder for
// the test's users, removed afterwards.
class StartedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::harness::Options options;
    options.tls = true;
    auto started = TestServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    ASSERT_FALSE(server->https_origin().empty());
    root = testserver::harness::make_temp_dir("norvane-e2e-");
  }
  void TearDown() override {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  std::unique_ptr<TestServer> server;
  std::filesystem::path root;
};

class Journey : public StartedServer {
 protected:
  void TearDown() override {
    ann.reset();
    bo.reset();
    StartedServer::TearDown();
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

  // One command as WHO, with the journey's extra arguments and WHO's password at hand (without the service
  // each run signs in again).
  Result as(const User& who, const fs::path& cwd, std::vector<std::string> args,
            const std::vector<std::string>& extra) const {
    args.insert(args.end(), extra.begin(), extra.end());
    // @ann's second computer has a settings folder of its own and her password.
    const std::string password = who.home().filename().string().starts_with("ann") ? "ann-password-1" : "bo-password-1";
    return who.run(args, cwd, {{"NORVANE_PASSWORD", password}});
  }

  std::string device_of(const User& who, const std::vector<std::string>& extra) const {
    Result me = as(who, who.home(), {"whoami", "--json"}, extra);
    return line_of(me)["data"]["device"]["name"].get<std::string>();
  }

  // @bo signs in over HTTPS to a server this computer doesn't know yet: told so with the fingerprint, trusts
  // it, signs in, and links a workspace of his own.
  void bo_trusts_the_server_and_links(const std::vector<std::string>& extra) {
    const std::string https = server->https_origin(), host = https.substr(std::string("https://").size());
    const std::string print = server->fingerprint();
    const std::vector<std::string> login{"login", "--server", https, "--user", "@bo"};
    Result untrusted = as(*bo, bo->home(), login, extra);
    EXPECT_EQ(untrusted.code, 4);
    EXPECT_TRUE(untrusted.out.empty()) << untrusted.out;
    EXPECT_EQ(untrusted.err, "This computer doesn't trust " + host + " yet. Its certificate's fingerprint is " + print +
                                 "; if that's the one the server printed when it started, run 'norvane " + "trust " +
                                 host + " --fingerprint " + print + "'.\n");
    Result untrusted_json = as(*bo, bo->home(), {"login", "--server", https, "--user", "@bo", "--json"}, extra);
    EXPECT_EQ(line_of(untrusted_json)["code"], 4);
    EXPECT_EQ(line_of(untrusted_json)["data"]["fingerprint"], print) << untrusted_json.out;

    Result trusted = as(*bo, bo->home(), {"trust", host, "--fingerprint", print}, extra);
    ASSERT_EQ(trusted.code, 0) << trusted.err;
    EXPECT_EQ(trusted.out, "Now trusting " + https + " by its fingerprint, " + print + ".\n");
    Result signed_in = as(*bo, bo->home(), login, extra);
    ASSERT_EQ(signed_in.code, 0) << signed_in.err;
    EXPECT_EQ(signed_in.out, "Signed in to " + https + " as @bo.\n");

    const fs::path workspace = root / "bo" / "Moon";
    Result linked = as(*bo, bo->home(), {"link", "Moon", workspace.string()}, extra);
    ASSERT_EQ(linked.code, 0) << linked.err;
    EXPECT_EQ(linked.out, "Linked Moon to " + workspace.string() + "; run 'norvane pull' there to get its files.\n");
  }

  // The journey of two people sharing a project: one adds and submits files, the other pulls them; each
  // checks out files the other then can't have; the status shows every kind of change; history, contents,
  // locks, revert and rollback.
  void walk_the_journey(const std::vector<std::string>& extra) {
    set_up_studio(extra);
    bo_trusts_the_server_and_links(extra);
    if (HasFatalFailure()) return;
    const fs::path ann_ws = root / "ann" / "Moon", bo_ws = root / "bo" / "Moon";
    const auto ann_does = [&](std::vector<std::string> args) { return as(*ann, ann_ws, std::move(args), extra); };
    const auto bo_does = [&](std::vector<std::string> args) { return as(*bo, bo_ws, std::move(args), extra); };
    const std::vector<std::string> props{"Art/Barrel.txt", "Art/Crate.txt", "Art/Lamp.txt", "Art/Rug.txt",
                                         "Art/Stool.txt"};
    for (const auto& path : props) write_file(ann_ws / path, "a " + fs::path(path).stem().string() + "\n");

    Result added = ann_does({"add"});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out,
              "Marked 5 files to add on your next submit:\n  Art/Barrel.txt\n  Art/Crate.txt\n"
              "  Art/Lamp.txt\n  Art/Rug.txt\n  Art/Stool.txt\n");
    Result submitted = ann_does({"submit", "-m", "First props"});
    ASSERT_EQ(submitted.code, 0) << submitted.err;
    EXPECT_EQ(submitted.out,
              "Submitted 5 files as revision 1:\n  Art/Barrel.txt\n  Art/Crate.txt\n"
              "  Art/Lamp.txt\n  Art/Rug.txt\n  Art/Stool.txt\n");
    Result clean = ann_does({"status"});
    EXPECT_EQ(clean.out, "Nothing to report: everything is up to date.\n") << clean.err;

    Result pulled = bo_does({"pull"});
    ASSERT_EQ(pulled.code, 0) << pulled.err;
    EXPECT_EQ(pulled.out,
              "Pulled 5 files:\n  Art/Barrel.txt\n  Art/Crate.txt\n  Art/Lamp.txt\n  Art/Rug.txt\n"
              "  Art/Stool.txt\n");
    EXPECT_EQ(contents(bo_ws / "Art/Barrel.txt"), "a Barrel\n");
    EXPECT_EQ(bo_does({"pull"}).out, "Nothing to pull: everything is up to date.\n");

    // Check-out contention: what @ann holds, @bo is refused, naming her and her device.
    const std::string ann_device = device_of(*ann, extra), bo_device = device_of(*bo, extra);
    Result ann_out = ann_does({"checkout", "Art/Barrel.txt", "Art/Crate.txt"});
    ASSERT_EQ(ann_out.code, 0) << ann_out.err;
    EXPECT_EQ(ann_out.out, "Checked out 2 files:\n  Art/Barrel.txt\n  Art/Crate.txt\n");
    const std::string held = "Couldn't check out Art/Crate.txt, as it's checked out by @ann on " + ann_device + ".";
    Result refused = bo_does({"checkout", "Art/Crate.txt", "--json"});
    EXPECT_EQ(line_of(refused)["code"], 1) << refused.out;
    EXPECT_EQ(line_of(refused)["error"], held);
    Result refused_text = bo_does({"checkout", "Art/Crate.txt"});
    EXPECT_EQ(refused_text.code, 1);
    EXPECT_TRUE(refused_text.out.empty()) << refused_text.out;
    EXPECT_EQ(refused_text.err, held + "\n");
    // Refused every file asked for: the refusal names each on a line of its own.
    Result refused_all = bo_does({"checkout", "Art/Barrel.txt", "Art/Crate.txt"});
    EXPECT_EQ(refused_all.code, 1);
    EXPECT_TRUE(refused_all.out.empty()) << refused_all.out;
    EXPECT_EQ(refused_all.err, "Couldn't check out any of these:\n  Art/Barrel.txt: checked out by @ann on " +
                                   ann_device + "\n  Art/Crate.txt: checked out by @ann on " + ann_device + "\n");

    write_file(ann_ws / "Art/Barrel.txt", "a brighter barrel\n");
    Result second = ann_does({"submit", "Art/Barrel.txt", "-m", "Brighter barrel\n\nThe old one was too dark."});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "Submitted Art/Barrel.txt as revision 2.\n");

    // Every kind of change at once in @bo's workspace.
    // Asking for a held file together with a free one checks out the free one and names the other.
    Result partly = bo_does({"checkout", "Art/Lamp.txt", "Art/Crate.txt"});
    EXPECT_EQ(partly.code, 0) << partly.err;
    EXPECT_EQ(partly.out, "Checked out Art/Lamp.txt.\n" + held + "\n") << partly.err;
    Result partly_json = bo_does({"checkout", "Art/Lamp.txt", "Art/Crate.txt", "--json"});
    ASSERT_TRUE(line_of(partly_json)["data"].is_object()) << partly_json.out;
    const json conflicts = line_of(partly_json)["data"]["conflicts"];
    ASSERT_EQ(conflicts.size(), 1u) << partly_json.out;
    EXPECT_EQ(conflicts[0], json({{"path", "Art/Crate.txt"}, {"username", "@ann"}, {"deviceName", ann_device}}));
    write_file(bo_ws / "Art/Lamp.txt", "a lamp, lit\n");
    write_file(bo_ws / "Art/Rug.txt", "a rug, rolled\n");
    Result deleted = bo_does({"delete", "Art/Stool.txt"});
    EXPECT_EQ(deleted.out, "Deleted Art/Stool.txt; it's deleted on the server when you submit.\n") << deleted.err;
    EXPECT_FALSE(fs::exists(bo_ws / "Art/Stool.txt"));
    write_file(bo_ws / "Notes.txt", "notes\n");
    write_file(bo_ws / "Added.txt", "added\n");
    EXPECT_EQ(bo_does({"add", "Added.txt"}).out, "Marked Added.txt to add on your next submit.\n");

    Result status_json = bo_does({"status", "--json"});
    ASSERT_EQ(status_json.code, 0) << status_json.out;
    // With --json the answer is the bare list of entries.
    const json files = line_of(status_json)["data"];
    ASSERT_TRUE(files.is_array()) << status_json.out;
    std::map<std::string, json> by_path;
    for (const json& file : files) {
      EXPECT_FALSE(file.contains("typed")) << file;
      by_path[file["path"].get<std::string>()] = file;
    }
    const std::map<std::string, std::pair<std::string, std::string>> expected{
        {"Added.txt", {"markedForAdd", "to add"}},
        {"Art/Barrel.txt", {"outdated", "out of date: revision 2 is newer on the server"}},
        {"Art/Crate.txt", {"lockedByOther", "checked out by @ann"}},
        {"Art/Lamp.txt", {"checkedOutByMe", "checked out, edited"}},
        {"Art/Rug.txt", {"modified", "edited, not checked out"}},
        {"Art/Stool.txt", {"markedForDelete", "to delete"}},
        {"Notes.txt", {"notAdded", "new, not added"}},
    };
    ASSERT_EQ(by_path.size(), expected.size()) << status_json.out;
    for (const auto& [path, state] : expected) {
      ASSERT_TRUE(by_path.contains(path)) << path << " missing from " << status_json.out;
      EXPECT_EQ(by_path[path]["status"], state.first) << path;
    }
    EXPECT_EQ(by_path["Art/Barrel.txt"]["detail"]["headRevision"], 2);
    EXPECT_EQ(by_path["Art/Barrel.txt"]["detail"]["withChanges"], false);
    EXPECT_EQ(by_path["Art/Crate.txt"]["detail"]["holder"], "@ann");
    EXPECT_EQ(by_path["Art/Lamp.txt"]["detail"]["modified"], true);

    // The text lists the same files in the same order, with the advice for each kind after an empty line.
    std::vector<std::string> table;
    for (const json& file : files) {
      const std::string path = file["path"];
      table.push_back(row(path, std::string("Art/Barrel.txt").size(), expected.at(path).second));
    }
    table.insert(table.end(), {"", "Run 'norvane add' to add the new files.",
                               "Run 'norvane checkout' to check out the files you've edited.",
                               "Run 'norvane pull' to get the newer versions."});
    Result status = bo_does({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(lines(status.out), table) << status.out;
    // From a folder inside the workspace the paths read as typed from there.
    Result from_art = as(*bo, bo_ws / "Art", {"status"}, extra);
    EXPECT_EQ(lines(from_art.out)[0], row("../Added.txt", std::string("../Notes.txt").size(), "to add"))
        << from_art.out;
    EXPECT_EQ(lines(from_art.out)[1],
              row("Barrel.txt", std::string("../Notes.txt").size(), "out of date: revision 2 is newer on the server"));

    Result locks = bo_does({"locks"});
    EXPECT_EQ(lines(locks.out), (std::vector<std::string>{row("Art/Crate.txt", 13, "@ann on " + ann_device),
                                                          row("Art/Lamp.txt", 13, "@bo on " + bo_device)}))
        << locks.out << locks.err;
    EXPECT_EQ(line_of(bo_does({"locks", "--json"}))["data"].size(), 2u);
    EXPECT_EQ(bo_does({"locks", "Art/Rug.txt"}).out, "Nobody has those files checked out.\n");
    // Paths listed in a --paths-from file are named paths as much as those typed on the command line.
    const fs::path rug_list = root / "rug.list";
    write_file(rug_list, "Art/Rug.txt\n");
    EXPECT_EQ(bo_does({"locks", "--paths-from", rug_list.string()}).out, "Nobody has those files checked out.\n");

    // History: the project's revisions newest first, and a file's.
    const std::string when = R"(\d{4}-\d\d-\d\d \d\d:\d\d)";
    Result log = ann_does({"log"});
    ASSERT_EQ(log.code, 0) << log.err;
    const auto log_lines = lines(log.out);
    ASSERT_EQ(log_lines.size(), 2u) << log.out;
    EXPECT_TRUE(std::regex_match(log_lines[0], std::regex("2  " + when + "  @ann  1 change   Brighter barrel")))
        << log.out;
    EXPECT_TRUE(std::regex_match(log_lines[1], std::regex("1  " + when + "  @ann  5 changes  First props"))) << log.out;
    EXPECT_EQ(line_of(ann_does({"log", "--json"}))["data"]["revisions"].size(), 2u);

    // Contents at a revision, byte for byte, and as JSON.
    Result printed = bo_does({"print", "Art/Barrel.txt", "-r", "1"});
    EXPECT_EQ(printed.out, "a Barrel\n") << printed.err;
    EXPECT_EQ(line_of(bo_does({"print", "Art/Barrel.txt", "--json"}))["data"]["text"], "a brighter barrel\n");

    // Revert keeps edits unless forced; forced, it throws them away and releases the check-out.
    Result refused_revert = bo_does({"revert", "Art/Lamp.txt"});
    EXPECT_EQ(refused_revert.code, 1);
    EXPECT_EQ(refused_revert.err,
              "Reverting would throw away your changes to Art/Lamp.txt; pass -f to throw them away.\n");
    Result kept = bo_does({"revert", "Added.txt", "Art/Lamp.txt"});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.out,
              "Reverted Added.txt: no longer marked to add; the file is kept.\n"
              "Kept your changes to Art/Lamp.txt; pass -f to throw them away.\n");
    EXPECT_EQ(contents(bo_ws / "Added.txt"), "added\n");
    Result reverted = bo_does({"revert", "-f", "Art/Lamp.txt"});
    EXPECT_EQ(reverted.out, "Reverted Art/Lamp.txt: your changes thrown away, checkout released.\n") << reverted.err;
    EXPECT_EQ(contents(bo_ws / "Art/Lamp.txt"), "a Lamp\n");

    Result newer = bo_does({"pull", "Art/Barrel.txt"});
    EXPECT_EQ(newer.out, "Pulled Art/Barrel.txt.\n") << newer.err;
    EXPECT_EQ(contents(bo_ws / "Art/Barrel.txt"), "a brighter barrel\n");

    // Rollback makes revision 1's content the newest, as a revision of its own.
    Result rolled = ann_does({"rollback", "Art/Barrel.txt", "1"});
    ASSERT_EQ(rolled.code, 0) << rolled.err;
    EXPECT_EQ(rolled.out, "Rolled back Art/Barrel.txt to its content at revision 1, as new revision 3.\n");
    EXPECT_EQ(contents(ann_ws / "Art/Barrel.txt"), "a Barrel\n");
    Result history = ann_does({"log", "Art/Barrel.txt"});
    const auto history_lines = lines(history.out);
    ASSERT_EQ(history_lines.size(), 4u) << history.out;
    EXPECT_EQ(history_lines[0], "Art/Barrel.txt:");
    EXPECT_TRUE(
        std::regex_match(history_lines[1], std::regex("  3  " + when + "  @ann  rolled back to revision 1  .*")))
        << history.out;
    EXPECT_TRUE(std::regex_match(history_lines[2], std::regex("  2  " + when + "  @ann  edited  +Brighter barrel")))
        << history.out;
    EXPECT_TRUE(std::regex_match(history_lines[3], std::regex("  1  " + when + "  @ann  added  +First props")))
        << history.out;
    const fs::path barrel_list = root / "barrel.list";
    write_file(barrel_list, "# the file whose history is asked for\r\nArt/Barrel.txt\r\n");
    EXPECT_EQ(ann_does({"log", "--paths-from", barrel_list.string()}).out, history.out);
    if (extra.empty()) {
      // A front end that has the service write the text (the desktop's console) reads the same history.
      auto service = daemon::frontend::connect_or_start(ann->config(), std::nullopt, "cli");
      ASSERT_TRUE(service) << service.error();
      auto reply = service->request(norvane::json::Value(norvane::json::Value::Object{
          {"op", "command"},
          {"argv", norvane::json::Value::Array{"log", "--paths-from", barrel_list.string()}},
          {"cwd", ann_ws.string()},
          {"env", norvane::json::Value::Object{{"NORVANE_PASSWORD", "ann-password-1"}}},
          {"text", true}}));
      ASSERT_TRUE(reply) << reply.error();
      const norvane::json::Value* text = reply->find("text");
      ASSERT_TRUE(text != nullptr && text->is_string()) << norvane::json::to_json(*reply);
      EXPECT_EQ(*text->if_string() + "\n", history.out);
    }
    Result pulled_back = bo_does({"pull", "Art/Barrel.txt"});
    EXPECT_EQ(pulled_back.out, "Pulled Art/Barrel.txt.\n") << pulled_back.err;
    EXPECT_EQ(contents(bo_ws / "Art/Barrel.txt"), "a Barrel\n");

    // A newer version of a file @bo edited, and a file he hasn't got yet: the status names both, with advice.
    ASSERT_EQ(ann_does({"checkout", "Art/Rug.txt"}).code, 0);
    write_file(ann_ws / "Art/Rug.txt", "a red rug\n");
    EXPECT_EQ(ann_does({"submit", "Art/Rug.txt", "-m", "Red rug"}).out, "Submitted Art/Rug.txt as revision 4.\n");
    write_file(ann_ws / "Art/Vase.txt", "a vase\n");
    ASSERT_EQ(ann_does({"add", "Art/Vase.txt"}).code, 0);
    EXPECT_EQ(ann_does({"submit", "-m", "A vase"}).out, "Submitted Art/Vase.txt as revision 5.\n");
    Result stale_json = bo_does({"status", "Art", "--json"});
    const json stale = line_of(stale_json)["data"];
    ASSERT_TRUE(stale.is_array()) << stale_json.out;
    // Her submit of everything released her unchanged check-out of Art/Crate.txt.
    ASSERT_EQ(stale.size(), 2u) << stale_json.out;
    EXPECT_EQ(stale[0]["path"], "Art/Rug.txt");
    EXPECT_EQ(stale[0]["status"], "outdated");
    EXPECT_EQ(stale[0]["detail"], json({{"headRevision", 4}, {"withChanges", true}}));
    Result stale_text = bo_does({"status", "Art"});
    const std::size_t width = std::string("Art/Stool.txt").size();
    EXPECT_EQ(lines(stale_text.out),
              (std::vector<std::string>{
                  row("Art/Rug.txt", width, "edited, but revision 4 is newer on the server"),
                  row("Art/Stool.txt", width, "to delete"), "",
                  "1 file on the server isn't in this folder yet; run 'norvane pull' to get it.",
                  "Someone submitted a newer version of Art/Rug.txt, so your changes can't be submitted; run "
                  "'norvane revert -f //Art/Rug.txt' to get the newer version, after saving a copy of your work."}))
        << stale_text.out << stale_text.err;

    // A move, and a file @ann has checked out on her other computer.
    Result moved = bo_does({"move", "Art/Lamp.txt", "Art/Light.txt"});
    EXPECT_EQ(moved.out, "Moved Art/Lamp.txt to Art/Light.txt.\n") << moved.err;
    EXPECT_TRUE(fs::exists(bo_ws / "Art/Light.txt"));
    User laptop(root / "ann-laptop");
    Result laptop_in = as(laptop, laptop.home(), {"login", "--server", server->http_origin(), "--user", "@ann"}, extra);
    ASSERT_EQ(laptop_in.code, 0) << laptop_in.err;
    const fs::path laptop_ws = root / "ann-laptop" / "Moon";
    ASSERT_EQ(as(laptop, laptop.home(), {"link", "Moon", laptop_ws.string()}, extra).code, 0);
    Result laptop_pull = as(laptop, laptop_ws, {"pull"}, extra);
    ASSERT_EQ(laptop_pull.code, 0) << laptop_pull.err;
    ASSERT_EQ(ann_does({"checkout", "Art/Vase.txt"}).code, 0);
    Result elsewhere = as(laptop, laptop_ws, {"status", "--json"}, extra);
    EXPECT_EQ(line_of(elsewhere)["data"],
              json::parse(R"([{"path":"Art/Vase.txt","status":"lockedByMeElsewhere","detail":{"deviceName":")" +
                          ann_device + R"("}}])"))
        << elsewhere.out;
    EXPECT_EQ(as(laptop, laptop_ws, {"status"}, extra).out, "Art/Vase.txt  checked out by you on " + ann_device + "\n");

    Result moved_json = bo_does({"status", "Art", "--json"});
    std::map<std::string, json> moves;
    const json moved_files = line_of(moved_json)["data"];
    for (const json& file : moved_files) moves[file["path"].get<std::string>()] = file;
    EXPECT_EQ(moves["Art/Lamp.txt"]["status"], "movedAway") << moved_json.out;
    EXPECT_EQ(moves["Art/Lamp.txt"]["detail"]["to"], "Art/Light.txt");
    EXPECT_EQ(moves["Art/Light.txt"]["status"], "movedHere") << moved_json.out;
    EXPECT_EQ(moves["Art/Light.txt"]["detail"]["from"], "Art/Lamp.txt");
    EXPECT_TRUE(moves["Art/Light.txt"]["detail"]["blockedBy"].is_null());
    Result moved_status = bo_does({"status", "Art"});
    const auto moved_lines = lines(moved_status.out);
    ASSERT_GE(moved_lines.size(), 2u) << moved_status.out;
    EXPECT_EQ(moved_lines[0], row("Art/Lamp.txt", 13, "moved to Art/Light.txt"));
    EXPECT_EQ(moved_lines[1], row("Art/Light.txt", 13, "moved from Art/Lamp.txt"));

    // A name another system can't hold can't be submitted; the text gives the reason the JSON carries.
    write_file(bo_ws / "Docs/Plan:v2.txt", "plan\n");
    Result naming_json = bo_does({"status", "Docs", "--json"});
    const json naming = line_of(naming_json)["data"];
    ASSERT_EQ(naming.size(), 1u) << naming_json.out;
    EXPECT_EQ(naming[0]["status"], "namingIssue") << naming_json.out;
    const std::string reason = naming[0]["detail"]["reason"].get<std::string>();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(bo_does({"status", "Docs"}).out, "Docs/Plan:v2.txt  can't be submitted: " + reason + "\n");
  }

  // Moves made on disk and recorded afterwards, a recorded move split back into a delete and an add, and
  // two people changing the same file: the second submit is refused, and the edit stays.
  void moves_and_a_conflicting_submit(const std::vector<std::string>& extra) {
    set_up_studio(extra);
    if (HasFatalFailure()) return;
    const fs::path ann_ws = root / "ann" / "Moon", bo_ws = root / "bo" / "Moon";
    ASSERT_EQ(as(*bo, bo->home(), {"link", "Moon", bo_ws.string()}, extra).code, 0);
    const auto ann_does = [&](std::vector<std::string> args) { return as(*ann, ann_ws, std::move(args), extra); };
    const auto bo_does = [&](std::vector<std::string> args) { return as(*bo, bo_ws, std::move(args), extra); };
    const auto states_of = [&](const Result& r) {
      std::map<std::string, std::string> out;
      const json files = line_of(r)["data"];
      for (const json& file : files) out[file["path"]] = file["status"];
      return out;
    };
    for (const char* path : {"Art/Rug.txt", "Art/Stool.txt", "Art/Lamp.txt"})
      write_file(ann_ws / path, std::string("a ") + path + "\n");
    ASSERT_EQ(ann_does({"add"}).code, 0);
    ASSERT_EQ(ann_does({"submit", "-m", "Props"}).code, 0);
    ASSERT_EQ(bo_does({"pull"}).code, 0);

    // Moved by hand, then recorded: the disk is left as it is.
    fs::rename(bo_ws / "Art/Stool.txt", bo_ws / "Art/Seat.txt");
    Result recorded = bo_does({"move", "--recorded", "Art/Stool.txt", "Art/Seat.txt"});
    ASSERT_EQ(recorded.code, 0) << recorded.err;
    EXPECT_EQ(recorded.out, "Recorded the move Art/Stool.txt -> Art/Seat.txt.\n");
    EXPECT_EQ(contents(bo_ws / "Art/Seat.txt"), "a Art/Stool.txt\n");
    Result nothing_there = bo_does({"move", "--recorded", "Art/Lamp.txt", "Art/Light.txt"});
    EXPECT_EQ(nothing_there.code, 1);
    EXPECT_EQ(nothing_there.err,
              "Can't record moving Art/Lamp.txt to Art/Light.txt, as nothing is at Art/Light.txt; --recorded is for "
              "a move already made on disk.\n");
    EXPECT_TRUE(fs::exists(bo_ws / "Art/Lamp.txt"));

    // A move split: its old path to delete, its new one to add, nothing on disk changed.
    ASSERT_EQ(bo_does({"move", "Art/Rug.txt", "Art/Carpet.txt"}).code, 0);
    Result split = bo_does({"move", "--split", "Art/Carpet.txt"});
    ASSERT_EQ(split.code, 0) << split.err;
    EXPECT_EQ(split.out,
              "Art/Carpet.txt is no longer a move: Art/Rug.txt is marked to delete, and Art/Carpet.txt to "
              "add.\n");
    Result again = bo_does({"move", "--split", "Art/Carpet.txt"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "Art/Carpet.txt isn't a move Norvane has recorded, so there's nothing to split.\n");
    EXPECT_EQ(states_of(bo_does({"status", "--json"})),
              (std::map<std::string, std::string>{{"Art/Carpet.txt", "markedForAdd"},
                                                  {"Art/Rug.txt", "markedForDelete"},
                                                  {"Art/Seat.txt", "movedHere"},
                                                  {"Art/Stool.txt", "movedAway"}}));
    Result submitted = bo_does({"submit", "-m", "Seat and carpet", "--json"});
    ASSERT_EQ(submitted.code, 0) << submitted.out;
    EXPECT_EQ(line_of(submitted)["data"]["revision"], 2);
    Result pulled = ann_does({"pull"});
    ASSERT_EQ(pulled.code, 0) << pulled.err;
    EXPECT_FALSE(fs::exists(ann_ws / "Art/Stool.txt"));
    EXPECT_FALSE(fs::exists(ann_ws / "Art/Rug.txt"));
    EXPECT_EQ(contents(ann_ws / "Art/Seat.txt"), "a Art/Stool.txt\n");
    EXPECT_EQ(contents(ann_ws / "Art/Carpet.txt"), "a Art/Rug.txt\n");
    // The recorded move kept its history; the split one starts afresh.
    const json seat = line_of(ann_does({"log", "Art/Seat.txt", "--json"}))["data"]["histories"]["Art/Seat.txt"];
    ASSERT_EQ(seat.size(), 2u) << seat;
    EXPECT_EQ(seat[0]["fromPath"], "Art/Stool.txt") << seat;
    const json carpet = line_of(ann_does({"log", "Art/Carpet.txt", "--json"}))["data"]["histories"]["Art/Carpet.txt"];
    EXPECT_EQ(carpet.size(), 1u) << carpet;

    // Both change Art/Lamp.txt: @ann checked out and submits first; @bo's submit is refused, his edit kept.
    ASSERT_EQ(ann_does({"checkout", "Art/Lamp.txt"}).code, 0);
    write_file(ann_ws / "Art/Lamp.txt", "ann's lamp\n");
    write_file(bo_ws / "Art/Lamp.txt", "bo's lamp\n");
    EXPECT_EQ(ann_does({"submit", "-m", "Ann's lamp"}).out, "Submitted Art/Lamp.txt as revision 3.\n");
    Result refused = bo_does({"submit", "-m", "Bo's lamp"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_EQ(refused.err,
              "Nothing was submitted. Someone submitted a newer version of Art/Lamp.txt, so your changes can't be "
              "submitted; run 'norvane revert -f //Art/Lamp.txt' to get the newer version, after saving a copy of "
              "your work.\n");
    EXPECT_EQ(contents(bo_ws / "Art/Lamp.txt"), "bo's lamp\n");
    Result stale = bo_does({"status", "--json"});
    const json files = line_of(stale)["data"];
    ASSERT_EQ(files.size(), 1u) << stale.out;
    EXPECT_EQ(files[0], json({{"path", "Art/Lamp.txt"},
                              {"status", "outdated"},
                              {"detail", {{"headRevision", 3}, {"withChanges", true}}}}))
        << stale.out;
    EXPECT_EQ(line_of(ann_does({"log", "--json"}))["data"]["revisions"].size(), 3u);
  }

  // Files the other person has only just submitted: the server holds them though this computer has not
  // heard of them yet, so naming them to pull or to check out gets them; a path that is nowhere is still
  // refused.
  void naming_files_just_submitted(const std::vector<std::string>& extra) {
    set_up_studio(extra);
    if (HasFatalFailure()) return;
    const fs::path ann_ws = root / "ann" / "Moon", bo_ws = root / "bo" / "Moon";
    ASSERT_EQ(as(*bo, bo->home(), {"link", "Moon", bo_ws.string()}, extra).code, 0);
    const auto ann_does = [&](std::vector<std::string> args) { return as(*ann, ann_ws, std::move(args), extra); };
    const auto bo_does = [&](std::vector<std::string> args) { return as(*bo, bo_ws, std::move(args), extra); };
    const auto ann_submits = [&](const std::string& path) {
      write_file(ann_ws / path, "a " + fs::path(path).stem().string() + "\n");
      ASSERT_EQ(ann_does({"add", path}).code, 0);
      Result submitted = ann_does({"submit", path, "-m", "A new prop"});
      ASSERT_EQ(submitted.code, 0) << submitted.err;
    };
    EXPECT_EQ(bo_does({"pull"}).out, "Nothing to pull: everything is up to date.\n");

    ann_submits("Art/Barrel.txt");
    if (HasFatalFailure()) return;
    Result pulled = bo_does({"pull", "Art/Barrel.txt"});
    EXPECT_EQ(pulled.code, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "Pulled Art/Barrel.txt.\n") << pulled.err;
    EXPECT_EQ(contents(bo_ws / "Art/Barrel.txt"), "a Barrel\n");

    ann_submits("Art/Crate.txt");
    if (HasFatalFailure()) return;
    Result checked_out = bo_does({"checkout", "Art/Crate.txt"});
    EXPECT_EQ(checked_out.code, 0) << checked_out.err;
    EXPECT_EQ(checked_out.err.find("There's no"), std::string::npos) << checked_out.err;
    EXPECT_EQ(contents(bo_ws / "Art/Crate.txt"), "a Crate\n");

    Result nowhere = bo_does({"pull", "Art/Barrel.txt", "Art/Nowhere.txt"});
    EXPECT_EQ(nowhere.code, 1);
    EXPECT_EQ(nowhere.err, "There's no Art/Nowhere.txt in this project, on the server or on disk.\n");
  }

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

TEST_F(Journey, FilesThroughTheBackgroundService) {
  walk_the_journey({});
}

TEST_F(Journey, FilesInThisProcessWithNoDaemon) {
  walk_the_journey({"--no-daemon"});
  Result status = bo->run({"daemon", "status", "--json"}, bo->home());
  EXPECT_EQ(line_of(status)["data"]["running"], false) << status.out;
}

TEST_F(Journey, MovesAndAConflictThroughTheBackgroundService) {
  moves_and_a_conflicting_submit({});
}

TEST_F(Journey, MovesAndAConflictInThisProcessWithNoDaemon) {
  moves_and_a_conflicting_submit({"--no-daemon"});
}

TEST_F(Journey, NamingFilesJustSubmittedThroughTheBackgroundService) {
  naming_files_just_submitted({});
}

TEST_F(Journey, NamingFilesJustSubmittedInThisProcessWithNoDaemon) {
  naming_files_just_submitted({"--no-daemon"});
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

// The server's first admin is @ann; the users' home is the fixture's folder.
class AnnsServer : public StartedServer {
 protected:
  void SetUp() override {
    StartedServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server->setup_admin("@ann", "ann-password-1"));
    home = root;
  }
  std::filesystem::path home;
};
class Terminal : public AnnsServer {};
class GoneFolder : public AnnsServer {};

TEST_F(Terminal, UntrustedServerThenPasswordPromptWithoutEcho) {
  {
    User user(home);
    TerminalResult run =
        user.run_at_terminal({"login", "--server", server->https_origin(), "--user", "@ann", "--no-daemon"}, home,
                             {{"Trust it? [y/N] ", "YES"}, {"Password: ", "ann-password-1"}});
    EXPECT_EQ(run.code, 0) << run.screen;
    EXPECT_EQ(run.prompts.size(), 2u) << run.screen;
    EXPECT_NE(run.screen.find("doesn't trust 127.0.0.1"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("Fingerprint: " + server->fingerprint()), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("ann-password-1"), std::string::npos) << "the password was echoed";
    EXPECT_NE(run.screen.find("Signed in"), std::string::npos) << run.screen;

    // Without a terminal nothing is asked: the answer that asks is printed with its own code.
    Result quiet = user.run({"login", "--server", server->https_origin(), "--user", "@ann", "--no-daemon"}, home);
    EXPECT_NE(quiet.code, 0);
    EXPECT_FALSE(quiet.err.empty());
  }
}

// A password typed at a terminal in another encoding (Latin-1 "ö") is no answer, like any line that is not
// UTF-8: the command says a password is needed, instead of sending the service a request line it cannot read
// (which dropped the connection and blamed the service). The right password, typed next, signs in.
TEST_F(Terminal, APasswordThatIsNotUtf8IsNoAnswer) {
  {
    User user(home);
    const std::vector<std::string> login{"login", "--server", server->http_origin(), "--user", "@ann"};
    TerminalResult latin1 = user.run_at_terminal(login, home, {{"Password: ", "ann-passw\xf6rd-1"}});
    EXPECT_EQ(latin1.prompts.size(), 1u) << latin1.screen;
    EXPECT_EQ(latin1.screen.find("closed the connection"), std::string::npos) << latin1.screen;
    EXPECT_NE(latin1.screen.find("A password is needed"), std::string::npos) << latin1.screen;
    EXPECT_NE(latin1.code, 0);

    TerminalResult typed = user.run_at_terminal(login, home, {{"Password: ", "ann-password-1"}});
    EXPECT_EQ(typed.code, 0) << typed.screen;
    EXPECT_NE(typed.screen.find("Signed in"), std::string::npos) << typed.screen;
  }
}

// A command run from a folder that can't be read (deleted under the shell) is sent with no folder. The service
// runs in the folder of whichever command started it; a relative path must not be taken from there.
TEST_F(GoneFolder, RelativePathsAreNotTakenFromTheServicesOwnFolder) {
  {
    User user(home);
    const Vars ann{{"NORVANE_PASSWORD", "ann-password-1"}};
    const auto moon = home / "Moon";
    ASSERT_EQ(user.run({"login", "--server", server->http_origin(), "--user", "@ann"}, home, ann).code, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"addproject", "Moon"},
                                                 {"assignmember", "@ann", "Moon"},
                                                 {"addproject", "Sun"},
                                                 {"assignmember", "@ann", "Sun"},
                                                 {"link", "Moon", moon.string()}}) {
      Result r = user.run(args, home, ann);
      ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }
    // The service starts again, now in the workspace's folder.
    const std::string running = user.stop_service();
    ASSERT_TRUE(running.empty()) << running;
    write_file(moon / "new.txt", "new\n");
    ASSERT_EQ(user.run({"status"}, moon, ann).code, 0);

    // An add for the project named: new.txt is not the workspace's new.txt, so nothing is marked.
    Result add = user.run_in_gone_folder({"-p", "Moon", "add", "new.txt"}, ann);
    EXPECT_NE(add.code, 0) << add.out;
    EXPECT_NE(add.err.find("the folder you're in can't be read"), std::string::npos) << add.err;
    const json files = line_of(user.run({"status", "--json"}, moon, ann))["data"];
    ASSERT_EQ(files.size(), 1u) << files;
    EXPECT_EQ(files[0]["status"], "notAdded") << files;

    // `print -o` with a relative file, and a relative --paths-from list: nothing is written or read there.
    ASSERT_EQ(user.run({"add", "new.txt"}, moon, ann).code, 0);
    ASSERT_EQ(user.run({"submit", "-m", "new"}, moon, ann).code, 0);
    write_file(moon / "list.txt", "//new.txt\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", "Moon", "print", "-o", "copy.txt", "//new.txt"},
          {"-p", "Moon", "checkout", "--paths-from", "list.txt"}}) {
      Result r = user.run_in_gone_folder(args, ann);
      EXPECT_NE(r.code, 0) << args[2] << ": " << r.out;
      EXPECT_NE(r.err.find("folder you're in can't be read"), std::string::npos) << args[2] << ": " << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(moon / "copy.txt"));
    const json after = line_of(user.run({"status", "--json"}, moon, ann))["data"];
    ASSERT_EQ(after.size(), 1u) << after;  // the list itself, and no check-out
    EXPECT_EQ(after[0]["path"], "list.txt") << after;

    // `workspace` tells of no workspace, not of the one the service runs in.
    Result where = user.run_in_gone_folder({"workspace"}, ann);
    EXPECT_EQ(where.code, 5) << where.out;
    EXPECT_EQ(where.out.find("Moon"), std::string::npos) << where.out;

    // `link` with a relative folder: no folder is made or linked in the service's own folder.
    Result link = user.run_in_gone_folder({"link", "Sun", "SunFolder"}, ann);
    EXPECT_NE(link.code, 0) << link.out;
    EXPECT_NE(link.err.find("The folder you're in can't be read"), std::string::npos) << link.err;
    EXPECT_FALSE(std::filesystem::exists(moon / "SunFolder"));
  }
}

}  // namespace
}  // namespace norvane::e2e
