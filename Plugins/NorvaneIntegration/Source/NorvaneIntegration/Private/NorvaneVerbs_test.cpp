// The editor's operations against the scripted `norvane` and a scripted service: each operation's
// command line, list and message files, the states each answer leaves in the cache, the result texts,
// levels, recorded moves, history and revisions, and closing while background work runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Core/EditorHost.h"
#include "NorvaneBootstrap.h"
#include "NorvaneProvider.h"
#include "NorvaneRevision.h"
#include "NorvaneService_testutil.h"
#include "NorvaneTempFiles.h"
#include "SourceControlOperations.h"

namespace norvane::plugin_test {
namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string part;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

// One run of the scripted `norvane` for a verb.
struct VerbRun {
  std::vector<std::string> args;
  std::string paths;    // the --paths-from file's contents as the run read it
  std::string message;  // the --message-from file's contents
  int pid = 0;
};

// The operation of a name the provider does not carry out.
class FResolve : public FSourceControlOperationBase {
 public:
  FName GetName() const override { return FName(TEXT("Resolve")); }
};

class Verbs : public ::testing::Test {
 protected:
  Verbs() : root_(make_temp("norvane-ws")), temp_(make_temp("norvane-tmp")), service_(root_.string()) {}
  static fs::path make_temp(const std::string& stem) {
    std::string pattern = "/tmp/" + stem + "-XXXXXX";
    return fs::path(::mkdtemp(pattern.data()));
  }
  void SetUp() override {
    EditorHost::BecomeGameThread();
    EditorHost::SetProjectDir(FString::FromUtf8((root_ / "Game").string() + "/"));
    EditorHost::SetUserTempDir(FString::FromUtf8(temp_.string()));
    EditorHost::ClearMountPoints();
    EditorHost::AddMountPoint(TEXT("/Game/"), FString::FromUtf8((root_ / "Game" / "Content").string()));
    EditorHost::SetAssetRegistryPresent(true);
    EditorHost::SetModalWindowOpen(false);
    EditorHost::PumpGameThread();
    EditorHost::TakeLogLines();
    EditorHost::TakeNotifications();
    fs::create_directories(root_ / "Game" / "Content");
  }
  void TearDown() override {
    provider_.Close();
    if (responder_.joinable()) responder_.join();
    EditorHost::WaitForBackgroundTasks();
    EditorHost::SetUserTempDir(FString());
    EditorHost::ClearMountPoints();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(temp_, ignored);
  }

  // Connects, then answers the service's side from a thread: refreshes complete, states come from
  // states_ (else "upToDate"), and every asked path is remembered.
  static constexpr const char* welcome_moon = R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1",)"
                                              R"("workspace":"/work/space","project":"Moon",)"
                                              R"("host":"https://studio.example","user":"@ann"})";
  void connect(const std::string& welcome = welcome_moon, bool init = true) {
    if (init) provider_.Init();
    auto connection = service_.accept_and_welcome(welcome);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(eventually([&] { return provider_.IsAvailable(); }));
    responder_ = std::thread([this, c = std::make_shared<ServiceConnection>(std::move(*connection))] {
      while (TSharedPtr<FJsonObject> request = c->read_object()) {
        const std::string op = request->GetStringField(TEXT("op")).ToUtf8();
        const std::string id = std::to_string(static_cast<int64>(request->GetNumberField(TEXT("id"))));
        std::string data = "{}";
        if (op == "refresh") data = R"({"started":true,"completed":true})";
        if (op == "status") data = R"({"pendingSubmitCount":0})";
        if (op == "states") {
          TArray<FString> paths;
          request->TryGetStringArrayField(TEXT("paths"), paths);
          std::lock_guard lock(mutex_);
          data = R"({"signedIn":true,"lastError":null,"leasesAgeSeconds":0,"states":{)";
          for (int32 i = 0; i < paths.Num(); ++i) {
            const std::string path = paths[i].ToUtf8();
            asked_.push_back(path);
            const auto found = states_.find(path);
            data += (i ? "," : "") +
                    ("\"" + path +
                     "\":" + (found == states_.end() ? std::string(R"({"status":"upToDate"})") : found->second));
          }
          data += "}}";
        }
        if (op == "states") std::lock_guard hold(hold_states_);
        c->send_line("{\"id\":" + id + ",\"ok\":true,\"data\":" + data + "}");
      }
    });
    provider_.Tick();  // adopts the workspace
  }
  void set_state(const std::string& path, const std::string& state_json) {
    std::lock_guard lock(mutex_);
    states_[path] = state_json;
  }
  std::vector<std::string> take_asked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }
  // Ticks until the service was asked about every given path.
  bool asked_about(std::vector<std::string> paths) {
    std::vector<std::string> seen;
    return eventually([&] {
      provider_.Tick();
      for (const std::string& p : take_asked()) seen.push_back(p);
      for (const std::string& p : paths)
        if (std::find(seen.begin(), seen.end(), p) == seen.end()) return false;
      return true;
    });
  }
  // States made known to the cache as the service would report them.
  void cache_states(const std::string& states_json) {
    FNorvaneReply reply;
    reply.bOk = true;
    reply.Data = FNorvaneDaemonClient::ParseJsonLine(FString::FromUtf8(R"({"states":)" + states_json + "}"));
    ASSERT_TRUE(provider_.ApplyStates(reply));
  }
  std::shared_ptr<const FNorvaneStateFields> fields(const std::string& path) {
    return provider_.FindOrAddState(FString::FromUtf8(path))->Fields();
  }
  ENorvaneFileState cached(const std::string& path) { return fields(path)->State; }

  fs::path fake() const { return service_.folder() / "fake"; }
  void script(const std::string& name, const std::string& content) { std::ofstream(fake() / name) << content; }
  std::vector<VerbRun> runs() const {
    std::vector<VerbRun> out;
    for (int n = 1; fs::exists(fake() / ("verb-" + std::to_string(n))); ++n) {
      const std::string stem = "verb-" + std::to_string(n);
      out.push_back({split_nul(read_text(fake() / stem)), read_text(fake() / (stem + ".paths")),
                     read_text(fake() / (stem + ".message")), std::atoi(read_text(fake() / (stem + ".pid")).c_str())});
    }
    return out;
  }
  fs::path private_folder() const { return temp_ / ("NorvaneUnreal-" + std::to_string(::getuid())); }
  FString file(const std::string& relative) const { return FString::FromUtf8((root_ / relative).string()); }
  void touch(const std::string& relative, const std::string& content = "x") {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << content;
  }
  // Runs one operation synchronously on the game thread, and the tick that delivers its completion.
  ECommandResult::Type run(const FSourceControlOperationRef& operation, const std::vector<std::string>& files) {
    TArray<FString> names;
    for (const std::string& f : files) names.Add(f.starts_with("/") ? FString::FromUtf8(f) : file(f));
    std::optional<ECommandResult::Type> delivered;
    const ECommandResult::Type result =
        provider_.Execute(operation, names, EConcurrency::Synchronous,
                          FSourceControlOperationComplete::CreateLambda(
                              [&](const FSourceControlOperationRef&, ECommandResult::Type r) { delivered = r; }));
    provider_.Tick();
    EXPECT_EQ(delivered, result);
    return result;
  }
  std::vector<std::string> notifications() {
    EditorHost::PumpGameThread();
    std::vector<std::string> out;
    for (const auto& shown : EditorHost::TakeNotifications()) out.push_back(shown.Text.ToUtf8());
    return out;
  }
  bool logged(const std::string& part) {
    for (const auto& line : EditorHost::TakeLogLines())
      if (line.Text.ToUtf8().find(part) != std::string::npos) return true;
    return false;
  }

  fs::path root_, temp_;
  ScriptedService service_;
  FNorvaneProvider provider_;
  std::thread responder_;
  std::mutex mutex_;
  std::mutex hold_states_;  // held, the answers to "states" wait
  std::map<std::string, std::string> states_;
  std::vector<std::string> asked_;
};

const std::string ok_answer = R"({"code":0,"ok":true,"data":{},"error":null})";

TEST_F(Verbs, TheEightOperationsAreSupportedAndNoOther) {
  for (const FSourceControlOperationRef& op :
       {FSourceControlOperationRef(ISourceControlOperation::Create<FConnect>()),
        FSourceControlOperationRef(ISourceControlOperation::Create<FUpdateStatus>()),
        FSourceControlOperationRef(ISourceControlOperation::Create<FCheckOut>()),
        FSourceControlOperationRef(ISourceControlOperation::Create<FCheckIn>()),
        FSourceControlOperationRef(ISourceControlOperation::Create<FMarkForAdd>()),
        FSourceControlOperationRef(ISourceControlOperation::Create<FDelete>()),
        FSourceControlOperationRef(ISourceControlOperation::Create<FRevert>()),
        FSourceControlOperationRef(ISourceControlOperation::Create<FSync>())})
    EXPECT_TRUE(provider_.CanExecuteOperation(op)) << op->GetName().ToString().ToUtf8();
  const FSourceControlOperationRef other = MakeShared<FResolve>();
  EXPECT_FALSE(provider_.CanExecuteOperation(other));
  EXPECT_FALSE(provider_.CanCancelOperation(other));
  EXPECT_EQ(run(other, {"Game/Content/A.uasset"}), ECommandResult::Failed);
}

