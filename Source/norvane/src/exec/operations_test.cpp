// The file operations through the workspace-file frame against the test server: pull, checkout,
// revert, rollback and unlock, their answers and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "exec/files.h"
#include "exec/testutil.h"

namespace norvane::exec {
namespace {

using ::testing::HasSubstr;
using namespace testing;
namespace fs = std::filesystem;

// Looks only at the owner's write bit, by which the tests tell a file open for editing from one a
// pull left read-only.
bool writable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Truncates first, so nothing of a longer old text stays behind, and writes in binary, so the
// bytes on disk are just those given. The stream is a temporary that closes at the end of the
// statement, so the next command reads the full text. A failed open goes unreported: a file that a
// pull left read-only must be checked out or made writable before it's written.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Hands records built in the test straight to answer_value, with no server or workspace, and pins
// the exact text: keys sorted by name, and some keys left out while their list is empty. Scripts
// that read these answers depend on both.
TEST(Answers, OperationRecordsInKeyOrder) {
  // The braces fill paths, conflicts, missing and outdated in that order. The empty outdated
  // leaves no key in the text, and filling it below makes the key appear between missing and
  // paths.
  ops::checkout::CheckoutResult checkout{{"a.txt"}, {{"b.txt", "@bo", "laptop"}}, {"gone.txt"}, {}};
  EXPECT_EQ(json::to_json(files::answer_value(checkout)),
            R"({"conflicts":[{"deviceName":"laptop","path":"b.txt","username":"@bo"}],"missing":["gone.txt"],)"
            R"("paths":["a.txt"]})");
  checkout.outdated = {"a.txt"};
  EXPECT_EQ(json::to_json(files::answer_value(checkout)),
            R"({"conflicts":[{"deviceName":"laptop","path":"b.txt","username":"@bo"}],"missing":["gone.txt"],)"
            R"("outdated":["a.txt"],"paths":["a.txt"]})");
  // An optional without a value means there was nothing to do. It's written as an empty array,
  // neither null nor an object with empty lists, and that is the data a bare checkout answers
  // further down.
  EXPECT_EQ(json::to_json(files::answer_value(std::optional<ops::checkout::CheckoutResult>{})), "[]");

  // Six of the lists are written even when empty, as the first text shows with only reverted
  // filled. The keys discarded and movedBack come in only once they hold something.
  ops::revert::RevertResult revert;
  revert.reverted = {"a.txt"};
  EXPECT_EQ(json::to_json(files::answer_value(revert)),
            R"({"readOnlyFailed":[],"released":[],"restored":[],"reverted":["a.txt"],"skipped":[],"unmarkedAdd":[]})");
  revert.discarded = {"b.txt"};
  // The first name of the pair becomes "from" and the second "to", and the field itself is written
  // as movedBack.
  revert.moved_back = {{"old.txt", "new.txt"}};
  EXPECT_EQ(json::to_json(files::answer_value(revert)),
            R"({"discarded":["b.txt"],"movedBack":[{"from":"old.txt","to":"new.txt"}],"readOnlyFailed":[],)"
            R"("released":[],"restored":[],"reverted":["a.txt"],"skipped":[],"unmarkedAdd":[]})");

  EXPECT_EQ(json::to_json(files::answer_value(ops::pull::PullResult{{"a.txt"}, {"b.txt"}, 3})),
            R"({"pulled":["a.txt"],"skippedCheckedOut":["b.txt"],"upToDate":3})");
  EXPECT_EQ(json::to_json(files::answer_value(ops::rollback::RollbackResult{12})), R"({"revision":12})");

  EXPECT_EQ(json::to_json(files::answer_value(ops::add::AddResult{{"a.txt"}})), R"({"paths":["a.txt"]})");
  EXPECT_EQ(json::to_json(files::answer_value(std::optional<ops::add::AddResult>{})), "[]");
  EXPECT_EQ(json::to_json(files::answer_value(ops::delete_::FileCounts{{"a.txt"}, {"Art"}})),
            R"({"files":["a.txt"],"folders":["Art"]})");
  EXPECT_EQ(json::to_json(files::answer_value(ops::moves::MoveResult{"recorded", {{"a.txt", "b.txt"}}})),
            R"({"mode":"recorded","moves":[{"from":"a.txt","to":"b.txt"}]})");
  // The third member of a conflict shows up as "naming" only when it's true: the entry for b.txt
  // has two keys, the one for CON.txt three. A path may be among both the submitted and the
  // conflicts, as b.txt is here; the record is written as it's filled, with no cross-check.
  ops::submit::SubmitResult submit;
  submit.revision = 7;
  submit.submitted = {"a.txt", "b.txt"};
  submit.conflicts = {{"b.txt", "held", false}, {"CON.txt", "a reserved name", true}};
  EXPECT_EQ(
      json::to_json(files::answer_value(submit)),
      R"({"conflicts":[{"path":"b.txt","reason":"held"},{"naming":true,"path":"CON.txt","reason":"a reserved name"}],)"
      R"("readOnlyFailed":[],"revision":7,"submitted":["a.txt","b.txt"],"submittedFolders":[]})");
}

// Takes one workspace through a first pull, a repeated one, a path nobody knows and a stopped
// server, and so shows three exit codes: 0 for done, 1 for a refusal and 4 for a server that can't
// be reached.
TEST_F(FileCommands, PullBringsTheServersFilesAndSkipsNothingTwice) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}, {"Art/b.txt", "bee"}}), 1u);
  // Art/b.txt comes before a.txt because the paths are ordered by their bytes, where a capital
  // letter sorts ahead of a small one.
  EXPECT_EQ(text_in_root({"pull"}),
            R"({"code":0,"ok":true,"data":{"pulled":["Art/b.txt","a.txt"],"skippedCheckedOut":[],"upToDate":0},)"
            R"("error":null})");
  EXPECT_EQ(file_text(root / "a.txt"), "one");
  // A pulled file is left read-only until it's checked out; the tests below rely on this.
  EXPECT_FALSE(writable(root / "a.txt"));
  // The second pull fetches nothing and counts both files as up to date: 0 pulled and 2 upToDate,
  // the reverse of the first answer.
  EXPECT_EQ(text_in_root({"pull"}),
            R"({"code":0,"ok":true,"data":{"pulled":[],"skippedCheckedOut":[],"upToDate":2},"error":null})");
  EXPECT_EQ(
      text_in_root({"pull", "nowhere.txt"}),
      R"({"code":1,"ok":false,"data":null,"error":"There's no nowhere.txt in this project, on the server or on disk."})");

  // The server goes last, as nothing after this could be answered by it.
  ASSERT_TRUE(server->stop());
  auto offline = in_root({"pull"});
  EXPECT_EQ(offline.code, 4) << offline.serialize();
}

