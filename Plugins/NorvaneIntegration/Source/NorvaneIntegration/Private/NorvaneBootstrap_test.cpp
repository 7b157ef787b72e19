// Finding `norvane` and ensuring the service, against a scripted stand-in program and the real one.
#include "NorvaneBootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "Core/EditorHost.h"
#include "NorvanePipe.h"

namespace {

namespace fs = std::filesystem;

// These tests drive the search for the program, single runs of it and the ensure call, mostly
// against a scripted program copied into a temporary tree and finally against the real one. The
// fixture points HOME, PATH and the script folder into that tree; a test writes script files,
// calls the bootstrap, then checks the result, the recorded arguments and the log lines.
// Environment, current folder, timings and log belong to the whole process, so tests restore or
// drain what they change.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Missing parent folders are created, and an existing file is replaced whole, so a table-driven
// test can rewrite the same script file for each case.
void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

FString T(const std::string& utf8) {
  return FString::FromUtf8(utf8);
}

// Environment variables set for one test and put back after it.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records its old value. A test that sets NORVANE_BINARY
    // several times still gets back what was there before the test, not its own earlier setting.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // A variable that did not exist before is removed again, not left as an empty string. As a
  // member of the fixture this object is destroyed after TearDown has run.
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // An entry holding nullopt means the variable was unset when first changed.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives each test its own temporary tree, environment and timings, with helpers to install the
// scripted program, feed it and read back its runs and log lines.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/norvane-bootstrap-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Only .local is made, without bin, so the install folder holds no program until a test puts
    // one there.
    fs::create_directories(home() / ".local");
    fs::create_directories(script_dir());
    env_.set("HOME", home().string());
    // A value inherited from the shell that started the tests would win over every other place
    // searched.
    env_.set("NORVANE_BINARY", std::nullopt);
    // The tree's own bin comes first; the system folders stay because the shell scripts written by
    // the flood test need head and tr.
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("FAKE_NORVANE_DIR", script_dir().string());
    saved_timings_ = FNorvaneBootstrap::Timings();
    FNorvaneBootstrap::Timings().PollSeconds = 0.002;
    // Lines logged before this test are thrown away, since several tests compare the complete list
    // of lines.
    EditorHost::TakeLogLines();
  }
  void TearDown() override {
    FNorvaneBootstrap::Timings() = saved_timings_;
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path script_dir() const { return root_ / "script"; }

  // The scripted program as FOLDER/norvane.
  fs::path install_fake(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path program = folder / "norvane";
    fs::copy_file(FAKE_NORVANE, program, fs::copy_options::overwrite_existing);
    // The execute bit matters: the PATH search passes over a file the user cannot execute.
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  void script(const std::string& file, const std::string& text) { write_file(script_dir() / file, text); }

  // The arguments of every run of the scripted program.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    // The order of a directory listing is unspecified, so tests look at the arguments of a run
    // only after checking that there was exactly one.
    for (const auto& entry : fs::directory_iterator(script_dir())) {
      // The script files live in the same folder as the records of runs; only names starting with
      // "call-" are records.
      if (!entry.path().filename().string().starts_with("call-")) continue;
      std::vector<std::string> args;
      // Arguments are split at NUL bytes, which no argument can contain, so spaces, quotes and
      // tabs inside one come through unchanged.
      std::string text = read_file(entry.path()), arg;
      std::istringstream in(text);
      while (std::getline(in, arg, '\0')) args.push_back(arg);
      out.push_back(args);
    }
    return out;
  }

  // The log lines of LogNorvaneBootstrap at a verbosity, as UTF-8.
  static std::vector<std::string> lines(ELogVerbosity::Type verbosity) {
    std::vector<std::string> out;
    // Taking the lines empties the log for all verbosities at once. Asking for Error and then for
    // Display would find nothing the second time; a loop that asks once per case sees only that
    // case's lines.
    for (const auto& line : EditorHost::TakeLogLines())
      if (line.Category.Equals(TEXT("LogNorvaneBootstrap")) && line.Verbosity == verbosity)
        out.push_back(line.Text.ToUtf8());
    return out;
  }

  fs::path root_;
  ScopedEnvironment env_;
  FNorvaneRunTimings saved_timings_;
};

