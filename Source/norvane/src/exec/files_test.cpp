// The workspace-file commands through the executor against the test server: the frame's checks and
// their order, log, print and locks.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "exec/testutil.h"

namespace norvane::exec {
namespace {

using ::testing::HasSubstr;
using namespace testing;
using njson = nlohmann::json;

TEST_F(FileCommands, TheFrameChecksInItsOrder) {
  // Outside every workspace, with no project chosen: nothing selected.
  auto outside = pc.run({"locks"});
  EXPECT_EQ(outside.code, 5) << outside.serialize();
  EXPECT_THAT(*outside.error, HasSubstr("This folder isn't in a workspace"));
  // A working folder named past a NUL byte can't be read: the system would take the workspace before it.
  using namespace std::string_literals;
  auto past_nul = pc.run({"locks"}, {}, root.string() + "\0/../elsewhere"s);
  EXPECT_EQ(past_nul.code, 5) << past_nul.serialize();
  auto relative = pc.run({"-p", "Game", "locks", "a.txt"}, {}, root.string() + "\0"s);
  EXPECT_THAT(relative.error.value_or(""), HasSubstr("the folder you're in can't be read")) << relative.serialize();

  EXPECT_EQ(
      text_in_root({"unlock", "a.txt"}),
      R"({"code":1,"ok":false,"data":{"needs":"force"},"error":"Unlocking takes the files from whoever has them checked out, and they can no longer submit their changes; pass -f to unlock them."})");
  EXPECT_TRUE(project_requests("POST", "/unlock").empty());
  EXPECT_EQ(
      text_in_root({"submit", "-m", " \t "}),
      R"({"code":2,"ok":false,"data":null,"error":"A submit needs a description of what changed; pass -m \"...\" or --message-from FILE."})");
  EXPECT_EQ(text_in_root({"log", "//"}),
            R"({"code":2,"ok":false,"data":null,"error":"// doesn't name a file or folder; add one after the //."})");
  EXPECT_EQ(in_root({"locks", "../elsewhere"}).code, 2);
  // A NUL (a list file's, a request's) is in no name: refused before anything is looked up.
  EXPECT_EQ(
      text_in_root({"checkout", std::string("a\0b.png", 7)}),
      R"({"code":2,"ok":false,"data":null,"error":"a\\0b.png holds a NUL character, which no file or folder name can hold."})");
  // The top of the project is no file or folder to delete, move or roll back; it is named as typed.
  const std::pair<std::vector<std::string>, std::string> top[] = {
      {{"delete", "."}, "There's no . in this project, on the server or on disk."},
      {{"move", ".", "Art"}, "There's no . in this project, on the server or on disk."},
      {{"move", "../game", "Art", "--recorded"}, "There's no ../game in this project, on the server or on disk."},
      {{"move", "--split", "."}, ". isn't a move Norvane has recorded, so there's nothing to split."},
      {{"rollback", ".", "1"}, "There's no . in this project, on the server or on disk."},
  };
  for (const auto& [argv, error] : top)
    EXPECT_EQ(text_in_root(argv), R"({"code":1,"ok":false,"data":null,"error":")" + error + R"("})") << argv[1];
  EXPECT_TRUE(project_requests("GET", "/locks").empty());
  EXPECT_EQ(
      text_in_root({"print"}),
      R"({"code":2,"ok":false,"data":null,"error":"Name the file to print, such as 'norvane print Content/notes.txt'."})");
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(
        text_in_root({"print", "a.txt", "--hash", bad}),
        R"({"code":2,"ok":false,"data":null,"error":"That isn't a content hash; to see an earlier version, pass -r REVISION instead."})");
  }

  // The session comes before the command's own arguments.
  ASSERT_EQ(pc.run({"logout"}).code, 0);
  EXPECT_EQ(text_in_root({"print"}),
            R"({"code":3,"ok":false,"data":null,"error":")" + std::string(kNotSignedInText) + R"("})");
  EXPECT_EQ(in_root({"unlock", "a.txt"}).code, 3);
  // A password in the environment signs the workspace's account in.
  EXPECT_EQ(in_root({"log"}, {{"NORVANE_PASSWORD", kPassword}}).code, 0);
}

TEST_F(FileCommands, LogShowsRevisionsOrTheHistoryOfNamedFiles) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}}, "first\nmore"), 1u);
  ASSERT_EQ(project->commit({{"a.txt", "two"}, {"b.txt", "bee"}}), 2u);
  ASSERT_EQ(project->commit({{"b.txt", std::nullopt}}), 3u);

  auto revisions = data_of(in_root({"log"}))["revisions"];
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions[2]["number"], 1);
  EXPECT_EQ(revisions[2]["author"], "@boss");
  EXPECT_EQ(revisions[2]["description"], "first\nmore");
  EXPECT_EQ(revisions[1]["changes"], 2);
  EXPECT_TRUE(revisions[0]["date"].is_string());
  EXPECT_EQ(revisions[0].size(), 5u);

  auto histories = data_of(in_root({"log", "a.txt", "b.txt", "c.txt"}))["histories"];
  ASSERT_EQ(histories.size(), 3u);
  ASSERT_EQ(histories["a.txt"].size(), 2u);
  const njson& edit = histories["a.txt"][0];
  EXPECT_EQ(edit["change"], "edited");
  EXPECT_EQ(edit["revision"], 2);
  EXPECT_EQ(edit["hash"], ServerProject::id_of("two"));
  EXPECT_EQ(edit["size"], 3);
  EXPECT_EQ(histories["a.txt"][1]["change"], "added");
  EXPECT_EQ(histories["b.txt"][0]["change"], "deleted");
  EXPECT_FALSE(histories["b.txt"][0].contains("hash"));
  EXPECT_EQ(histories["c.txt"], njson::array());

  // The limits sent: the revision list by query, the histories in the body.
  const std::pair<std::vector<std::string>, std::string> limits[] = {
      {{"log"}, "?limit=50"},
      {{"log", "-n", "0"}, "?limit=1"},
      {{"log", "-n", "10000"}, "?limit=500"},
      {{"log", "-n", "7"}, "?limit=7"},
  };
  for (const auto& [argv, query] : limits) {
    ASSERT_EQ(in_root(argv).code, 0);
    EXPECT_EQ(project_requests("GET", "/log").back()["target"], "/api/projects/" + project->id() + "/log" + query);
  }
  const std::pair<std::vector<std::string>, std::string> bodies[] = {
      {{"log", "a.txt"}, R"({"paths":["a.txt"],"limit":1000})"},
      {{"log", "a.txt", "-n", "0"}, R"({"paths":["a.txt"],"limit":1})"},
      {{"log", "//a.txt", "-n", "10000"}, R"({"paths":["a.txt"],"limit":1000})"},
  };
  for (const auto& [argv, body] : bodies) {
    ASSERT_EQ(in_root(argv).code, 0);
    EXPECT_EQ(project_requests("POST", "/history").back()["body"], body);
  }
}