// One workspace goes through the whole test, and each step needs the check-outs left by those
// before it: a.txt is held here, b.txt by the tests' own device, and c.txt joins them later.
TEST_F(FileCommands, CheckoutAndRevert) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}, {"b.txt", "bee"}}), 1u);
  ASSERT_EQ(in_root({"pull"}).code, 0);
  // Nothing edited without a check-out: nothing to check out.
  EXPECT_EQ(text_in_root({"checkout"}), R"({"code":0,"ok":true,"data":[],"error":null})");

  EXPECT_EQ(text_in_root({"checkout", "a.txt"}),
            R"({"code":0,"ok":true,"data":{"conflicts":[],"missing":[],"paths":["a.txt"]},"error":null})");
  EXPECT_TRUE(writable(root / "a.txt"));
  // The tests' own device holds b.txt.
  project->checkout({"b.txt"});
  // Nothing held at all is a failure that names the holder.
  auto held = in_root({"checkout", "b.txt"});
  // The same held path gives a failure when it's the only one asked for, and a success with a
  // conflicts entry when another path could be checked out.
  EXPECT_EQ(held.code, 1) << held.serialize();
  ASSERT_TRUE(held.error) << held.serialize();
  EXPECT_EQ(*held.error, "Couldn't check out b.txt, as it's checked out by @boss on Test machine.");
  // With one path free, the other's holder is listed beside it.
  ASSERT_EQ(project->commit({{"c.txt", "sea"}}), 2u);
  // Brings c.txt into the workspace, so that the next check-out names one path held elsewhere and
  // one that's free.
  ASSERT_EQ(in_root({"pull"}).code, 0);
  auto partly = data_of(in_root({"checkout", "b.txt", "c.txt"}));
  ASSERT_EQ(partly["conflicts"].size(), 1u) << partly;
  EXPECT_EQ(partly["conflicts"][0]["path"], "b.txt");
  EXPECT_EQ(partly["conflicts"][0]["username"], "@boss");
  EXPECT_EQ(partly["conflicts"][0]["deviceName"], "Test machine");
  EXPECT_EQ(partly["paths"], nlohmann::json::array({"c.txt"}));

  // An edit of its own is refused without -f, thrown away with it.
  write(root / "a.txt", "edited");
  // The refusal carries data as well as an error: "needs" tells the caller that the same command
  // would go through with -f, so it can ask the user and try again.
  auto kept = in_root({"revert", "a.txt"});
  EXPECT_EQ(kept.code, 1) << kept.serialize();
  EXPECT_EQ(json::to_json(kept.data), R"({"needs":"force"})");
  EXPECT_EQ(file_text(root / "a.txt"), "edited");
  // A further check-out succeeds after the refused revert and leaves the edit alone; otherwise the
  // forced revert below would have nothing to list under discarded.
  ASSERT_EQ(in_root({"checkout", "a.txt"}).code, 0);
  auto reverted = in_root({"revert", "-f", "a.txt"});
  ASSERT_EQ(reverted.code, 0) << reverted.serialize();
  EXPECT_EQ(data_of(reverted)["discarded"], nlohmann::json::array({"a.txt"})) << reverted.serialize();
  EXPECT_EQ(file_text(root / "a.txt"), "one");
  // A bare revert gives back the remaining check-out, then has nothing left.
  EXPECT_EQ(data_of(in_root({"revert"}))["released"], nlohmann::json::array({"c.txt"}));
  EXPECT_EQ(text_in_root({"revert"}), R"({"code":0,"ok":true,"data":[],"error":null})");
}