// Three copies are installed at once, so the returned path shows which place won. Accepting the
// copy on PATH would take a `--version` run, so the empty call list also shows that the search
// ended before PATH.
TEST_F(Bootstrap, TheOverrideWinsWithoutAVersionRunThenTheInstallFolderThenPath) {
  const fs::path chosen = install_fake(root_ / "elsewhere");
  const fs::path installed = install_fake(home() / ".local" / "bin");
  install_fake(root_ / "bin");

  env_.set("NORVANE_BINARY", chosen.string());
  EXPECT_EQ(FNorvaneBootstrap::FindCli().ToUtf8(), chosen.string());

  // An override naming no file is ignored.
  env_.set("NORVANE_BINARY", (root_ / "missing").string());
  EXPECT_EQ(FNorvaneBootstrap::FindCli().ToUtf8(), installed.string());
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bootstrap, ARelativeOverrideRunsTheFileThatWasChecked) {
  // The override names a program in the editor's current folder; the editor's own folder holds
  // another file of that name, which was never checked and must not be what runs.
  const fs::path cwd = root_ / "cwd";
  const fs::path checked = install_fake(cwd / "tools");
  install_fake(root_ / "editor" / "tools");
  install_fake(cwd / "\\tools");
  // The base folder holds its own tools/norvane, so resolving the name against it would also find
  // a file, but the wrong one; the returned path tells the two apart.
  EditorHost::SetBaseDir(T((root_ / "editor").string() + "/"));
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  std::vector<std::pair<std::string, std::string>> found;
  // The second name begins with a backslash, which is an ordinary character here. It has to lead
  // to the folder really called "\tools" and not be turned into a separator.
  for (const std::string& name : {std::string("tools/norvane"), std::string("\\tools/norvane")}) {
    env_.set("NORVANE_BINARY", name);
    found.emplace_back(name, FNorvaneBootstrap::FindCli().ToUtf8());
  }
  // The current folder and the base folder are shared by the whole process, so both are put back
  // before the results are checked.
  fs::current_path(before);
  EditorHost::SetBaseDir(FString());
  EXPECT_EQ(found[0].second, checked.string());
  EXPECT_EQ(found[1].second, (cwd / "\\tools" / "norvane").string());
  EXPECT_TRUE(calls().empty());
}

// The install folder is empty, so the search reaches PATH. The result has to be the full path of
// the candidate, and the recorded arguments show that one `--version` run, and nothing else, was
// made.
TEST_F(Bootstrap, OnPathTheProgramIsStartedByItsFullPathAfterAVersionRunThatExitedZero) {
  const fs::path on_path = install_fake(root_ / "bin");
  script("version.out", "norvane 0.5.1\n");
  EXPECT_EQ(FNorvaneBootstrap::FindCli().ToUtf8(), on_path.string());
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], std::vector<std::string>{"--version"});
}

TEST_F(Bootstrap, APathEntryHoldingAFileThatCannotRunIsPassedOver) {
  // An earlier entry holds a file of the program's name that is no program (not executable), as the
  // system's own program search passes over it.
  write_file(root_ / "first" / "norvane", "not a program\n");
  // Without execute permission the candidate is skipped before any run. Had it been tried, its
  // failure would have ended the search with an empty result, because the first candidate that is
  // run decides, and the good copy in bin would not be reached.
  fs::permissions(root_ / "first" / "norvane", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path on_path = install_fake(root_ / "bin");
  env_.set("PATH", (root_ / "first").string() + ":" + (root_ / "bin").string() + ":/usr/bin:/bin");
  script("version.out", "norvane 0.5.1\n");
  EXPECT_EQ(FNorvaneBootstrap::FindCli().ToUtf8(), on_path.string());
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], std::vector<std::string>{"--version"});
}