// Each verb operation's command line, list file and message, and the state its answer leaves.
TEST_F(Verbs, EachOperationRunsItsCommandLineOverItsOwnListFile) {
  connect();
  touch("Game/Content/A.uasset");
  touch("Game/Content/B.uasset");
  auto check_in = ISourceControlOperation::Create<FCheckIn>();
  check_in->SetDescription(FText::FromString(TEXT("   ")));
  auto forced_sync = ISourceControlOperation::Create<FSync>();
  forced_sync->SetForce(true);
  struct Case {
    FSourceControlOperationRef operation;
    std::string verb;
    std::vector<std::string> options;  // between the list option and --json
    ENorvaneFileState after;
  };
  const Case cases[] = {
      {ISourceControlOperation::Create<FCheckOut>(), "checkout", {}, ENorvaneFileState::CheckedOutByMe},
      {ISourceControlOperation::Create<FMarkForAdd>(), "add", {}, ENorvaneFileState::MarkedForAdd},
      {ISourceControlOperation::Create<FDelete>(), "delete", {}, ENorvaneFileState::MarkedForDelete},
      {check_in, "submit", {"--message-from", "*"}, ENorvaneFileState::UpToDate},
      {ISourceControlOperation::Create<FSync>(), "pull", {}, ENorvaneFileState::UpToDate},
      {forced_sync, "pull", {"-f"}, ENorvaneFileState::UpToDate},
      // Without a cached state for each file the command line's own guard stays: no -f.
      {ISourceControlOperation::Create<FRevert>(), "revert", {}, ENorvaneFileState::UpToDate},
  };
  for (const Case& c : cases) script(c.verb + ".out", ok_answer);
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    ASSERT_EQ(run(c.operation, {"Game/Content/A.uasset", "Elsewhere/../../outside.uasset", "Game/Content/B.uasset"}),
              ECommandResult::Succeeded);
    const std::vector<VerbRun> all = runs();
    ASSERT_EQ(all.size(), seen + 1);
    const VerbRun& r = all[seen++];
    std::vector<std::string> expected{c.verb, "--paths-from", r.args.size() > 2 ? r.args[2] : ""};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    for (const char* more : {"--json", "-p", "Moon"}) expected.push_back(more);
    if (c.verb == "submit") expected[4] = r.args[4];
    EXPECT_EQ(r.args, expected);
    // A list of its own in the private folder, gone after the run.
    EXPECT_EQ(fs::path(r.args[2]).parent_path(), private_folder());
    EXPECT_TRUE(fs::path(r.args[2]).filename().string().starts_with("paths-")) << r.args[2];
    EXPECT_FALSE(fs::exists(r.args[2]));
    EXPECT_EQ(r.paths, "//Game/Content/A.uasset\n//Game/Content/B.uasset\n");
    if (c.verb == "submit") {
      EXPECT_EQ(r.message, "Submitted from Unreal");
      EXPECT_FALSE(fs::exists(r.args[4]));
    }
    EXPECT_EQ(cached("Game/Content/A.uasset"), c.after);
  }
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{"Checked out 2 file(s).", "Marked 2 file(s) to be added.",
                                      "Marked 2 file(s) to be deleted.", "Submitted 2 file(s).", "Updated 2 file(s).",
                                      "Updated 2 file(s).", "Reverted 2 file(s)."}));
  // Modified and marked for delete in the cache: the revert may throw edits away.
  cache_states(
      R"({"Game/Content/A.uasset":{"status":"modified"},"Game/Content/B.uasset":{"status":"markedForDelete"}})");
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Game/Content/A.uasset", "Game/Content/B.uasset"}),
            ECommandResult::Succeeded);
  const std::vector<std::string> forced = runs().back().args;
  EXPECT_EQ(std::vector<std::string>(forced.begin() + 3, forced.end()),
            (std::vector<std::string>{"-f", "--json", "-p", "Moon"}));
}

TEST_F(Verbs, ResultsReachTheEditorOnALaterTickOfTheGameThread) {
  connect();
  script("checkout.out", R"({"code":1,"ok":false,"data":null,"error":"no"})");
  std::vector<std::pair<ECommandResult::Type, std::string>> delivered;
  const auto delegate =
      FSourceControlOperationComplete::CreateLambda([&](const FSourceControlOperationRef&, ECommandResult::Type r) {
        delivered.emplace_back(r, EditorHost::CurrentThreadName().ToUtf8());
      });
  // Asynchronous: Succeeded at once, the real result later.
  EXPECT_EQ(provider_.Execute(ISourceControlOperation::Create<FCheckOut>(),
                              TArray<FString>{file("Game/Content/A.uasset")}, EConcurrency::Asynchronous, delegate),
            ECommandResult::Succeeded);
  EditorHost::WaitForBackgroundTasks();
  EXPECT_TRUE(delivered.empty());
  provider_.Tick();
  // Synchronous: the result returned, the delegate still called by the tick.
  EXPECT_EQ(provider_.Execute(ISourceControlOperation::Create<FCheckOut>(),
                              TArray<FString>{file("Game/Content/A.uasset")}, EConcurrency::Synchronous, delegate),
            ECommandResult::Failed);
  EXPECT_EQ(delivered.size(), 1u);
  provider_.Tick();
  using R = std::pair<ECommandResult::Type, std::string>;
  EXPECT_EQ(delivered,
            (std::vector<R>{{ECommandResult::Failed, "GameThread"}, {ECommandResult::Failed, "GameThread"}}));
}

TEST_F(Verbs, ConnectWhileSignedOutFailsWithoutWaiting) {
  provider_.Init();
  auto connection = service_.accept_and_welcome();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(eventually([&] { return provider_.IsAvailable(); }));
  connection->send_line(R"({"event":"authChanged","signedIn":false})");
  ASSERT_TRUE(eventually([&] { return !provider_.IsAvailable(); }));
  EditorHost::TakeLogLines();
  EXPECT_EQ(run(ISourceControlOperation::Create<FConnect>(), {}), ECommandResult::Failed);
  std::optional<ECommandResult::Type> later;
  EXPECT_EQ(
      provider_.Execute(ISourceControlOperation::Create<FConnect>(), TArray<FString>{}, EConcurrency::Asynchronous,
                        FSourceControlOperationComplete::CreateLambda(
                            [&](const FSourceControlOperationRef&, ECommandResult::Type r) { later = r; })),
      ECommandResult::Succeeded);
  EditorHost::WaitForBackgroundTasks();
  provider_.Tick();
  EXPECT_EQ(later, ECommandResult::Failed);
  std::vector<std::string> errors;
  for (const auto& line : EditorHost::TakeLogLines())
    if (line.Verbosity == ELogVerbosity::Error) errors.push_back(line.Text.ToUtf8().substr(0, 40));
  // The hint about the settings folder only on the asynchronous road.
  EXPECT_EQ(errors, (std::vector<std::string>{"Norvane could not connect: Not signed in",
                                              "Norvane could not connect: Not signed in",
                                              "  if this says 'not signed in' but you A"}));
}

TEST_F(Verbs, OverlappingOperationsEachReadTheirOwnList) {
  connect();
  script("checkout.1.hang", "");
  script("checkout.out", ok_answer);
  const auto start = [&](const std::string& path) {
    return provider_.Execute(ISourceControlOperation::Create<FCheckOut>(), TArray<FString>{file(path)},
                             EConcurrency::Asynchronous, {});
  };
  ASSERT_EQ(start("Game/Content/First.uasset"), ECommandResult::Succeeded);
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  ASSERT_EQ(start("Game/Content/Second.uasset"), ECommandResult::Succeeded);
  // The first run still holds its list while the second one is written.
  EXPECT_EQ(runs()[0].paths, "//Game/Content/First.uasset\n");
  EXPECT_TRUE(fs::exists(runs()[0].args[2]));
  ::kill(runs()[0].pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return runs().size() == 2; }));
  EXPECT_EQ(runs()[1].paths, "//Game/Content/Second.uasset\n");
  EXPECT_NE(runs()[0].args[2], runs()[1].args[2]);
}