TEST_F(FileCommands, AddMoveDeleteAndSubmitMakeOneRevision) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}, {"c.txt", "sea"}, {"d.txt", "dee"}}), 1u);
  ASSERT_EQ(in_root({"pull"}).code, 0);

  write(root / "n.txt", "new");
  EXPECT_EQ(text_in_root({"add", "n.txt"}), R"({"code":0,"ok":true,"data":{"paths":["n.txt"]},"error":null})");
  // Adding a file that's already marked isn't an error: it answers code 0 with an empty array, the
  // form of an optional without a value.
  EXPECT_EQ(text_in_root({"add", "n.txt"}), R"({"code":0,"ok":true,"data":[],"error":null})");
  EXPECT_EQ(text_in_root({"move", "a.txt", "b.txt"}),
            R"({"code":0,"ok":true,"data":{"mode":"moved","moves":[{"from":"a.txt","to":"b.txt"}]},"error":null})");
  EXPECT_TRUE(fs::exists(root / "b.txt"));
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(text_in_root({"move", "d.txt", "e.txt"}),
            R"({"code":0,"ok":true,"data":{"mode":"moved","moves":[{"from":"d.txt","to":"e.txt"}]},"error":null})");
  // Splitting names only the file's new path, and the answer gives both ends of the move it took
  // apart. The files on disk stay where the move put them.
  EXPECT_EQ(text_in_root({"move", "--split", "e.txt"}),
            R"({"code":0,"ok":true,"data":{"from":"d.txt","to":"e.txt"},"error":null})");
  EXPECT_EQ(text_in_root({"delete", "c.txt"}),
            R"({"code":0,"ok":true,"data":{"files":["c.txt"],"folders":[]},"error":null})");
  EXPECT_FALSE(fs::exists(root / "c.txt"));

  // Refusals, before anything reaches the server.
  write(root / "local.txt", "here only");
  auto never = in_root({"delete", "local.txt"});
  EXPECT_EQ(never.code, 1) << never.serialize();
  EXPECT_THAT(never.error.value_or(""), HasSubstr("local.txt was never submitted"));
  // A message of blanks counts as no message. Arguments that can't be used give code 2, apart from
  // the 1 of an operation that was refused.
  EXPECT_EQ(in_root({"submit", "-m", "  "}).code, 2);
  // A split takes a single path, so a second one is an error in the arguments too, and the move of
  // a.txt to b.txt stays whole for the submit.
  EXPECT_EQ(in_root({"move", "--split", "b.txt", "x.txt"}).code, 2);

  auto submitted = in_root({"submit", "-m", "Renamed, split, added and deleted"});
  ASSERT_EQ(submitted.code, 0) << submitted.serialize();
  auto data = data_of(submitted);
  EXPECT_EQ(data["revision"], 2) << data;
  EXPECT_EQ(data["conflicts"], nlohmann::json::array()) << data;
  auto log = data_of(in_root({"log", "-n", "1"}));
  ASSERT_EQ(log["revisions"].size(), 1u) << log;
  EXPECT_EQ(log["revisions"][0]["description"], "Renamed, split, added and deleted");
  // The first submit emptied the changelist, so there's nothing left to send. The file local.txt
  // is still on disk, but it was never added and so isn't picked up.
  EXPECT_EQ(text_in_root({"submit", "-m", "Again"}), R"({"code":0,"ok":true,"data":[],"error":null})");
}