TEST_F(Bootstrap, ARelativePathEntryIsNeverSearched) {
  // A program planted in the editor's current folder, reachable through "." or a relative entry (a
  // name beginning with a backslash is an ordinary relative name here).
  install_fake(root_ / "planted");
  install_fake(root_ / "planted" / "\\planted");
  env_.set("PATH", std::string(".:planted:\\planted:/usr/bin:/bin"));
  const fs::path before = fs::current_path();
  // From this folder "." leads to the first planted copy and "\planted" to the second, so
  // searching relative entries would find a program.
  fs::current_path(root_ / "planted");
  const FString found = FNorvaneBootstrap::FindCli();
  fs::current_path(before);
  EXPECT_TRUE(found.IsEmpty()) << found.ToUtf8();
  // An empty path alone would not prove enough, since a rejected version run gives one too. No
  // recorded call means that no planted copy was started.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bootstrap, AHomeGivenAsARelativeNameIsNoInstallFolder) {
  // HOME names a folder of the editor's current folder, where a program of that name was planted: like
  // a relative PATH entry it is passed over, and the program on PATH is the one found.
  install_fake(root_ / "cwd" / "home" / ".local" / "bin");
  const fs::path on_path = install_fake(root_ / "bin");
  script("version.out", "norvane 0.5.1\n");
  // Resolved from the folder cwd, this would name cwd/home/.local/bin, where a copy waits. Install
  // folders come before PATH, so that copy would win if a relative HOME counted.
  env_.set("HOME", "home");
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "cwd");
  const FString found = FNorvaneBootstrap::FindCli();
  // Asked while the current folder is still the one with the planted copy, so that the relative
  // HOME would resolve if it were used.
  const TArray<FString> folders = FNorvaneBootstrap::CandidateFolders();
  fs::current_path(before);
  EXPECT_EQ(found.ToUtf8(), on_path.string());
  EXPECT_TRUE(folders.IsEmpty());
}

TEST_F(Bootstrap, AVersionRunIsAcceptedOnlyWithExitStatusZero) {
  const fs::path on_path = install_fake(root_ / "bin");
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool accepted;
    std::string error_line;  // empty: none
  };
  // Acceptance and the Error line are separate matters. Exit 0 without output is accepted yet
  // logged, since empty output is reported whatever the status. "nope" and its newline make the 5
  // bytes of the third case. The killed run has output but no status: it is rejected, and only a
  // Verbose line is written, so no Error line is expected.
  const std::vector<Case> cases = {
      {"prints its version", {{"version.out", "norvane 0.5.1\n"}}, true, ""},
      {"exits 0 and prints nothing", {}, true, "`norvane --version` exited 0; stdout was 0 bytes"},
      {"exits 3",
       {{"version.out", "nope\n"}, {"version.code", "3"}},
       false,
       "`norvane --version` exited 3; stdout was 5 bytes"},
      {"is killed without an exit status", {{"version.out", "norvane 0.5.1\n"}, {"version.signal", ""}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder removes the previous case's files; a leftover version.code of 3 would
    // otherwise make the next case fail too.
    fs::remove_all(script_dir());
    fs::create_directories(script_dir());
    for (const auto& [file, text] : c.files) script(file, text);
    EXPECT_EQ(FNorvaneBootstrap::FindCli().ToUtf8(), c.accepted ? on_path.string() : std::string());
    const auto errors = lines(ELogVerbosity::Error);
    if (c.error_line.empty())
      EXPECT_TRUE(errors.empty()) << errors.front();
    else
      EXPECT_EQ(errors, std::vector<std::string>{c.error_line});
  }
}

TEST_F(Bootstrap, AHungRunIsStoppedAtItsTimeLimit) {
  install_fake(root_ / "bin");
  script("version.hang", "");
  // The limit is printed with no decimals, so 0.2 appears as "0s" in the expected line.
  FNorvaneBootstrap::Timings().VersionSeconds = 0.2;
  EXPECT_TRUE(FNorvaneBootstrap::FindCli().IsEmpty());
  const auto errors = lines(ELogVerbosity::Error);
  // More than one Error line may be present: the stopped run printed nothing, so the report on its
  // empty output follows the time limit line. Only the first is examined.
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("--version` did not finish within 0s and was stopped"), std::string::npos) << errors[0];

  // The same for the ensure run: the service client hears that nothing came back.
  env_.set("NORVANE_BINARY", install_fake(root_ / "elsewhere").string());
  script("ensure.hang", "");
  FNorvaneBootstrap::Timings().EnsureSeconds = 0.2;
  // The override skips the version run, which is still scripted to hang. A run stopped at its
  // limit counts as started, so the ensure goes on to parse empty output and reports that, not
  // that the program could not be run.
  const FNorvaneEnsureResult result = FNorvaneBootstrap::EnsureDaemon(TEXT("/projects/Moon"));
  EXPECT_EQ(result.Kind, ENorvaneEnsureKind::OtherFailure);
  EXPECT_TRUE(result.Message.Equals(TEXT("Norvane produced no output. See the log for its exit code and error.")));
}