TEST_F(Verbs, TheTemporaryFolderIsPrivateAndAPlantedLinkIsRefused) {
  // Another user's link in place of the folder: nothing is written through it.
  const fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, private_folder());
  FString name;
  EXPECT_FALSE(FNorvaneProvider::WritePathList(TEXT("paths"), {TEXT("Game/Content/A.uasset")}, name));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(private_folder());

  // Made owner-only; each file new, owner-only, in the exact list format.
  FString first, second;
  ASSERT_TRUE(
      FNorvaneProvider::WritePathList(TEXT("paths"), {TEXT("Content/A.uasset"), TEXT("Content/B.uasset")}, first));
  ASSERT_TRUE(FNorvaneProvider::WritePathList(TEXT("paths"), {}, second));
  EXPECT_NE(first.ToUtf8(), second.ToUtf8());
  struct stat folder {
  }, list{};
  ASSERT_EQ(::lstat(private_folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(first.ToUtf8().c_str(), &list), 0);
  EXPECT_EQ(list.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(first.ToUtf8()), "//Content/A.uasset\n//Content/B.uasset\n");
  EXPECT_EQ(read_text(second.ToUtf8()), "");
  // A folder of ours left open to others is closed again before use.
  ::chmod(private_folder().c_str(), 0777);
  ASSERT_TRUE(FNorvaneProvider::TempListFile(TEXT("message"), name));
  ::lstat(private_folder().c_str(), &folder);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// A file name holding a line break would put another path into the list (a revert -f of files never
// asked for), and one ending in white space would be read without it, as another file: no list is
// written and nothing runs.
TEST_F(Verbs, APathTheListWouldReadAsAnotherWritesNoList) {
  for (const char* odd : {"Game/A.uasset\n//Game/Other.uasset", "Game/A.uasset\r", "Game/A\r.uasset", "Game/A.uasset ",
                          "Game/A.uasset\t", "Game/A.uasset\xC2\xA0", "Game/A.uasset\xE3\x80\x80", "Game/Notes "}) {
    FString name;
    EXPECT_FALSE(FNorvaneProvider::WritePathList(TEXT("paths"), {TEXT("Game/B.uasset"), FString::FromUtf8(odd)}, name))
        << odd;
  }
  EXPECT_TRUE(!fs::exists(private_folder()) || fs::is_empty(private_folder()));
  // White space inside a name stays.
  FString name;
  ASSERT_TRUE(FNorvaneProvider::WritePathList(TEXT("paths"), {TEXT("Game/My A.uasset"), TEXT("Game/ B.uasset")}, name));
  EXPECT_EQ(read_text(name.ToUtf8()), "//Game/My A.uasset\n//Game/ B.uasset\n");

  // An operation on such a file runs nothing.
  connect();
  touch("Game/Content/A.uasset ");
  EXPECT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Game/Content/A.uasset "}), ECommandResult::Failed);
  EXPECT_TRUE(runs().empty());
}

TEST_F(Verbs, RefusalsBeforeAnyRunCallTheDelegateAtOnce) {
  // No project named yet: nothing runs, no list is written.
  connect(R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1","workspace":"/w","project":"","host":"","user":""})");
  touch("Game/Content/A.uasset");
  EXPECT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Game/Content/A.uasset"}), ECommandResult::Failed);
  EXPECT_EQ(notifications(), std::vector<std::string>{"Norvane is still connecting. Try that again in a moment."});
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(!fs::exists(private_folder()) || fs::is_empty(private_folder()));
  // Files all outside the workspace; none at all.
  EXPECT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"/elsewhere/A.uasset"}), ECommandResult::Failed);
  EXPECT_EQ(notifications(),
            std::vector<std::string>{
                "Norvane did not recognise any of those files as part of this workspace. See the Output Log."});
  EXPECT_EQ(run(ISourceControlOperation::Create<FUpdateStatus>(), {"/elsewhere/A.uasset"}), ECommandResult::Succeeded);
  EXPECT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {}), ECommandResult::Succeeded);
  EXPECT_TRUE(runs().empty());
}

// The states an answer leaves, and which paths the service is asked about afterwards.
TEST_F(Verbs, AnswersSettleTheirPathsAndTheRestAreAskedAgain) {
  connect();
  struct Case {
    const char* name;
    FName operation;
    std::string answer;
    std::map<std::string, ENorvaneFileState> after;  // paths a, b, c
    std::vector<std::string> asked;
  };
  using S = ENorvaneFileState;
  const Case cases[] = {
      {"two of three checked out",
       FName(TEXT("CheckOut")),
       R"({"ok":true,"data":{"paths":["a","b"]}})",
       {{"a", S::CheckedOutByMe}, {"b", S::CheckedOutByMe}, {"c", S::Modified}},
       {"c"}},
      {"empty paths",
       FName(TEXT("CheckOut")),
       R"({"ok":true,"data":{"paths":[]}})",
       {{"a", S::Modified}, {"b", S::Modified}, {"c", S::Modified}},
       {"a", "b", "c"}},
      // Nothing to act on: the command answers [] in place of its record.
      {"nothing acted on",
       FName(TEXT("MarkForAdd")),
       R"({"ok":true,"data":[]})",
       {{"a", S::Modified}, {"b", S::Modified}, {"c", S::Modified}},
       {"a", "b", "c"}},
      {"held by another",
       FName(TEXT("CheckOut")),
       R"({"ok":false,"data":{"conflicts":[{"path":"b","username":"@bo","deviceName":"rig"}]}})",
       {{"a", S::Modified}, {"b", S::LockedByOther}},
       {"a", "c"}},
      // A submit's refusals carry a reason, not a holder: asked about, never marked as someone's.
      {"submit refusals",
       FName(TEXT("CheckIn")),
       R"({"ok":true,"data":{"conflicts":[{"path":"b","reason":"changed on the server"}]}})",
       {{"a", S::UpToDate}, {"b", S::Modified}, {"c", S::UpToDate}},
       {"b"}},
      // What revert and pull kept as it was is not up to date.
      {"revert skipped",
       FName(TEXT("Revert")),
       R"({"ok":true,"data":{"released":[],"restored":[],"reverted":["a","c"],"skipped":["b"],"unmarkedAdd":[],"readOnlyFailed":[]}})",
       {{"a", S::UpToDate}, {"b", S::Modified}, {"c", S::UpToDate}},
       {"b"}},
      {"pull skipped",
       FName(TEXT("Sync")),
       R"({"ok":true,"data":{"pulled":["a"],"skippedCheckedOut":["c"],"upToDate":false}})",
       {{"a", S::UpToDate}, {"b", S::UpToDate}, {"c", S::Modified}},
       {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_states(R"({"a":{"status":"modified"},"b":{"status":"modified"},"c":{"status":"modified"}})");
    provider_.Tick();
    take_asked();
    for (const char* p : {"a", "b", "c"}) set_state(p, R"({"status":"modified"})");
    provider_.ApplyVerbResult(c.operation, FNorvaneDaemonClient::ParseJsonLine(FString::FromUtf8(c.answer)),
                              {TEXT("a"), TEXT("b"), TEXT("c")});
    for (const auto& [path, state] : c.after) EXPECT_EQ(fields(path)->State, state) << path;
    if (c.after.count("b") && c.after.at("b") == S::LockedByOther) {
      EXPECT_EQ(fields("b")->Holder.ToUtf8(), "@bo");
      EXPECT_EQ(fields("b")->DeviceName.ToUtf8(), "rig");
    }
    provider_.Tick();
    std::vector<std::string> asked;
    ASSERT_TRUE(eventually([&] {
      for (const std::string& p : take_asked()) asked.push_back(p);
      return asked.size() >= c.asked.size();
    }));
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, c.asked);
  }
}

// The service's answer to a question asked before a verb's answer settled the file is older than that
// answer: it does not undo it.
TEST_F(Verbs, AStatesAnswerAskedBeforeAVerbSettledTheFileLeavesTheVerbsState) {
  connect();
  const auto ask_about = [&](const TCHAR* path) {
    provider_.ApplyVerbResult(FName(TEXT("CheckOut")),
                              FNorvaneDaemonClient::ParseJsonLine(TEXT(R"({"ok":true,"data":{"paths":[]}})")), {path});
    provider_.Tick();
  };
  set_state("a", R"({"status":"modified"})");
  std::unique_lock hold(hold_states_);
  ask_about(TEXT("a"));
  ASSERT_TRUE(eventually([&] { return take_asked() == std::vector<std::string>{"a"}; }));
  provider_.ApplyVerbResult(FName(TEXT("CheckIn")),
                            FNorvaneDaemonClient::ParseJsonLine(TEXT(R"({"ok":true,"data":{}})")), {TEXT("a")});
  ASSERT_EQ(cached("a"), ENorvaneFileState::UpToDate);
  hold.unlock();
  // Answers come in order: once a later question's answer is in, so is the one about "a".
  set_state("z", R"({"status":"checkedOutByMe"})");
  ask_about(TEXT("z"));
  ASSERT_TRUE(eventually([&] { return cached("z") == ENorvaneFileState::CheckedOutByMe; }));
  EXPECT_EQ(cached("a"), ENorvaneFileState::UpToDate);
  // A question asked after the verb's answer is taken as it comes.
  ask_about(TEXT("a"));
  EXPECT_TRUE(eventually([&] { return cached("a") == ENorvaneFileState::Modified; }));
}

TEST_F(Verbs, RunsThatSayNothingUsableAndFailuresTellTheUser) {
  connect();
  touch("Game/Content/A.uasset");
  const auto check_out = [&] { return run(ISourceControlOperation::Create<FCheckOut>(), {"Game/Content/A.uasset"}); };
  script("checkout.1.out", "not json\n");
  EXPECT_EQ(check_out(), ECommandResult::Succeeded);
  EXPECT_NE(cached("Game/Content/A.uasset"), ENorvaneFileState::CheckedOutByMe);  // asked, not guessed
  EXPECT_TRUE(asked_about({"Game/Content/A.uasset"}));
  script("checkout.2.out", "not json\n");
  script("checkout.2.signal", "");
  EXPECT_EQ(check_out(), ECommandResult::Failed);
  script(
      "checkout.3.out",
      R"({"code":5,"ok":false,"data":null,"error":"this folder isn't in a workspace; run 'norvane link PROJECT FOLDER' to link one"})");
  script("checkout.3.code", "5");
  EXPECT_EQ(check_out(), ECommandResult::Failed);
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{"Checked out 1 file(s).", "Norvane could not complete CheckOut.",
                                      "This folder isn't in a workspace. Link this folder from the Norvane app."}));
  EXPECT_TRUE(logged("(exit 5)"));
}