TEST_F(FileCommands, LogRefusesAHistoryAnswerWithARepeatedKey) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}}), 1u);
  const std::string entry = R"("change":"add","path":"a.txt","author":"@boss","at":"t","description":"d")";
  struct Case {
    std::string body;
    std::string key;
  };
  const Case cases[] = {
      {R"({"histories":{"a.txt":[{"revision":1,"revision":2,)" + entry + "}]}}", "revision"},
      {R"({"histories":{"a.txt":[{"revision":1,"size":1,"size":2,)" + entry + "}]}}", "size"},
      {R"({"histories":{},"histories":{"a.txt":[{"revision":1,)" + entry + "}]}}", "histories"},
  };
  for (const auto& [body, key] : cases) {
    ASSERT_TRUE(server->add_fault({{"path", "/api/projects/{project}/history"}, {"rawBody", body}}));
    auto log = in_root({"log", "a.txt"});
    EXPECT_NE(log.code, 0) << body << ": " << log.serialize();
    EXPECT_THAT(log.serialize(), HasSubstr("duplicate field `" + key + "`")) << body;
    ASSERT_TRUE(server->clear_faults());
  }
}

// a.txt is added at revision 2, edited at 5 and deleted at 9; b.txt changes in between.
class PrintVersions : public FileCommands {
 protected:
  void SetUp() override {
    FileCommands::SetUp();
    const std::map<std::string, std::optional<std::string>> at[] = {
        {{"b.txt", "1"}}, {{"a.txt", "a at 2"}}, {{"b.txt", "3"}}, {{"b.txt", "4"}},          {{"a.txt", "a at 5"}},
        {{"b.txt", "6"}}, {{"b.txt", "7"}},      {{"b.txt", "8"}}, {{"a.txt", std::nullopt}},
    };
    for (const auto& files : at) ASSERT_NE(project->commit(files), 0u);
  }
};