// A child that writes more than the limit is stopped, whether it would have ended by itself or not:
// the editor keeps no more than the limit of it, and the run has no exit status (it did not succeed).
TEST_F(Bootstrap, ARunThatWritesMoreThanTheLimitIsStoppedAndKeepsOnlyTheLimit) {
  // 1 << 20 is 1048576 bytes, an eighth of what each child tries to write.
  FNorvaneBootstrap::Timings().OutputLimitBytes = 1 << 20;
  // Each child writes 8 MiB at most, so that nothing floods the machine whatever happens.
  const std::string flood = "head -c 8388608 /dev/zero | tr '\\0' x\n";
  // The first child ends by itself after its output; the second stays alive as a sleep, so only
  // being stopped ends it early. Both have to give the same result, whether the excess is noticed
  // while the child runs or in the last read after it ended.
  for (const auto& [name, end] :
       std::vector<std::pair<std::string, std::string>>{{"exits", "exit 0\n"}, {"waits", "exec sleep 600\n"}}) {
    SCOPED_TRACE(name);
    const fs::path program = root_ / ("flood-" + name);
    write_file(program, "#!/bin/sh\n" + flood + end);
    fs::permissions(program, fs::perms::owner_all);
    // The status and the flag start with values the run must overwrite: got_code is true here and
    // has to come back false.
    int32 code = -1;
    FString out;
    bool got_code = true;
    // No time limit is passed, so the output limit alone has to stop the sleeping child.
    ASSERT_TRUE(FNorvaneBootstrap::RunProcess(T(program.string()), TEXT("verb"), code, out, got_code));
    EXPECT_FALSE(got_code);
    // Len counts characters, which equals bytes here because the output is nothing but the
    // one-byte letter x.
    EXPECT_EQ(out.Len(), 1 << 20);
    const auto errors = lines(ELogVerbosity::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("wrote more than 1048576 bytes"), std::string::npos) << errors[0];
  }
}

TEST_F(Bootstrap, AMissingProgramIsReportedWithWhereItWasLookedFor) {
  env_.set("NORVANE_BINARY", (root_ / "missing").string());
  const FNorvaneEnsureResult result = FNorvaneBootstrap::EnsureDaemon(TEXT("/projects/Moon"));
  EXPECT_EQ(result.Kind, ENorvaneEnsureKind::CliMissing);
  EXPECT_TRUE(result.Message.Equals(TEXT("Norvane is not installed, or could not be found on this machine.")));
  // The whole list is compared, so order matters: the advice, one line for each install folder,
  // then the note on PATH with the override's current value.
  EXPECT_EQ(lines(ELogVerbosity::Error),
            (std::vector<std::string>{
                "could not find 'norvane'. Set NORVANE_BINARY to its full path, or put it in one of:",
                "    " + (home() / ".local" / "bin").string(),
                "  (PATH was also tried. NORVANE_BINARY is currently '" + (root_ / "missing").string() + "')"}));
}