// A file the answer names as kept as it was (refused, its edits kept, checked out here) is not counted
// as submitted, reverted or updated.
TEST_F(Verbs, SuccessTextsLeaveOutTheFilesTheCommandKeptAsTheyWere) {
  connect();
  touch("Game/Content/A.uasset");
  touch("Game/Content/B.uasset");
  struct Case {
    FSourceControlOperationRef operation;
    std::string verb;
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {ISourceControlOperation::Create<FCheckIn>(), "submit",
       R"({"conflicts":[{"path":"Game/Content/B.uasset","reason":"changed on the server"}],"readOnlyFailed":[],)"
       R"("revision":7,"submitted":["Game/Content/A.uasset"],"submittedFolders":[]})",
       "Submitted 1 file(s)."},
      {ISourceControlOperation::Create<FRevert>(), "revert",
       R"({"readOnlyFailed":[],"released":["Game/Content/A.uasset"],"restored":[],"reverted":[],)"
       R"("skipped":["Game/Content/B.uasset"],"unmarkedAdd":[]})",
       "Reverted 1 file(s)."},
      {ISourceControlOperation::Create<FSync>(), "pull",
       R"({"pulled":[],"skippedCheckedOut":["Game/Content/A.uasset"],"upToDate":1})", "Updated 1 file(s)."},
      // Nothing refused: every file given counts.
      {ISourceControlOperation::Create<FCheckIn>(), "submit",
       R"({"conflicts":[],"readOnlyFailed":[],"revision":8,"submitted":["Game/Content/A.uasset"],)"
       R"("submittedFolders":[]})",
       "Submitted 2 file(s)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    script(c.verb + ".out", R"({"code":0,"ok":true,"data":)" + c.data + R"(,"error":null})");
    ASSERT_EQ(run(c.operation, {"Game/Content/A.uasset", "Game/Content/B.uasset"}), ECommandResult::Succeeded);
    EXPECT_EQ(notifications(), std::vector<std::string>{c.text});
  }
}

TEST(VerbTexts, SuccessTextsCountFilesAndNameLevels) {
  struct Case {
    const char* operation;
    std::string answer;
    int32 given;
    std::vector<const TCHAR*> levels;
    std::string text;  // empty: no notification
  };
  const Case cases[] = {
      {"CheckOut",
       R"({"ok":true,"data":{"paths":["a","b","c","d"]}})",
       1,
       {TEXT("Harbour")},
       "Checked out level Harbour - 4 file(s)."},
      {"CheckOut", R"({"ok":true,"data":{"paths":["a"]}})", 3, {}, "Checked out 1 file(s)."},
      {"CheckOut",
       R"({"ok":true,"data":{"paths":["a","b"]}})",
       2,
       {TEXT("Main"), TEXT("Dock")},
       "Checked out 2 levels - 2 file(s)."},
      {"CheckIn", R"({"ok":true,"data":{"conflicts":[]}})", 3, {}, "Submitted 3 file(s)."},
      {"Revert", R"({"ok":true,"data":{}})", 2, {TEXT("Harbour")}, "Reverted level Harbour."},
      {"Revert", R"({"ok":true,"data":{}})", 2, {}, "Reverted 2 file(s)."},
      {"Revert", R"({"ok":true,"data":{}})", 2, {TEXT("Main"), TEXT("Dock")}, "Reverted 2 levels."},
      {"MarkForAdd", R"({"ok":true,"data":{"paths":["a"]}})", 2, {}, "Marked 1 file(s) to be added."},
      {"Delete", R"({"ok":true,"data":{"files":["a"],"folders":["f"]}})", 5, {}, "Marked 5 file(s) to be deleted."},
      {"Sync", R"({"ok":true})", 7, {}, "Updated 7 file(s)."},
      {"CheckIn", R"({"ok":true,"data":[]})", 2, {}, "Submitted 0 file(s)."},
      {"Sync", R"({"ok":true,"data":[]})", 3, {}, "Updated 0 file(s)."},
      {"Connect", R"({"ok":true})", 1, {}, ""},
  };
  for (const Case& c : cases) {
    TSet<FString> levels;
    for (const TCHAR* l : c.levels) levels.Add(l);
    const TOptional<FText> text = FNorvaneProvider::DescribeSuccess(
        FName(FString::FromUtf8(c.operation)), FNorvaneDaemonClient::ParseJsonLine(FString::FromUtf8(c.answer)),
        c.given, levels);
    EXPECT_EQ(text.IsSet() ? text->ToString().ToUtf8() : "", c.text) << c.operation;
  }
  // Two levels of one name are one level.
  TSet<FString> names;
  FNorvaneProvider::AddLevelFiles({TEXT("A/Content/Main.umap"), TEXT("B/Content/Sub/Main.umap")}, names);
  EXPECT_EQ(names.Num(), 1);
}

TEST(VerbTexts, FailureTextsDropTheTerminalsAdviceForTheEditors) {
  struct Case {
    std::string error;
    int32 code;
    std::string needs;
    const char* operation;
    std::string text;
  };
  const std::string revert_advice =
      " Nothing was discarded. Norvane found changes the editor had not seen yet - choose Revision Control > "
      "Refresh, then Revert again to discard them.";
  const Case cases[] = {
      {"reverting would throw away your changes to a; pass -f to throw them away.", 1, "force", "Revert",
       "Reverting would throw away your changes to a." + revert_advice},
      {"Pulling would overwrite a; pass -f to overwrite them.", 3, "FORCE", "Sync",
       "Pulling would overwrite a. Nothing was downloaded. To take the server's version, Revert those files first - "
       "that discards your changes to them."},
      {"not signed in; run 'norvane login', or set X; pass -y", 3, "", "CheckOut",
       "Not signed in. Sign in from the Norvane app."},
      {"ends with a comma,; pass -q", 1, "", "CheckOut", "Ends with a comma."},
      {"already a sentence.; run it", 1, "", "CheckOut", "Already a sentence."},
      {"no folder here", 5, "", "CheckOut", "No folder here Link this folder from the Norvane app."},
      {"9 files failed", 1, "force", "CheckIn", "9 files failed"},
      {"éclair; run x", 1, "", "CheckIn", "éclair."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FNorvaneProvider::DescribeFailure(FString::FromUtf8(c.error), c.code, FString::FromUtf8(c.needs),
                                                FName(FString::FromUtf8(c.operation)))
                  .ToString()
                  .ToUtf8(),
              c.text);
}

TEST(Levels, KeysAndExpansions) {
  const std::pair<const char*, const char*> keys[] = {
      {"Game/Content/Maps/Harbour.umap", "/Game/Content\nMaps/Harbour"},
      {"Game/Content/Maps/Harbour.UMAP", "/Game/Content\nMaps/Harbour"},
      {"Game/Content/__ExternalObjects__/Maps/Harbour/0/AB/X.uasset", "/Game/Content\nMaps/Harbour"},
      {"Game/Plugins/Roads/Content/Maps/Junction.umap", "/Game/Plugins/Roads/Content\nMaps/Junction"},
      {"Content/Maps/Harbour.umap", "/Content\nMaps/Harbour"},
      {"Game/Content/Maps/Harbour.uasset", ""},
      {"Game/Maps/Harbour.umap", ""},
      {"Game/Content/.umap", ""},
      {"Game/Content/__ExternalActors__/0/AB/X.uasset", ""},
      {"Game/Content/__ExternalActors__/Maps/Harbour", ""},
  };
  for (const auto& [path, key] : keys)
    EXPECT_EQ(FNorvaneProvider::LevelKeyOf(FString::FromUtf8(path)).ToUtf8(), key) << path;
  TSet<FString> names;
  const TArray<FString> expanded = FNorvaneProvider::AddLevelFiles(
      {TEXT("Game/Content/__ExternalActors__/Maps/Harbour/7/K2/XYZ.uasset"), TEXT("Game/Content/Maps/Harbour.umap")},
      names);
  std::vector<std::string> got;
  for (const FString& p : expanded) got.push_back(p.ToUtf8());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Game/Content/__ExternalActors__/Maps/Harbour/7/K2/XYZ.uasset", "Game/Content/Maps/Harbour.umap",
                     "Game/Content/__ExternalActors__/Maps/Harbour", "Game/Content/__ExternalObjects__/Maps/Harbour"}));
  EXPECT_EQ(names.Array()[0].ToUtf8(), "Harbour");
  FString unc(TEXT("//?/UNC/server/share")), local(TEXT("\\\\?\\C:\\Work\\Game")), plain(TEXT("C:/Work"));
  FNorvaneProvider::StripLongPathPrefix(unc);
  FNorvaneProvider::StripLongPathPrefix(local);
  FNorvaneProvider::StripLongPathPrefix(plain);
  EXPECT_EQ(unc.ToUtf8(), "/server/share");
  EXPECT_EQ(local.ToUtf8(), "C:\\Work\\Game");
  EXPECT_EQ(plain.ToUtf8(), "C:/Work");
}