TEST_F(PrintVersions, ByRevisionFromTheHistory) {
  EXPECT_EQ(text_in_root({"print", "a.txt", "-r", "7"}),
            R"({"code":0,"ok":true,"data":{"bytes":6,"path":"a.txt","revision":7,"text":"a at 5"},"error":null})");
  EXPECT_EQ(in_root({"print", "a.txt", "-r", "4"}).serialize(),
            R"({"code":0,"ok":true,"data":{"bytes":6,"path":"a.txt","revision":4,"text":"a at 2"},"error":null})");
  const std::pair<std::string, std::string> refusals[] = {
      {"1", "a.txt didn't exist yet at revision 1; its first revision is 2."},
      {"9", "a.txt was deleted at revision 9; run 'norvane log a.txt' to see the revisions that have it."},
      {"10", "a.txt was deleted at revision 9, so it had no content at revision 10."},
  };
  for (const auto& [revision, message] : refusals) {
    EXPECT_EQ(text_in_root({"print", "a.txt", "-r", revision}),
              R"({"code":1,"ok":false,"data":null,"error":")" + message + R"("})");
  }
  EXPECT_EQ(text_in_root({"print", "nothing.txt", "-r", "3"}),
            R"({"code":1,"ok":false,"data":null,"error":"nothing.txt has no history on the server."})");
}

// The log a refusal points to names the file as a shell takes it: pasted, a name holding blanks or a
// shell's own characters is still one word and runs nothing of its own.
TEST_F(PrintVersions, PointsToTheLogWithTheNameQuotedForAShell) {
  const std::string odd = "$(touch pwned) it's.txt";
  ASSERT_NE(project->commit({{odd, "odd at 10"}}), 0u);
  ASSERT_NE(project->commit({{odd, std::nullopt}}), 0u);
  const std::string quoted = R"('$(touch pwned) it'\''s.txt')";
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"print", "//" + odd, "-r", "11"},
       odd + " was deleted at revision 11; run 'norvane log " + quoted + "' to see the revisions that have it."},
      {{"print", "//" + odd}, odd + " isn't on the server; run 'norvane log " + quoted + "' to see its history."},
  };
  for (const auto& [argv, message] : refusals) EXPECT_EQ(*pc.run(argv, {}, root.string()).error, message);
}

// The top of the project is no file: the refusals name it, and the log they point to is run as typed.
TEST_F(PrintVersions, AtTheTopOfTheProjectNamesIt) {
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"print", "."}, "The top of the project isn't on the server; run 'norvane log .' to see its history."},
      {{"print", ".", "-r", "3"}, "The top of the project has no history on the server."},
  };
  for (const auto& [argv, message] : refusals) {
    EXPECT_EQ(text_in_root(argv), R"({"code":1,"ok":false,"data":null,"error":")" + message + R"("})");
  }
  std::filesystem::create_directories(root / "sub");
  EXPECT_THAT(*pc.run({"print", ".."}, {}, (root / "sub").string()).error,
              HasSubstr("run 'norvane log ..' to see its history."));
}

TEST_F(PrintVersions, ByHashShownAsTextOrSaved) {
  std::string upper = ServerProject::id_of("a at 2");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(text_in_root({"print", "a.txt", "--hash", upper}),
            R"({"code":0,"ok":true,"data":{"bytes":6,"path":"a.txt","text":"a at 2"},"error":null})");
  EXPECT_EQ(text_in_root({"print", "a.txt", "--hash", ServerProject::id_of("never stored")}),
            R"({"code":1,"ok":false,"data":null,"error":"The server no longer has that version of a.txt."})");

  std::filesystem::create_directories(root / "sub");
  auto saved = pc.run({"print", "//a.txt", "-r", "6", "-o", "copy.txt"}, {}, (root / "sub").string());
  EXPECT_EQ(saved.serialize(),
            R"({"code":0,"ok":true,"data":{"bytes":6,"out":"copy.txt","path":"a.txt","revision":6},"error":null})");
  EXPECT_EQ(file_text(root / "sub" / "copy.txt"), "a at 5");
}