TEST_F(Bootstrap, EachKindOfEnsureAnswer) {
  env_.set("NORVANE_BINARY", install_fake(root_ / "elsewhere").string());
  // The address is escaped for JSON, so it decodes to \\.\pipe\norvane-1. The same data serves the
  // ready case and the one with a warning in front, so the warning line is what makes the latter
  // unreadable. The field "populated" is not read by the ensure.
  const std::string ready_data =
      R"("address":"\\\\.\\pipe\\norvane-1","configDir":"/c","daemonVersion":"0.5.1","populated":true,)"
      R"("protocol":1,"spawned":true,"tokenPath":"/c/daemon/tokens/w1","workspace":"/projects/Moon")";
  struct Case {
    std::string name, out;
    int exit_code;
    ENorvaneEnsureKind kind;
    std::string message;
  };
  // The code inside the answer decides the kind, and the exit status is used only when that field
  // is absent: {"ok":false,"error":""} with exit 5 still gives ErrorCode5. An empty error text is
  // replaced by the general sentence. An answer with ok set still fails when its data or address
  // is missing.
  const std::vector<Case> cases = {
      {"ready",
       R"({"code":0,"ok":true,"data":{)" + ready_data +
           R"(},"error":null})"
           "\n",
       0, ENorvaneEnsureKind::Ready, ""},
      {"no address",
       R"({"code":0,"ok":true,"data":{"address":"","tokenPath":"/t","workspace":"/w","protocol":1},"error":null})", 0,
       ENorvaneEnsureKind::OtherFailure, "Norvane did not say where its daemon is listening."},
      {"no data", R"({"code":0,"ok":true,"error":null})", 0, ENorvaneEnsureKind::OtherFailure,
       "Norvane reported success but said nothing about the daemon."},
      {"not in a workspace",
       R"({"code":5,"ok":false,"data":null,"error":"/projects/Moon isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one."})",
       5, ENorvaneEnsureKind::ErrorCode5,
       "/projects/Moon isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one."},
      {"no code, exit 5", R"({"ok":false,"error":""})", 5, ENorvaneEnsureKind::ErrorCode5,
       "Norvane could not start its daemon."},
      {"no code, exit 1", R"({"ok":false,"error":"the Norvane daemon didn't start within 10 s"})", 1,
       ENorvaneEnsureKind::OtherFailure, "the Norvane daemon didn't start within 10 s"},
      {"a warning before the answer", "warning: low disk\n{\"code\":0,\"ok\":true,\"data\":{" + ready_data + "}}", 0,
       ENorvaneEnsureKind::OtherFailure, "Norvane returned something this plugin could not read."},
      {"no output", "", 1, ENorvaneEnsureKind::OtherFailure,
       "Norvane produced no output. See the log for its exit code and error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for each case, so no output or exit status carries over from the
    // one before.
    script("ensure.out", c.out);
    script("ensure.code", std::to_string(c.exit_code));
    const FNorvaneEnsureResult result = FNorvaneBootstrap::EnsureDaemon(TEXT("/projects/Moon"));
    EXPECT_EQ(result.Kind, c.kind);
    EXPECT_EQ(result.Message.ToUtf8(), c.message);
    if (c.kind == ENorvaneEnsureKind::Ready) {
      EXPECT_EQ(result.Address.ToUtf8(), "\\\\.\\pipe\\norvane-1");
      EXPECT_EQ(result.TokenPath.ToUtf8(), "/c/daemon/tokens/w1");
      EXPECT_EQ(result.Workspace.ToUtf8(), "/projects/Moon");
      EXPECT_EQ(result.DaemonVersion.ToUtf8(), "0.5.1");
      EXPECT_EQ(result.ConfigDir.ToUtf8(), "/c");
      EXPECT_EQ(result.Protocol, 1);
      EXPECT_TRUE(result.bSpawned);
      EXPECT_EQ(lines(ELogVerbosity::Display),
                (std::vector<std::string>{"using norvane at " + (root_ / "elsewhere" / "norvane").string(),
                                          "daemon ready for /projects/Moon (0.5.1, protocol 1)",
                                          "  reading Norvane state from: /c"}));
    }
    // Failing cases leave log lines behind; dropping them keeps the exact comparison for a ready
    // case independent of its place in the table.
    EditorHost::TakeLogLines();
  }
}

TEST_F(Bootstrap, AProjectFolderOfAnyNameArrivesAsOneArgument) {
  env_.set("NORVANE_BINARY", install_fake(root_ / "elsewhere").string());
  // The names cover a space, quotes followed by something that looks like an option, a backslash
  // at the very end, backslashes directly before quotes, and characters outside ASCII with a tab.
  for (const std::string& folder : {std::string("/projects/Moon Base"), std::string("/projects/say \"hi\" --json"),
                                    std::string("/projects/back\\slash\\"), std::string("/projects/\\\"quoted\\\""),
                                    std::string("/projects/Mönd \xe2\x80\x94 \t tab")}) {
    SCOPED_TRACE(folder);
    fs::remove_all(script_dir());
    fs::create_directories(script_dir());
    // The result is ignored: the cleared folder holds no scripted answer, and only the recorded
    // arguments matter.
    FNorvaneBootstrap::EnsureDaemon(T(folder));
    ASSERT_EQ(calls().size(), 1u);
    // The folder has to be the third of exactly four arguments. A quoting mistake would split it,
    // change its text or let its "--json" become an argument of its own.
    EXPECT_EQ(calls()[0], (std::vector<std::string>{"daemon", "ensure", folder, "--json"}));
  }
}

TEST_F(Bootstrap, ACharacterSplitBetweenTwoReadsArrivesWhole) {
  env_.set("NORVANE_BINARY", install_fake(root_ / "elsewhere").string());
  const std::string answer =
      R"({"code":0,"ok":true,"data":{"address":"\\\\.\\pipe\\norvane-1","tokenPath":"/c/t","workspace":"/projects/Mönd"}})";
  // In UTF-8 ö takes two bytes, and find returns the position of the first. One more ends the
  // first part just after that byte, leaving the second byte to open ensure.out2.
  const std::size_t split = answer.find("ö") + 1;  // between the two bytes of ö
  script("ensure.out", answer.substr(0, split));
  script("ensure.out2", answer.substr(split));
  const FNorvaneEnsureResult result = FNorvaneBootstrap::EnsureDaemon(TEXT("/projects/Mönd"));
  EXPECT_EQ(result.Kind, ENorvaneEnsureKind::Ready) << result.Message.ToUtf8();
  // Decoding each part separately would put replacement characters where the ö belongs. The JSON
  // would still parse, so the text itself has to be compared.
  EXPECT_EQ(result.Workspace.ToUtf8(), "/projects/Mönd");
}

// The real program: a linked workspace (its folder's name needs quoting), the service started for it,
// and its pipe opened with the token it names; a folder outside every workspace is code 5.
TEST_F(Bootstrap, TheRealProgramEnsuresTheServiceForALinkedWorkspace) {
  // The name holds spaces, quotes and a letter outside ASCII, so it tests both the argument
  // quoting and the JSON below.
  const fs::path workspace = root_ / "work" / "Moon \"β\" base";
  fs::create_directories(workspace / "Game");
  const fs::path config = root_ / "config";
  // Quotes in the path need a backslash inside JSON: Moon "β" base is written as Moon \"β\" base.
  write_file(config / "workspaces.json",
             R"({"formatVersion":1,"workspaces":[{"id":"0123456789abcdef0123456789abcdef","root":)" +
                 std::string("\"") + std::regex_replace(workspace.string(), std::regex("\""), "\\\"") +
                 R"(","origin":"http://127.0.0.1:9","projectId":"p1","projectName":"Moon","handle":"ann"}]})");
  fs::create_directories(root_ / "run");
  // The permissions are replaced, not added to, leaving the folder open to its owner alone, as
  // XDG_RUNTIME_DIR requires.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  env_.set("NORVANE_BINARY", std::string(NORVANE_BIN));
  env_.set("NORVANE_CONFIG_DIR", config.string());
  env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());

  // The parent of the linked folder lies outside the workspace, so this ensure has to end with
  // code 5. It comes first, and the later check of bSpawned relies on it leaving no service
  // running.
  const FNorvaneEnsureResult outside = FNorvaneBootstrap::EnsureDaemon(T((root_ / "work").string()));
  EXPECT_EQ(outside.Kind, ENorvaneEnsureKind::ErrorCode5);
  EXPECT_EQ(outside.Message.ToUtf8(),
            (root_ / "work").string() + " isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one.");

  // The request names the subfolder Game, while the answer has to name the workspace's root above
  // it.
  const FNorvaneEnsureResult ready = FNorvaneBootstrap::EnsureDaemon(T((workspace / "Game").string()));
  ASSERT_EQ(ready.Kind, ENorvaneEnsureKind::Ready) << ready.Message.ToUtf8();
  EXPECT_TRUE(ready.Address.StartsWith(TEXT("\\\\.\\pipe\\norvane-"), ESearchCase::CaseSensitive));
  EXPECT_EQ(ready.Workspace.ToUtf8(), workspace.string());
  EXPECT_EQ(ready.Protocol, 1);
  EXPECT_TRUE(ready.bSpawned);
  const std::string token = read_file(ready.TokenPath.ToUtf8());
  // Only hex digits and line breaks may occur, so once trimmed the token can be placed between
  // JSON quotes without escaping.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef\n"), std::string::npos);

  FString error;
  TUniquePtr<FNorvanePipe> pipe = FNorvanePipe::Open(ready.Address, error);
  ASSERT_TRUE(pipe.IsValid()) << error.ToUtf8();
  FString token_text = T(token).TrimStartAndEnd();
  // The greeting with the token is the first line sent, and the service's single reply line is
  // read next. The token's line break was trimmed before, as it would otherwise cut this message
  // in two.
  ASSERT_TRUE(pipe->WriteLine(TEXT("{\"protocol\":1,\"clientVersion\":\"3\",\"pluginRelease\":3,\"clientKind\":"
                                   "\"unreal\",\"token\":\"") +
                                  token_text + TEXT("\"}"),
                              error))
      << error.ToUtf8();
  FString welcome;
  ASSERT_TRUE(pipe->ReadLine(welcome, error)) << error.ToUtf8();
  EXPECT_TRUE(welcome.StartsWith(TEXT("{\"ok\":true,\"protocol\":1,"), ESearchCase::CaseSensitive)) << welcome.ToUtf8();
  EXPECT_TRUE(welcome.Contains(TEXT("\"project\":\"Moon\""))) << welcome.ToUtf8();
  pipe->Close();

  int32 code = -1;
  FString out;
  bool got_code = false;
  // The ensured service keeps running after the command that started it, so it is stopped here,
  // while the environment still points at the test's settings and runtime folders and before
  // TearDown deletes them.
  EXPECT_TRUE(FNorvaneBootstrap::RunCli(T(NORVANE_BIN), TEXT("daemon stop --json"), code, out, got_code));
  EXPECT_TRUE(got_code && code == 0) << out.ToUtf8();
}

}  // namespace