TEST_F(Verbs, LevelOperationsTravelAsUnitsAndTheirLeftoversAreReleased) {
  connect();
  script("checkout.out", R"({"ok":true,"data":{"paths":["Game/Content/Maps/Harbour.umap","a","b"]}})");
  script(
      "revert.1.out",
      R"({"ok":true,"data":{"released":["Game/Content/B.uasset"],"restored":["Game/Content/a.uasset","game/content/b.uasset"],"reverted":[],"skipped":[],"unmarkedAdd":[],"readOnlyFailed":[]}})");
  script("revert.2.out", ok_answer);
  script("submit.out", R"({"ok":true,"data":{"conflicts":[]}})");
  script("revert.3.out", ok_answer);
  EXPECT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Game/Content/Maps/Harbour.umap"}),
            ECommandResult::Succeeded);
  EXPECT_EQ(runs()[0].paths,
            "//Game/Content/Maps/Harbour.umap\n//Game/Content/__ExternalActors__/Maps/Harbour\n"
            "//Game/Content/__ExternalObjects__/Maps/Harbour\n");
  EXPECT_EQ(notifications(), std::vector<std::string>{"Checked out level Harbour - 3 file(s)."});

  // A revert of the map brings its level and reloads it, open in the editor; the restored file that
  // kept its lock is released by a second revert without -f.
  EditorHost::SetEditorWorld(TEXT("/Game/Maps/Harbour"));
  EditorHost::TakeMapLoads();
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Game/Content/Maps/Harbour.umap"}),
            ECommandResult::Succeeded);
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_EQ(runs()[1].paths, runs()[0].paths);
  const std::vector<std::string> release = runs()[2].args;
  EXPECT_EQ(release, (std::vector<std::string>{"revert", "--paths-from", release[2], "--json", "-p", "Moon"}));
  EXPECT_EQ(runs()[2].paths, "//Game/Content/a.uasset\n");
  const auto loads = EditorHost::TakeMapLoads();
  EditorHost::SetEditorWorld(FString());
  ASSERT_EQ(loads.Num(), 1);
  EXPECT_EQ(loads[0].Filename.ToUtf8(), (root_ / "Game/Content/Maps/Harbour.umap").string());
  EXPECT_EQ(notifications(), std::vector<std::string>{"Reverted level Harbour."});

  // A check-in of the unchanged map: the whole level goes, and its unchanged files are released.
  cache_states(
      R"({"Game/Content/Maps/Harbour.umap":{"status":"checkedOutByMe","modified":false},)"
      R"("Game/Content/__ExternalActors__/Maps/Harbour/1/AB/Rock.uasset":{"status":"checkedOutByMe","modified":true},)"
      R"("Game/Content/__ExternalActors__/Maps/Harbour/1/AB/Tree.uasset":{"status":"checkedOutByMe","modified":false},)"
      R"("Game/Content/Other.uasset":{"status":"checkedOutByMe","modified":false}})");
  set_state("Game/Content/Maps/Harbour.umap", R"({"status":"checkedOutByMe","modified":false})");
  set_state("Game/Content/__ExternalActors__/Maps/Harbour/1/AB/Tree.uasset",
            R"({"status":"checkedOutByMe","modified":false})");
  set_state("Game/Content/__ExternalActors__/Maps/Harbour/1/AB/Rock.uasset", R"({"status":"upToDate"})");
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckIn>(), {"Game/Content/Maps/Harbour.umap"}),
            ECommandResult::Succeeded);
  ASSERT_EQ(runs().size(), 5u);
  EXPECT_EQ(runs()[3].args[0], "submit");
  EXPECT_EQ(runs()[3].paths, runs()[0].paths);
  EXPECT_EQ(runs()[4].paths,
            "//Game/Content/Maps/Harbour.umap\n//Game/Content/__ExternalActors__/Maps/Harbour/1/AB/Tree.uasset\n");
}

// A level stored in a folder named as another level (Maps/Harbour.umap and Maps/Harbour/Dock.umap):
// Harbour's external folders also hold Dock's files, so handing those folders to a check-out, a
// check-in or a revert of Harbour would take Dock along. Harbour's files go one by one instead.
TEST_F(Verbs, ALevelsFoldersNeverCarryTheLevelBelowIt) {
  connect();
  script("checkout.out", ok_answer);
  script("submit.out", ok_answer);
  script("revert.out", ok_answer);
  const std::string harbour_rock = "Game/Content/__ExternalActors__/Maps/Harbour/1/AB/Rock.uasset";
  const std::string dock_crane = "Game/Content/__ExternalActors__/Maps/Harbour/Dock/2/CD/Crane.uasset";
  const std::string dock_light = "Game/Content/__ExternalObjects__/Maps/Harbour/Dock/3/EF/Light.uasset";
  struct Case {
    const char* verb;
    FSourceControlOperationRef operation;
  };
  const Case cases[] = {{"checkout", ISourceControlOperation::Create<FCheckOut>()},
                        {"submit", ISourceControlOperation::Create<FCheckIn>()},
                        {"revert", ISourceControlOperation::Create<FRevert>()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    cache_states(R"({"Game/Content/Maps/Harbour.umap":{"status":"checkedOutByMe","modified":false},")" + harbour_rock +
                 R"(":{"status":"checkedOutByMe","modified":true},)" +
                 R"("Game/Content/Maps/Harbour/Dock.umap":{"status":"checkedOutByMe","modified":false},")" +
                 dock_crane + R"(":{"status":"checkedOutByMe","modified":true},")" + dock_light +
                 R"(":{"status":"checkedOutByMe","modified":true}})");
    const size_t before = runs().size();
    ASSERT_EQ(run(c.operation, {"Game/Content/Maps/Harbour.umap"}), ECommandResult::Succeeded);
    const std::vector<VerbRun> all = runs();
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before].args[0], c.verb);
    EXPECT_EQ(all[before].paths, "//Game/Content/Maps/Harbour.umap\n//" + harbour_rock + "\n");
  }
  // Without a level below it (a level whose name only begins with Harbour's is beside it), the
  // level's folders go as they are.
  provider_.Close();
  if (responder_.joinable()) responder_.join();
  connect();
  cache_states(R"({"Game/Content/Maps/HarbourEast.umap":{"status":"upToDate"},)"
               R"("Game/Content/__ExternalActors__/Maps/HarbourEast/1/AB/Rock.uasset":{"status":"upToDate"}})");
  const size_t before = runs().size();
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Game/Content/Maps/Harbour.umap"}),
            ECommandResult::Succeeded);
  EXPECT_EQ(runs()[before].paths,
            "//Game/Content/Maps/Harbour.umap\n//Game/Content/__ExternalActors__/Maps/Harbour\n"
            "//Game/Content/__ExternalObjects__/Maps/Harbour\n");
}

// A deep level (Maps/Harbour/Docks/East/Pier) checked in whole: its external folders hold enough
// segments to read like a file of Harbour's level, yet Harbour's checkouts, held by the user for work
// of its own, stay where they are; only Pier's unchanged files are released.
TEST_F(Verbs, ALevelSubmitReleasesOnlyItsOwnLevelsLeftovers) {
  connect();
  script("submit.out", ok_answer);
  script("revert.out", ok_answer);
  const std::string pier = "Game/Content/Maps/Harbour/Docks/East/Pier.umap";
  const std::string crane = "Game/Content/__ExternalActors__/Maps/Harbour/Docks/East/Pier/1/AB/Crane.uasset";
  const std::string harbour = "Game/Content/Maps/Harbour.umap";
  const std::string rock = "Game/Content/__ExternalActors__/Maps/Harbour/1/AB/Rock.uasset";
  const std::string held = R"({"status":"checkedOutByMe","modified":false})";
  cache_states("{\"" + pier + "\":" + held + ",\"" + crane + R"(":{"status":"checkedOutByMe","modified":true},")" +
               harbour + "\":" + held + ",\"" + rock + "\":" + held + "}");
  for (const std::string& path : {pier, harbour, rock}) set_state(path, held);
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckIn>(), {pier}), ECommandResult::Succeeded);
  const std::vector<VerbRun> all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].args[0], "submit");
  EXPECT_EQ(all[0].paths, "//" + pier + "\n//Game/Content/__ExternalActors__/Maps/Harbour/Docks/East/Pier\n" +
                              "//Game/Content/__ExternalObjects__/Maps/Harbour/Docks/East/Pier\n");
  EXPECT_EQ(all[1].args[0], "revert");
  EXPECT_EQ(all[1].paths, "//" + pier + "\n");
}

TEST_F(Verbs, RenamesAreRecordedAsMovesInTheOrderReported) {
  touch("Game/Content/Props/NewLamp.uasset");
  touch("Game/Content/Props/Chair2.uasset");
  touch("Game/Content/Props/Table2.uasset");
  // Reported before the project is known: kept, then recorded in order once it is.
  provider_.Init();
  ASSERT_TRUE(eventually([&] { return !provider_.ToWorkspacePath(file("Game/Content/A.uasset")).IsEmpty(); }));
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/NewLamp"), TEXT("NewLamp"), TEXT("/Game/Props/Lamp.Lamp"));
  provider_.Tick();
  EXPECT_TRUE(runs().empty());
  script("move.2.out", R"({"code":1,"ok":false,"data":null,"error":"Can't record that"})");
  script("move.2.code", "1");
  script("move.out", ok_answer);
  connect(welcome_moon, false);
  EditorHost::WaitForBackgroundTasks();
  EXPECT_TRUE(logged("recorded 1 rename(s) with Norvane"));
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/chair"), TEXT("chair"), TEXT("/Game/Props/Chair.Chair"));  // case only
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/Chair2"), TEXT("Chair2"), TEXT("/Game/Props/Chair.Chair"));
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/Table2"), TEXT("Table2"), TEXT("/Game/Props/Table.Table"));
  provider_.Tick();
  EditorHost::WaitForBackgroundTasks();
  const std::vector<VerbRun> all = runs();
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < all.size(); ++i) {
    const char* names[][2] = {{"NewLamp", "Lamp"}, {"Chair2", "Chair"}, {"Table2", "Table"}};
    EXPECT_EQ(all[i].args, (std::vector<std::string>{"move", "--recorded", "--paths-from", all[i].args[3],
                                                     std::string("//Game/Content/Props/") + names[i][0] + ".uasset",
                                                     "--json", "-p", "Moon"}));
    EXPECT_EQ(all[i].paths, std::string("//Game/Content/Props/") + names[i][1] + ".uasset\n");
  }
  EXPECT_TRUE(
      logged("could not record the move of 'Game/Content/Props/Chair.uasset' to "
             "'Game/Content/Props/Chair2.uasset': Can't record that"));
  EXPECT_TRUE(asked_about({"Game/Content/Props/Lamp.uasset", "Game/Content/Props/NewLamp.uasset",
                           "Game/Content/Props/Table.uasset", "Game/Content/Props/Table2.uasset"}));
}