// Every workspace-file command but status and pull against a server that stopped answering: the
// connection failure with code 4 when the command needs the server, the answer when it doesn't, and
// nothing on disk changed by the ones that failed.
TEST_F(FileCommands, EachCommandWithTheServerOutOfReach) {
  // The pending work is made while the server still answers, since checkout and move both need it:
  // a.txt is held and edited, b.txt has moved to c.txt, and n.txt is on disk but not added.
  ASSERT_EQ(project->commit({{"a.txt", "one"}, {"b.txt", "bee"}}), 1u);
  ASSERT_EQ(in_root({"pull"}).code, 0);
  ASSERT_EQ(in_root({"checkout", "a.txt"}).code, 0);
  write(root / "a.txt", "edited");
  ASSERT_EQ(in_root({"move", "b.txt", "c.txt"}).code, 0);
  write(root / "n.txt", "new");
  ASSERT_TRUE(server->stop());
  const std::string unreachable = "Can't reach " + origin +
                                  " (nothing is answering there. Check that the server is running, and that the "
                                  "address is right).";
  // An empty answer stands for the connection failure, which is the same text for each command
  // that needs the server.
  struct Case {
    std::vector<std::string> argv;
    std::string answer;  // the whole envelope when the command needs no server
  };
  // The two cases that succeed change the changelist, so they come last: each failing command
  // before them meets the same pending move and the same unadded n.txt.
  const Case cases[] = {
      {{"log"}, ""},
      {{"log", "a.txt"}, ""},
      {{"print", "a.txt", "-r", "1"}, ""},
      {{"locks"}, ""},
      {{"checkout", "c.txt"}, ""},
      {{"delete", "a.txt"}, ""},
      {{"move", "a.txt", "d.txt"}, ""},
      {{"revert", "-f", "a.txt"}, ""},
      {{"submit", "-m", "Offline"}, ""},
      {{"rollback", "a.txt", "1", "-f"}, ""},
      {{"unlock", "-f", "a.txt"}, ""},
      // Only the workspace and its changelist: no server needed.
      {{"add", "n.txt"}, R"({"code":0,"ok":true,"data":{"paths":["n.txt"]},"error":null})"},
      {{"move", "--split", "c.txt"}, R"({"code":0,"ok":true,"data":{"from":"b.txt","to":"c.txt"},"error":null})"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first and last words, so the split shows as "move c.txt" and a
    // bare log as "log log".
    SCOPED_TRACE(c.argv[0] + " " + c.argv.back());
    const std::string expected =
        c.answer.empty() ? R"({"code":4,"ok":false,"data":null,"error":")" + unreachable + R"("})" : c.answer;
    EXPECT_EQ(text_in_root(c.argv), expected);
    // The disk is checked after the successes as well: add and split touch only the changelist, so
    // the files must look the same in every round.
    EXPECT_EQ(file_text(root / "a.txt"), "edited");
    EXPECT_TRUE(writable(root / "a.txt"));
    EXPECT_EQ(file_text(root / "c.txt"), "bee");
    EXPECT_FALSE(fs::exists(root / "b.txt"));
    EXPECT_FALSE(fs::exists(root / "d.txt"));
  }
  // A process that holds no token yet can't resume its remembered sign-in: every command, add and
  // status included, stops at the sign-in with the same failure.
  Computer fresh(pc.dir());
  // The same add succeeded a moment ago in the process that had already signed in, so what fails
  // here is the sign-in and not the command.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"add", "n.txt"}, {"status"}, {"locks"}}) {
    EXPECT_EQ(fresh.text(argv, {}, root.string()),
              R"({"code":4,"ok":false,"data":null,"error":")" + unreachable + R"("})")
        << argv[0];
  }

  // Back online, the pending work is as the two offline changes left it.
  ASSERT_TRUE(server->restart());
  auto status = data_of(in_root({"--json", "status"}));
  // Keyed by path, so the comparison doesn't depend on the order in which status lists the files.
  std::map<std::string, std::string> states;
  for (const auto& f : status) states[f["path"]] = f["status"];
  // The paths b.txt and c.txt stand as a deletion and an addition because the split took the move
  // apart, and n.txt is there through the offline add. The commands that failed left nothing of
  // their own.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"a.txt", "checkedOutByMe"},
                                                        {"b.txt", "markedForDelete"},
                                                        {"c.txt", "markedForAdd"},
                                                        {"n.txt", "markedForAdd"}}))
      << status;
}