// Every partial download beneath the folder, by name.
std::vector<std::string> partials_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.path().filename().string().ends_with(".norvane-part")) out.push_back(e.path().string());
  return out;
}

TEST_F(PrintVersions, AFailedSaveLeavesNothingOfItBehind) {
  const auto here = root / "sub";
  std::filesystem::create_directories(here / "folder");
  { std::ofstream(here / "folder" / "mine.txt") << "mine"; }
  { std::ofstream(here / "kept.txt") << "the user's"; }
  std::filesystem::create_directory_symlink(here / "folder", here / "to-folder");
  // Targets that can't be replaced by a file (a link to a folder is the folder it leads to), and a
  // fetch the server refuses.
  struct Case {
    std::string out;
    bool refused;
  };
  const Case cases[] = {{".", false},         {"..", false},         {"folder", false}, {"folder/", false},
                        {"to-folder", false}, {"to-folder/", false}, {"kept.txt", true}};
  for (const auto& [out, refused] : cases) {
    if (refused) {
      for (const char* route : {"/chunks/fetch", "/chunks/urls"})
        ASSERT_TRUE(server->add_fault({{"path", "/api/projects/{project}" + std::string(route)}, {"status", 403}}));
    }
    auto saved = pc.run({"print", "//a.txt", "-r", "6", "-o", out}, {}, here.string());
    EXPECT_NE(saved.code, 0) << out << ": " << saved.serialize();
    EXPECT_EQ(partials_in(root), std::vector<std::string>{}) << out;
    ASSERT_TRUE(server->clear_faults());
  }
  EXPECT_EQ(file_text(here / "folder" / "mine.txt"), "mine");
  EXPECT_EQ(file_text(here / "kept.txt"), "the user's");
  EXPECT_TRUE(std::filesystem::is_symlink(here / "to-folder"));

  // A partial file that was there before the save is not the save's to remove.
  const auto before = here / (".kept.txt." + ServerProject::id_of("a at 5").substr(0, 12) + ".norvane-part");
  { std::ofstream(before) << "earlier"; }
  for (const char* route : {"/chunks/fetch", "/chunks/urls"})
    ASSERT_TRUE(server->add_fault({{"path", "/api/projects/{project}" + std::string(route)}, {"status", 403}}));
  EXPECT_NE(pc.run({"print", "//a.txt", "-r", "6", "-o", "kept.txt"}, {}, here.string()).code, 0);
  EXPECT_TRUE(std::filesystem::exists(before));
  EXPECT_EQ(file_text(here / "kept.txt"), "the user's");
}

TEST_F(PrintVersions, ASaveGoesThroughALinkToAFolderInThePathTyped) {
  std::filesystem::create_directories(pc.dir() / "real");
  std::filesystem::create_directory_symlink(pc.dir() / "real", pc.dir() / "link");
  const auto out = (pc.dir() / "link" / "x.txt").string();
  auto saved = pc.run({"print", "//a.txt", "-r", "6", "-o", out}, {}, root.string());
  ASSERT_EQ(saved.code, 0) << saved.serialize();
  EXPECT_EQ(file_text(pc.dir() / "real" / "x.txt"), "a at 5");
  EXPECT_TRUE(std::filesystem::is_symlink(pc.dir() / "link"));
}

TEST_F(FileCommands, OnlyTextIsShown) {
  const std::string binary("a\0b", 3), broken = "caf\xC3";
  ASSERT_EQ(project->commit({{"zero.bin", binary}, {"broken.txt", broken}, {"empty.txt", ""}}), 1u);
  for (const char* path : {"zero.bin", "broken.txt"}) {
    EXPECT_EQ(text_in_root({"print", path, "-r", "1"}),
              R"({"code":1,"ok":false,"data":null,"error":")" + std::string(path) +
                  R"( isn't text, so it can't be shown here; pass -o FILE to save it to a file."})");
  }
  EXPECT_EQ(text_in_root({"print", "empty.txt", "-r", "1"}),
            R"({"code":0,"ok":true,"data":{"bytes":0,"path":"empty.txt","revision":1,"text":""},"error":null})");
  // Saved, the bytes come out as they are.
  ASSERT_EQ(in_root({"print", "zero.bin", "-r", "1", "-o", (pc.dir() / "zero.out").string()}).code, 0);
  EXPECT_EQ(file_text(pc.dir() / "zero.out"), binary);
}