// Closing the provider (the editor switching providers, or reconnecting from its settings) ends a
// recording under way; the renames it had not come to, and those still queued, are recorded once the
// provider starts again, in the order reported.
TEST_F(Verbs, RenamesNotYetRecordedWhenTheProviderClosesAreRecordedOnceItStartsAgain) {
  connect();
  for (const char* name : {"NewLamp", "Chair2", "Table2"}) touch(std::string("Game/Content/Props/") + name + ".uasset");
  script("move.1.hang", "");
  script("move.out", ok_answer);
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/NewLamp"), TEXT("NewLamp"), TEXT("/Game/Props/Lamp.Lamp"));
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/Chair2"), TEXT("Chair2"), TEXT("/Game/Props/Chair.Chair"));
  provider_.Tick();
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));  // the first move's run hangs
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/Table2"), TEXT("Table2"), TEXT("/Game/Props/Table.Table"));
  provider_.Tick();  // queued behind the recording under way
  provider_.Close();
  if (responder_.joinable()) responder_.join();
  ASSERT_EQ(runs().size(), 1u);

  provider_.Init();
  connect(welcome_moon, false);
  EditorHost::WaitForBackgroundTasks();
  const std::vector<VerbRun> all = runs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].paths, "//Game/Content/Props/Chair.uasset\n");
  EXPECT_EQ(all[1].args[4], "//Game/Content/Props/Chair2.uasset");
  EXPECT_EQ(all[2].paths, "//Game/Content/Props/Table.uasset\n");
  EXPECT_EQ(all[2].args[4], "//Game/Content/Props/Table2.uasset");
  EXPECT_TRUE(logged("recorded 2 rename(s) with Norvane"));
}

// An asset renamed again before its first rename was recorded, with nothing left at the name between,
// is one move from its first name; renamed back, it moved nothing. Another asset renamed onto the
// first name afterwards is recorded after it.
TEST_F(Verbs, AnAssetRenamedAgainBeforeItsMoveWasRecordedIsOneMove) {
  connect();
  for (const char* name : {"Bench", "Lamp", "Table"}) touch(std::string("Game/Content/Props/") + name + ".uasset");
  script("move.out", ok_answer);
  const char* renames[][2] = {
      {"Table", "Desk"}, {"Lamp", "Light"}, {"Desk", "Bench"}, {"Light", "Lamp"}, {"Chair", "Table"}};
  for (const auto& r : renames)
    EditorHost::FireAssetRenamed(FString::FromUtf8(std::string("/Game/Props/") + r[1]), FString::FromUtf8(r[1]),
                                 FString::FromUtf8(std::string("/Game/Props/") + r[0] + "." + r[0]));
  provider_.Tick();
  EditorHost::WaitForBackgroundTasks();
  const std::vector<VerbRun> all = runs();
  ASSERT_EQ(all.size(), 2u);
  const char* moves[][2] = {{"Table", "Bench"}, {"Chair", "Table"}};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].paths, std::string("//Game/Content/Props/") + moves[i][0] + ".uasset\n");
    EXPECT_EQ(all[i].args[4], std::string("//Game/Content/Props/") + moves[i][1] + ".uasset");
  }
  EXPECT_TRUE(logged("recorded 2 rename(s) with Norvane"));
}

// An asset renamed again onto a name another asset was renamed away from meanwhile (Door to Tmp, Gate
// to GateOld, Tmp to Gate) is one move, Door to Gate, recorded once Gate has moved away: before that
// the command line finds Gate taken. A rename onto the first name still comes after the move.
TEST_F(Verbs, AnAssetRenamedOntoANameVacatedMeanwhileIsRecordedAfterTheMoveAway) {
  connect();
  script("move.out", ok_answer);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::pair<std::string, std::string>> moves;  // as recorded, in order
  };
  const Case cases[] = {
      {"vacated", {{"Door", "Tmp"}, {"Gate", "GateOld"}, {"Tmp", "Gate"}}, {{"Gate", "GateOld"}, {"Door", "Gate"}}},
      {"vacated, then the first name taken",
       {{"Hut", "Tmp2"}, {"Shed", "ShedOld"}, {"Tmp2", "Shed"}, {"Barn", "Hut"}},
       {{"Shed", "ShedOld"}, {"Hut", "Shed"}, {"Barn", "Hut"}}},
      {"the first name taken before the target was vacated",
       {{"Well", "Tmp3"}, {"Pump", "Well"}, {"Tank", "TankOld"}, {"Tmp3", "Tank"}},
       {{"Tank", "TankOld"}, {"Well", "Tank"}, {"Pump", "Well"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [from, to] : c.renames)
      if (to.rfind("Tmp", 0) != 0) touch("Game/Content/Props/" + to + ".uasset");
    const size_t before = runs().size();
    for (const auto& [from, to] : c.renames)
      EditorHost::FireAssetRenamed(FString::FromUtf8("/Game/Props/" + to), FString::FromUtf8(to),
                                   FString::FromUtf8("/Game/Props/" + from + "." + from));
    provider_.Tick();
    EditorHost::WaitForBackgroundTasks();
    const std::vector<VerbRun> all = runs();
    ASSERT_EQ(all.size(), before + c.moves.size());
    for (size_t i = 0; i < c.moves.size(); ++i) {
      EXPECT_EQ(all[before + i].paths, "//Game/Content/Props/" + c.moves[i].first + ".uasset\n");
      EXPECT_EQ(all[before + i].args[4], "//Game/Content/Props/" + c.moves[i].second + ".uasset");
    }
  }
}

// The revert of a moved file removes what is at the new path only where the command line moved it
// back and the old path holds the file again; a move it kept, or could not put back, keeps its file.
TEST_F(Verbs, RevertingMovesNeverRemovesAFileTheCommandLineKept) {
  connect();
  for (const char* name : {"Kept", "Back", "Failed"}) touch(std::string("Game/Content/New") + name + ".uasset", "work");
  touch("Game/Content/OldBack.uasset", "work");  // the command line moved it back; the editor saved it again
  cache_states(R"({"Game/Content/NewKept.uasset":{"status":"movedHere","from":"Game/Content/OldKept.uasset"},)"
               R"("Game/Content/NewBack.uasset":{"status":"movedHere","from":"Game/Content/OldBack.uasset"},)"
               R"("Game/Content/NewFailed.uasset":{"status":"movedHere","from":"Game/Content/OldFailed.uasset"}})");
  script(
      "revert.out",
      R"({"ok":true,"data":{"released":[],"restored":[],"reverted":[],"skipped":["Game/Content/NewKept.uasset"],)"
      R"("unmarkedAdd":[],"readOnlyFailed":[],"movedBack":[{"from":"Game/Content/OldBack.uasset","to":"Game/Content/NewBack.uasset"}]}})");
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(),
                {"Game/Content/NewKept.uasset", "Game/Content/NewBack.uasset", "Game/Content/NewFailed.uasset"}),
            ECommandResult::Succeeded);
  EXPECT_TRUE(fs::exists(root_ / "Game/Content/NewKept.uasset"));
  EXPECT_TRUE(fs::exists(root_ / "Game/Content/NewFailed.uasset"));
  EXPECT_FALSE(fs::exists(root_ / "Game/Content/NewBack.uasset"));
  EXPECT_EQ(runs().back().args, (std::vector<std::string>{"status", "--json", "-p", "Moon"}));
}

// A moved file whose move the command line kept (its old path holds a file again: the editor's
// redirector) is still moved after a revert without -f; the command line names the old path as
// skipped. The editor must not show the moved file as reverted: the service is asked about it.
TEST_F(Verbs, AMoveTheRevertKeptIsNotShownAsReverted) {
  connect();
  touch("Game/Content/Desk.uasset", "table");
  touch("Game/Content/Table.uasset", "redirector to Desk");
  touch("Game/Content/Lamp.uasset", "lamp");  // moved back from Light
  touch("Game/Content/Chair.uasset", "chair");
  const std::string desk_moved = R"({"status":"movedHere","from":"Game/Content/Table.uasset"})";
  cache_states(R"({"Game/Content/Desk.uasset":)" + desk_moved +
               R"(,"Game/Content/Light.uasset":{"status":"movedHere","from":"Game/Content/Lamp.uasset"},)"
               R"("Game/Content/Chair.uasset":{"status":"upToDate"}})");
  set_state("Game/Content/Desk.uasset", desk_moved);
  script("revert.out",
         R"({"ok":true,"data":{"released":[],"restored":[],"reverted":[],"skipped":["Game/Content/Table.uasset"],)"
         R"("unmarkedAdd":[],"readOnlyFailed":[],)"
         R"("movedBack":[{"from":"Game/Content/Lamp.uasset","to":"Game/Content/Light.uasset"}]}})");
  take_asked();
  notifications();
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(),
                {"Game/Content/Desk.uasset", "Game/Content/Light.uasset", "Game/Content/Chair.uasset"}),
            ECommandResult::Succeeded);
  EXPECT_EQ(runs().front().args[3], "--json");  // not every file was modified: no -f
  // Nor counted as reverted.
  EXPECT_EQ(notifications(), std::vector<std::string>{"Reverted 2 file(s)."});
  EXPECT_EQ(cached("Game/Content/Light.uasset"), ENorvaneFileState::UpToDate);
  EXPECT_EQ(cached("Game/Content/Chair.uasset"), ENorvaneFileState::UpToDate);
  EXPECT_NE(cached("Game/Content/Desk.uasset"), ENorvaneFileState::UpToDate);
  EXPECT_TRUE(asked_about({"Game/Content/Desk.uasset"}));
  EXPECT_EQ(cached("Game/Content/Desk.uasset"), ENorvaneFileState::MovedHere);
  EXPECT_EQ(read_text(root_ / "Game/Content/Desk.uasset"), "table");
}