// The server refuses every change at its check: the user is told which and why, the submit is
// abandoned, and the files, the check-out and the changelist stay, so the same submit goes through
// once the server accepts it.
TEST_F(FileCommands, ASubmitTheServerRefusesLosesNothing) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}}), 1u);
  ASSERT_EQ(in_root({"pull"}).code, 0);
  ASSERT_EQ(in_root({"checkout", "a.txt"}).code, 0);
  write(root / "a.txt", "edited");
  write(root / "n.txt", "new");
  ASSERT_EQ(in_root({"add", "n.txt"}).code, 0);
  // Gives the server a reason for each path, which it answers at the check until the faults are
  // deleted below. The client puts each reason into words: path-conflict becomes "another file is
  // moving to the same path".
  ASSERT_EQ(server
                ->control("POST", "/_control/files/faults",
                          {{"refuse", {{"a.txt", "path-conflict"}, {"n.txt", "missing-content"}}}})
                .status,
            200);

  // Counts the recorded submit requests by how their target ends. The one that opens a submit ends
  // in /submits itself, while later steps go on to /check or /commit, so the endings keep the
  // steps apart.
  const auto submit_calls = [&](const std::string& ending) {
    std::size_t n = 0;
    for (const auto& r : project_requests("POST", "/submits"))
      if (r["target"].get<std::string>().ends_with(ending)) ++n;
    return n;
  };
  // Taken before the refused submit, so that requests already in the record aren't counted as its
  // own.
  const std::size_t opened = submit_calls("/submits"), committed = submit_calls("/commit");

  auto refused = in_root({"submit", "-m", "Both"});
  EXPECT_EQ(refused.code, 1) << refused.serialize();
  EXPECT_TRUE(refused.data.is_null());
  EXPECT_EQ(refused.error.value_or(""),
            "Nothing was submitted:\n  a.txt: another file is moving to the same path\n  n.txt: the server no longer "
            "has its content");
  EXPECT_EQ(submit_calls("/submits"), opened + 1);
  EXPECT_EQ(submit_calls("/check"), 1u);
  // The DELETE is the client giving up the submit it had opened. Together the counts show one
  // opening, one check, one abandoning and no commit.
  EXPECT_EQ(project_requests("DELETE", "/submits/").size(), 1u);
  EXPECT_EQ(submit_calls("/commit"), committed);
  EXPECT_EQ(file_text(root / "a.txt"), "edited");
  EXPECT_TRUE(writable(root / "a.txt"));
  EXPECT_EQ(file_text(root / "n.txt"), "new");
  auto status = data_of(in_root({"--json", "status"}));
  ASSERT_EQ(status.size(), 2u) << status;
  EXPECT_EQ(status[0]["path"], "a.txt");
  EXPECT_EQ(status[0]["status"], "checkedOutByMe");
  EXPECT_EQ(status[1]["path"], "n.txt");
  EXPECT_EQ(status[1]["status"], "markedForAdd");
  // One lock is left, for the checked-out a.txt; the added n.txt has none.
  EXPECT_EQ(data_of(in_root({"locks"})).size(), 1u);
  EXPECT_EQ(data_of(in_root({"log"}))["revisions"].size(), 1u);

  ASSERT_EQ(server->control("DELETE", "/_control/files/faults").status, 200);
  auto submitted = in_root({"submit", "-m", "Both"});
  ASSERT_EQ(submitted.code, 0) << submitted.serialize();
  // The refused attempt used up no revision number, so the repeated submit still makes revision 2.
  EXPECT_EQ(data_of(submitted)["revision"], 2);
  auto both = data_of(submitted)["submitted"].get<std::vector<std::string>>();
  // Sorted first, as the order of the submitted paths isn't what's tested here.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"a.txt", "n.txt"}));
}