TEST_F(FileCommands, LocksOfTheNamedPaths) {
  EXPECT_EQ(text_in_root({"locks"}), R"({"code":0,"ok":true,"data":[],"error":null})");
  ASSERT_EQ(project->commit({{"Art/x.png", "x"}, {"Art2", "a"}, {"Artwork/y.png", "y"}, {"Zed", "z"}}), 1u);
  project->checkout({"Art/x.png", "Artwork/y.png", "Art2"});
  auto all = data_of(in_root({"locks"}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].size(), 4u);
  EXPECT_EQ(all[0]["holder"], "@boss");
  EXPECT_TRUE(all[0]["deviceName"].is_string());
  auto art = data_of(in_root({"locks", "Art", "Zed"}));
  ASSERT_EQ(art.size(), 1u);
  EXPECT_EQ(art[0]["path"], "Art/x.png");
  // The project top holds every path.
  EXPECT_EQ(data_of(in_root({"locks", "."})).size(), 3u);

  // A token the server let lapse is renewed once from the remembered sign-in.
  ASSERT_EQ(server->control("POST", "/_control/expire", {{"all", true}}).status, 200);
  auto renewed = in_root({"locks", "Artwork"});
  ASSERT_EQ(renewed.code, 0) << renewed.serialize();
  EXPECT_EQ(data_of(renewed)[0]["path"], "Artwork/y.png");
}