// A chain: Lamp moved from Lamp2 to Lamp3, then Chair from Chair0 onto Lamp2. The revert puts both
// back, so Lamp2 holds the lamp again: it is no leftover of the chair's move.
TEST_F(Verbs, RevertingAChainOfMovesKeepsTheFilePutBackInTheMiddle) {
  connect();
  touch("Game/Content/Chair0.uasset", "chair");  // both moves went back: the files as the revert left them
  touch("Game/Content/Lamp2.uasset", "lamp");
  cache_states(R"({"Game/Content/Lamp2.uasset":{"status":"movedHere","from":"Game/Content/Chair0.uasset"},)"
               R"("Game/Content/Lamp3.uasset":{"status":"movedHere","from":"Game/Content/Lamp2.uasset"}})");
  script("revert.out",
         R"({"ok":true,"data":{"released":[],"restored":[],"reverted":[],"skipped":[],"unmarkedAdd":[],)"
         R"("readOnlyFailed":[],"movedBack":[{"from":"Game/Content/Chair0.uasset","to":"Game/Content/Lamp2.uasset"},)"
         R"({"from":"Game/Content/Lamp2.uasset","to":"Game/Content/Lamp3.uasset"}]}})");
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Game/Content/Lamp2.uasset", "Game/Content/Lamp3.uasset"}),
            ECommandResult::Succeeded);
  EXPECT_EQ(read_text(root_ / "Game/Content/Lamp2.uasset"), "lamp");
  EXPECT_EQ(read_text(root_ / "Game/Content/Chair0.uasset"), "chair");
  EXPECT_EQ(runs().size(), 1u);  // nothing was removed, so no status either
}

TEST_F(Verbs, RedirectorsFollowCheckInsAndDeletes) {
  connect();
  touch("Game/Content/Old.uasset");
  touch("Game/Content/New.uasset");
  touch("Game/Content/Gone.uasset");
  cache_states(R"({"Game/Content/New.uasset":{"status":"movedHere","from":"Game/Content/Old.uasset"}})");
  script("add.out", R"({"ok":false,"error":"no"})");
  script("submit.out", ok_answer);
  script("delete.out", ok_answer);
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckIn>(), {"Game/Content/New.uasset", "Game/Content/Old.uasset"}),
            ECommandResult::Succeeded);
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[0].args[0], "add");
  EXPECT_EQ(runs()[0].paths, "//Game/Content/Old.uasset\n");
  EXPECT_EQ(runs()[1].args[0], "submit");
  EXPECT_FALSE(logged("marked 1 redirector"));
  cache_states(R"({"Game/Content/New.uasset":{"status":"movedHere","from":"Game/Content/Old.uasset"}})");
  ASSERT_EQ(run(ISourceControlOperation::Create<FDelete>(), {"Game/Content/New.uasset"}), ECommandResult::Succeeded);
  EXPECT_FALSE(fs::exists(root_ / "Game/Content/Old.uasset"));
  EXPECT_EQ(runs().back().args[0], "delete");
}

// The old path of a move comes from the service: one that leads out of the workspace names no
// redirector of ours, and no file there is removed before a delete.
TEST_F(Verbs, ADeleteRemovesNoFileOutsideTheWorkspaceWhateverTheOldPathSays) {
  connect();
  const fs::path outside = make_temp("norvane-outside");
  const std::string away = outside.filename().string();
  const std::string froms[] = {"../" + away + "/A.uasset", "Game/../../" + away + "/B.uasset",
                               "Game/Content/./../../../" + away + "/C.uasset"};
  script("delete.out", ok_answer);
  int n = 0;
  for (const std::string& from : froms) {
    const std::string name = std::string(1, static_cast<char>('A' + n++)) + ".uasset";
    std::ofstream(outside / name) << "theirs";
    touch("Game/Content/New" + name);
    cache_states(R"({"Game/Content/New)" + name + R"(":{"status":"movedHere","from":")" + from + R"("}})");
    ASSERT_EQ(run(ISourceControlOperation::Create<FDelete>(), {"Game/Content/New" + name}), ECommandResult::Succeeded)
        << from;
    EXPECT_TRUE(fs::exists(outside / name)) << from;
    EXPECT_EQ(runs().back().args[0], "delete") << from;
  }
  std::error_code ignored;
  fs::remove_all(outside, ignored);
}

// Checked in with its old path, a moved file whose old path another asset was moved onto since: that
// path holds the other asset, which goes as its own move, not as a redirector marked for add.
TEST_F(Verbs, ACheckInMarksNoAssetMovedOntoTheOldPathForAdd) {
  connect();
  script("submit.out", ok_answer);
  script("add.out", ok_answer);
  struct Case {
    const char* name;
    std::string states;  // the cache, of Moved.uasset and A.uasset
  };
  const Case cases[] = {
      {"chain", R"({"Game/Content/Moved.uasset":{"status":"movedHere","from":"Game/Content/A.uasset"},)"
                R"("Game/Content/A.uasset":{"status":"movedHere","from":"Game/Content/Other.uasset"}})"},
      {"swap", R"({"Game/Content/Moved.uasset":{"status":"movedHere","from":"Game/Content/A.uasset"},)"
               R"("Game/Content/A.uasset":{"status":"movedHere","from":"Game/Content/Moved.uasset"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch("Game/Content/Moved.uasset");
    touch("Game/Content/A.uasset", "moved asset");
    cache_states(c.states);
    const size_t before = runs().size();
    ASSERT_EQ(run(ISourceControlOperation::Create<FCheckIn>(), {"Game/Content/Moved.uasset", "Game/Content/A.uasset"}),
              ECommandResult::Succeeded);
    const std::vector<VerbRun> all = runs();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().args[0], "submit");
  }
}