TEST_F(FileCommands, RollbackNeedsForceOverLocalEdits) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}}), 1u);
  ASSERT_EQ(project->commit({{"a.txt", "two"}}), 2u);
  ASSERT_EQ(in_root({"pull"}).code, 0);
  // A rollback adds a revision and takes none away: the content of revision 1 comes back as
  // revision 3, and the file on disk follows without another pull.
  EXPECT_EQ(text_in_root({"rollback", "a.txt", "1"}), R"({"code":0,"ok":true,"data":{"revision":3},"error":null})");
  EXPECT_EQ(file_text(root / "a.txt"), "one");

  // The file is read-only without a check-out, so the write below would change nothing. Adding the
  // bit makes an edit that no check-out covers.
  fs::permissions(root / "a.txt", fs::perms::owner_write, fs::perm_options::add);
  write(root / "a.txt", "mine");
  auto refused = in_root({"rollback", "a.txt", "2"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(json::to_json(refused.data), R"({"needs":"force"})");
  EXPECT_THAT(*refused.error, HasSubstr("Rolling back would overwrite your changes to a.txt"));
  // The one request is that of the first rollback: the refusal came from the client before
  // anything was sent.
  EXPECT_EQ(project_requests("POST", "/rollback").size(), 1u);
  // Revision 2 can still be rolled back to after revision 3, and with -f its text replaces the
  // local edit and becomes revision 4.
  EXPECT_EQ(text_in_root({"rollback", "a.txt", "2", "-f"}),
            R"({"code":0,"ok":true,"data":{"revision":4},"error":null})");
  EXPECT_EQ(file_text(root / "a.txt"), "two");

  // The server's refusal, with its own message.
  auto unknown = in_root({"rollback", "nothing.txt", "1"});
  EXPECT_EQ(unknown.code, 1) << unknown.serialize();
  EXPECT_THAT(*unknown.error, HasSubstr("Can't roll back nothing.txt."));
}

TEST_F(FileCommands, UnlockPassesTheServersReply) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}}), 1u);
  // The tests' own device takes the lock, so the command below releases one that this workspace
  // doesn't hold.
  project->checkout({"a.txt"});
  auto unlocked = in_root({"unlock", "-f", "a.txt"});
  EXPECT_EQ(unlocked.serialize(), R"({"code":0,"ok":true,"data":{"released":["a.txt"]},"error":null})");
  // Asserted before the list is indexed, since a missing request would make the next line read
  // past its end.
  ASSERT_EQ(project_requests("POST", "/unlock").size(), 1u);
  EXPECT_EQ(project_requests("POST", "/unlock")[0]["body"], R"({"paths":["a.txt"]})");
  EXPECT_EQ(text_in_root({"locks"}), R"({"code":0,"ok":true,"data":[],"error":null})");

  // The server has unlocked the file when the workspace's record of the server can't be brought up
  // to date afterwards: the reply still stands as the answer.
  project->checkout({"a.txt"});
  for (const char* route : {"/feed", "/tree"})
    ASSERT_TRUE(server->add_fault({{"path", "/api/projects/{project}" + std::string(route)}, {"status", 503}}));
  EXPECT_EQ(text_in_root({"unlock", "-f", "a.txt"}),
            R"({"code":0,"ok":true,"data":{"released":["a.txt"]},"error":null})");
  // The faults must go before locks is asked. Its empty list then shows that the second unlock
  // took effect on the server and wasn't only reported.
  ASSERT_TRUE(server->clear_faults());
  EXPECT_EQ(text_in_root({"locks"}), R"({"code":0,"ok":true,"data":[],"error":null})");
}

}  // namespace
}  // namespace norvane::exec