// The server ends the session once a revert has released its check-out, or once a submit has made its
// revision, and nothing remembered can resume it: the command's failure stands. Run again from the
// password, it would find nothing left to do and answer that nothing was done.
TEST_F(FileCommands, AChangeMadeBeforeTheSessionEndedIsNotRunAgain) {
  ASSERT_EQ(project->commit({{"a.txt", "one"}}), 1u);
  const Env password{{"NORVANE_PASSWORD", kPassword}};
  // Signed in from the password alone: the remembered sign-in is gone.
  ASSERT_EQ(in_root({"login", "--user", "boss"}, password).code, 0);
  ASSERT_EQ(in_root({"pull"}, password).code, 0);
  const struct {
    const char* what;
    std::vector<std::string> argv;
    const char* route;  // the change, made once
    bool edit;
    int code;
    std::string error;
  } cases[] = {
      {"revert", {"revert", "a.txt"}, "/release", false, 3, std::string(kNotSignedInText)},
      {"submit",
       {"submit", "-m", "two", "a.txt"},
       "/submits/",
       true,
       1,
       "Submitted revision 2, but the server's file list couldn't be read again afterwards: You're not signed in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(in_root({"checkout", "a.txt"}, password).code, 0);
    if (c.edit) std::ofstream(root / "a.txt") << "two";
    const auto made = project_requests("POST", c.route).size();
    // The refresh after the change is refused; the one before it is not.
    ASSERT_TRUE(server->add_fault({{"method", "GET"},
                                   {"path", "/api/projects/{project}/feed"},
                                   {"skip", 1},
                                   {"count", 1},
                                   {"status", 401},
                                   {"code", "not-signed-in"},
                                   {"error", "Your session has ended."}}));
    const auto ran = in_root(c.argv, password);
    ASSERT_TRUE(server->clear_faults());
    EXPECT_EQ(ran.code, c.code) << ran.serialize();
    EXPECT_EQ(ran.error.value_or(""), c.error);
    EXPECT_GT(project_requests("POST", c.route).size(), made);
    EXPECT_EQ(in_root({"locks"}, password).serialize(), R"({"code":0,"ok":true,"data":[],"error":null})");
  }
  EXPECT_EQ(data_of(in_root({"log"}, password))["revisions"].size(), 2u);
}

TEST_F(FileCommands, StatusFromTheServerAndFromWhatItLastKnew) {
  ASSERT_EQ(project->commit({{"Content/a.png", "a"}, {"Content/sub/b.png", "b"}, {"Contents/c.png", "c"}}), 1u);
  // Nothing is here yet: the server's files count as not here, and nothing else is reported.
  EXPECT_EQ(text_in_root({"status"}), R"({"code":0,"ok":true,"data":{"files":[],"notHere":3},"error":null})");
  EXPECT_EQ(text_in_root({"status", "Content"}),
            R"({"code":0,"ok":true,"data":{"files":[],"notHere":2},"error":null})");
  EXPECT_EQ(text_in_root({"--json", "status"}), R"({"code":0,"ok":true,"data":[],"error":null})");
  // A path that exists nowhere: refused in the text form, nothing listed with --json.
  EXPECT_EQ(
      text_in_root({"status", "nowhere.txt"}),
      R"({"code":1,"ok":false,"data":null,"error":"There's no nowhere.txt in this project, on the server or on disk."})");
  EXPECT_EQ(text_in_root({"--json", "status", "nowhere.txt"}), R"({"code":0,"ok":true,"data":[],"error":null})");
  { std::ofstream(root / "new.txt") << "new"; }
  auto listed = data_of(in_root({"status"}));
  ASSERT_EQ(listed["files"].size(), 1u) << listed;
  EXPECT_EQ(listed["files"][0], (njson{{"detail", nullptr}, {"path", "new.txt"}, {"status", "notAdded"}}));

  // The server out of reach: what the workspace last knew, as a failure.
  ASSERT_TRUE(server->stop());
  auto offline = in_root({"status"});
  EXPECT_EQ(offline.code, 4) << offline.serialize();
  ASSERT_TRUE(offline.error);
  EXPECT_THAT(*offline.error, ::testing::EndsWith(" This is what Norvane knew when it last reached the server."));
  EXPECT_EQ(data_of(offline)["files"].size(), 1u);
}

// Server files found on disk are here, whatever their content; the others still count, within the
// named paths too.
TEST_F(FileCommands, StatusCountsOnlyTheServerFilesNeitherOnDiskNorTracked) {
  ASSERT_EQ(project->commit({{"Content/a.png", "a"}, {"Content/sub/b.png", "b"}, {"Contents/c.png", "c"}}), 1u);
  std::filesystem::create_directories(root / "Content");
  std::filesystem::create_directories(root / "Contents");
  { std::ofstream(root / "Content/a.png") << "other"; }
  { std::ofstream(root / "Contents/c.png") << "c"; }
  { std::ofstream(root / "Content/a.txt") << "mine"; }
  EXPECT_EQ(data_of(in_root({"status"}))["notHere"], 1);
  EXPECT_EQ(data_of(in_root({"status", "Content"}))["notHere"], 1);
  EXPECT_EQ(data_of(in_root({"status", "Contents"}))["notHere"], 0);
}

// Twenty nested folders of 250-byte names beneath `top`, one file at the bottom: a path longer than
// the system opens by name. Made and removed through descriptors, for the same reason.
class DeepTree {
 public:
  explicit DeepTree(const std::filesystem::path& top) {
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 20; ++i) {
      ::mkdirat(fds_.back(), kName.c_str(), 0755);
      fds_.push_back(::openat(fds_.back(), kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      path += kName + "/";
    }
    ::close(::openat(fds_.back(), "f.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  ~DeepTree() {
    ::unlinkat(fds_.back(), "f.txt", 0);
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], kName.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_.front());
  }
  std::string path;  // the folders' project path, with a trailing "/"

 private:
  const std::string kName = std::string(250, 'd');
  std::vector<int> fds_;
};

// What the scan couldn't take in is named, with why, where it would otherwise be left out without a
// word: a name that isn't Unicode, a folder too deep to open.
TEST_F(FileCommands, StatusNamesWhatTheScanCouldNotTakeIn) {
  { std::ofstream(root / "bad\xff.txt") << "x"; }
  const DeepTree deep(root);
  auto listed = data_of(in_root({"status"}))["files"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0], (njson{{"detail", {{"reason", "the name isn't valid Unicode"}}},
                              {"path", "bad\xEF\xBF\xBD.txt"},
                              {"status", "namingIssue"}}));
  EXPECT_EQ(listed[1]["status"], "namingIssue");
  EXPECT_TRUE(deep.path.starts_with(listed[1]["path"].get<std::string>())) << listed[1]["path"];
  EXPECT_THAT(listed[1]["detail"]["reason"].get<std::string>(), HasSubstr("File name too long"));
  // Named paths narrow them as they do every entry.
  EXPECT_EQ(data_of(in_root({"--json", "status", "bad.txt"})), njson::array());
}

}  // namespace
}  // namespace norvane::exec