// The old path of a deleted moved file that another asset was moved onto since holds that asset, not a
// redirector: it stays.
TEST_F(Verbs, ADeleteKeepsAnAssetMovedOntoTheOldPath) {
  connect();
  script("delete.out", ok_answer);
  struct Case {
    const char* name;
    std::string states;  // the cache, of Deleted.uasset and A.uasset
  };
  const Case cases[] = {
      // The deleted asset moved from A, then another asset moved onto A.
      {"chain", R"({"Game/Content/Deleted.uasset":{"status":"movedHere","from":"Game/Content/A.uasset"},)"
                R"("Game/Content/A.uasset":{"status":"movedHere","from":"Game/Content/Other.uasset"}})"},
      // Deleted and A took each other's places.
      {"swap", R"({"Game/Content/Deleted.uasset":{"status":"movedHere","from":"Game/Content/A.uasset"},)"
               R"("Game/Content/A.uasset":{"status":"movedHere","from":"Game/Content/Deleted.uasset"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch("Game/Content/Deleted.uasset");
    touch("Game/Content/A.uasset", "moved asset");
    cache_states(c.states);
    ASSERT_EQ(run(ISourceControlOperation::Create<FDelete>(), {"Game/Content/Deleted.uasset"}),
              ECommandResult::Succeeded);
    EXPECT_EQ(runs().back().args[0], "delete");
    EXPECT_TRUE(fs::exists(root_ / "Game/Content/A.uasset"));
  }
}

// A package the editor saved at a moved asset's old path is the user's asset there, not the redirector
// the move left, also when the provider learnt of the move only after the save (a move made before this
// session, the moved asset's state not yet asked for): it stays when the moved asset is deleted. A save
// followed by a rename away from the path, or the redirector saved right after the rename, leaves a
// redirector there, which goes with the delete.
TEST_F(Verbs, ADeleteKeepsAnAssetSavedAtTheOldPathBeforeTheMoveWasKnown) {
  connect();
  script("move.out", ok_answer);
  script("delete.out", ok_answer);
  enum class Order { SavedOnly, SavedThenRenamed, RenamedThenSaved };
  struct Case {
    const char* name;
    Order order;
    bool kept;
  };
  const Case cases[] = {{"Crate", Order::SavedOnly, true},
                        {"Lamp", Order::SavedThenRenamed, false},
                        {"Vase", Order::RenamedThenSaved, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name, old_path = "Game/Content/Props/" + name + ".uasset",
                      new_path = "Game/Content/Props/" + name + "Moved.uasset";
    const std::string moved = R"({"status":"movedHere","from":")" + old_path + R"("})";
    set_state(new_path, moved);
    touch(new_path, "moved asset");
    touch(old_path, c.kept ? "the user's new asset" : "redirector");
    const auto save = [&] {
      EditorHost::FirePackageSaved(file(old_path), FString::FromUtf8("/Game/Props/" + name), false);
    };
    const auto rename = [&] {
      EditorHost::FireAssetRenamed(FString::FromUtf8("/Game/Props/" + name + "Moved"),
                                   FString::FromUtf8(name + "Moved"),
                                   FString::FromUtf8("/Game/Props/" + name + "." + name));
    };
    if (c.order != Order::RenamedThenSaved) save();
    if (c.order != Order::SavedOnly) rename();
    if (c.order == Order::RenamedThenSaved) save();
    provider_.Tick();
    EditorHost::WaitForBackgroundTasks();
    cache_states("{\"" + new_path + "\":" + moved + "}");
    ASSERT_EQ(run(ISourceControlOperation::Create<FDelete>(), {new_path}), ECommandResult::Succeeded);
    EXPECT_EQ(runs().back().args[0], "delete");
    EXPECT_EQ(fs::exists(root_ / old_path), c.kept);
  }
}

// The service names a moved asset's old path as the file it tracks, which may differ in case from the
// name the editor saves a new asset under there (one file on a disk that ignores case). The save still
// makes the file the user's, and a delete of the moved asset keeps it.
TEST_F(Verbs, ADeleteKeepsAnAssetSavedAtTheOldPathWhateverTheCaseOfItsName) {
  connect();
  script("move.out", ok_answer);
  script("delete.out", ok_answer);
  const std::string new_path = "Game/Content/Props/VaseMoved.uasset", tracked = "Game/Content/Props/vase.uasset";
  const std::string moved = R"({"status":"movedHere","from":")" + tracked + R"("})";
  set_state(new_path, moved);
  touch(new_path, "moved asset");
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/VaseMoved"), TEXT("VaseMoved"), TEXT("/Game/Props/Vase.Vase"));
  provider_.Tick();
  EditorHost::WaitForBackgroundTasks();
  ASSERT_EQ(runs().size(), 1u);
  cache_states("{\"" + new_path + "\":" + moved + "}");
  touch(tracked, "the user's new asset");
  EditorHost::FirePackageSaved(file("Game/Content/Props/Vase.uasset"), TEXT("/Game/Props/Vase"), false);
  ASSERT_EQ(run(ISourceControlOperation::Create<FDelete>(), {new_path}), ECommandResult::Succeeded);
  EXPECT_EQ(runs().back().args[0], "delete");
  EXPECT_TRUE(fs::exists(root_ / tracked));
}

TEST_F(Verbs, HistoryIsReadSortedAndClampedAndRevisionsAreFetchedByTheirHash) {
  connect();
  const std::string hash(64, 'c');
  script(
      "log.out",
      R"({"ok":true,"data":{"histories":{"Game/Content/Maps/Arena.umap":[)"
      R"({"revision":3,"hash":"bad; touch /tmp/x","author":"@ann","description":"first","change":"added","size":10,"date":"2026-06-03 14:05:09"},)"
      R"({"revision":7,"hash":")" +
          hash +
          R"(","author":"@bo","description":"big","change":"edited","size":5000000000,"date":"2026-06-03T14:05:09Z"},)"
          R"({"revision":5000000000,"author":"@cy","change":"deleted","date":"03/06/2026"},7]}}})");
  auto update = ISourceControlOperation::Create<FUpdateStatus>();
  update->SetUpdateHistory(true);
  touch("Game/Content/Maps/Arena.umap");
  ASSERT_EQ(run(update, {"Game/Content/Maps/Arena.umap"}), ECommandResult::Succeeded);
  const VerbRun log = runs().back();
  EXPECT_EQ(log.args, (std::vector<std::string>{"log", "--paths-from", log.args[2], "--json", "-p", "Moon"}));
  EXPECT_EQ(log.paths, "//Game/Content/Maps/Arena.umap\n");
  const auto history = fields("Game/Content/Maps/Arena.umap")->History;
  ASSERT_EQ(history.Num(), 3);
  EXPECT_EQ(history[0]->GetRevisionNumber(), std::numeric_limits<int32>::max());
  EXPECT_EQ(history[1]->GetRevision().ToUtf8(), "7");
  EXPECT_EQ(history[1]->GetCheckInIdentifier(), 7);
  EXPECT_EQ(history[1]->GetFileSize(), std::numeric_limits<int32>::max());
  EXPECT_EQ(history[1]->GetDate(), history[2]->GetDate());
  EXPECT_EQ(history[0]->GetDate(), FDateTime());
  EXPECT_EQ(history[2]->GetUserName().ToUtf8(), "@ann");

  // A hash that is not a content hash never reaches a command line.
  const size_t before = runs().size();
  FString target;
  EXPECT_FALSE(history[2]->Get(target));
  EXPECT_EQ(runs().size(), before);
  // Revision 7 into the diff folder, named after the file.
  script("print.content", "old bytes");
  script("print.out", "printed\n");
  ASSERT_TRUE(history[1]->Get(target));
  const VerbRun print = runs().back();
  ASSERT_EQ(print.args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(print.args.begin() + 3, print.args.end()),
            (std::vector<std::string>{"--hash", hash, "-o", print.args[6], "--json", "-p", "Moon"}));
  EXPECT_TRUE(fs::path(print.args[6]).filename().string().starts_with("rev7-")) << print.args[6];
  EXPECT_EQ(fs::path(print.args[6]).extension(), ".umap");
  EXPECT_EQ(print.paths, "//Game/Content/Maps/Arena.umap\n");
  EXPECT_TRUE(fs::path(target.ToUtf8()).filename().string().starts_with("Arena-Rev-7-"));
  EXPECT_EQ(read_text(target.ToUtf8()), "old bytes");
  EXPECT_TRUE(fs::is_empty(private_folder()));
}

// A fetch of an old revision that never ends is stopped at its time limit: the editor gets no file,
// nothing is left in the private folder, and the verbs after it get their turn.
TEST_F(Verbs, AFetchedRevisionThatNeverEndsIsStoppedAndTheVerbsAfterItRun) {
  struct PutBack {
    FNorvaneRunTimings saved = FNorvaneBootstrap::Timings();
    ~PutBack() { FNorvaneBootstrap::Timings() = saved; }
  } put_back;
  FNorvaneBootstrap::Timings().PrintSeconds = 0.2;
  connect();
  script("log.out", R"({"ok":true,"data":{"histories":{"Game/Content/A.uasset":[{"revision":2,"hash":")" +
                        std::string(64, 'e') + R"(","author":"@bo","change":"edited","size":3}]}}})");
  auto update = ISourceControlOperation::Create<FUpdateStatus>();
  update->SetUpdateHistory(true);
  touch("Game/Content/A.uasset");
  ASSERT_EQ(run(update, {"Game/Content/A.uasset"}), ECommandResult::Succeeded);
  const auto history = fields("Game/Content/A.uasset")->History;
  ASSERT_EQ(history.Num(), 1);
  script("print.content", "old bytes");
  script("print.hang", "");
  FString target;
  EXPECT_FALSE(history[0]->Get(target));
  EXPECT_TRUE(target.IsEmpty());
  EXPECT_NE(::kill(runs().back().pid, 0), 0) << "the print still runs";
  EXPECT_TRUE(fs::is_empty(private_folder()));
  script("checkout.out", R"({"code":0,"ok":true,"data":{"paths":["Game/Content/A.uasset"]},"error":null})");
  EXPECT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Game/Content/A.uasset"}), ECommandResult::Succeeded);
  EXPECT_EQ(cached("Game/Content/A.uasset"), ENorvaneFileState::CheckedOutByMe);
}

// Closing while a verb, a connect and a move recording run: every task ends, and so do the children.
TEST_F(Verbs, CloseWaitsForItsTasksAndEndsTheirChildren) {
  connect();
  touch("Game/Content/Props/NewLamp.uasset");
  script("checkout.hang", "");
  script("move.hang", "");
  std::atomic<int> completions{0};
  ASSERT_EQ(provider_.Execute(ISourceControlOperation::Create<FCheckOut>(),
                              TArray<FString>{file("Game/Content/A.uasset")}, EConcurrency::Asynchronous,
                              FSourceControlOperationComplete::CreateLambda(
                                  [&](const FSourceControlOperationRef&, ECommandResult::Type) { ++completions; })),
            ECommandResult::Succeeded);
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/NewLamp"), TEXT("NewLamp"), TEXT("/Game/Props/Lamp.Lamp"));
  provider_.Tick();
  ASSERT_TRUE(eventually([&] { return !runs().empty(); }));
  ASSERT_EQ(
      provider_.Execute(ISourceControlOperation::Create<FConnect>(), TArray<FString>{}, EConcurrency::Asynchronous, {}),
      ECommandResult::Succeeded);
  provider_.Close();
  for (const VerbRun& r : runs()) EXPECT_NE(::kill(r.pid, 0), 0) << r.args[0] << " still runs";
  EXPECT_EQ(runs().size(), 1u);  // the recording never started its run
  provider_.Tick();
  EXPECT_EQ(completions.load(), 0);  // not handed to the editor after the provider closed
  // Nothing starts once closed.
  EXPECT_EQ(provider_.Execute(ISourceControlOperation::Create<FCheckOut>(),
                              TArray<FString>{file("Game/Content/A.uasset")}, EConcurrency::Asynchronous, {}),
            ECommandResult::Failed);
}

TEST_F(Verbs, CloseEndsTheServiceEnsureOfAConnectStillWaiting) {
  script("ensure.hang", "");
  provider_.Init();
  ASSERT_TRUE(eventually([&] { return service_.ensure_runs() == 1; }));
  std::optional<ECommandResult::Type> result;
  ASSERT_EQ(
      provider_.Execute(ISourceControlOperation::Create<FConnect>(), TArray<FString>{}, EConcurrency::Asynchronous,
                        FSourceControlOperationComplete::CreateLambda(
                            [&](const FSourceControlOperationRef&, ECommandResult::Type r) { result = r; })),
      ECommandResult::Succeeded);
  provider_.Close();
  for (const auto& entry : fs::directory_iterator(fake())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("call-")) {
      EXPECT_NE(::kill(std::atoi(name.substr(5).c_str()), 0), 0);
    }
  }
}

}  // namespace
}  // namespace norvane::plugin_test
