// The editor plug-in in the stand-in editor against the real background service and the test server: a
// linked workspace, the editor asking for the states of a few hundred files, and another user's check-out
// reaching the cached state through the service's change feed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Core/EditorHost.h"
#include "NorvaneProvider.h"
#include "SourceControlOperations.h"
#include "e2e_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

using testserver::harness::TestServer;
using Clock = std::chrono::steady_clock;

// Sets an environment variable for the test's life, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class EditorPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::start({});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    root = testserver::harness::make_temp_dir("norvane-editor-");
    ann = std::make_unique<User>(root / "ann");
    bo = std::make_unique<User>(root / "bo");
    ann_ws = root / "ann" / "Moon";
    bo_ws = root / "bo" / "Moon";
  }
  void TearDown() override {
    ann.reset();
    bo.reset();
    std::filesystem::remove_all(root);
  }
  Result as_ann(const std::vector<std::string>& args, const fs::path& cwd) {
    return ann->run(args, cwd, {{"NORVANE_PASSWORD", "ann-password-1"}});
  }
  Result as_bo(const std::vector<std::string>& args, const fs::path& cwd) {
    return bo->run(args, cwd, {{"NORVANE_PASSWORD", "bo-password-1"}});
  }

  std::unique_ptr<TestServer> server;
  fs::path root, ann_ws, bo_ws;
  std::unique_ptr<User> ann, bo;
};

TEST_F(EditorPlugin, AnotherUsersCheckOutReachesTheEditorsCachedState) {
  ASSERT_EQ(as_ann({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, ann->home()).code, 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"addproject", "Moon"},
                                               {"assignmember", "@ann", "Moon"},
                                               {"link", "Moon", ann_ws.string()},
                                               {"adduser", "@bo", "bo-password-1"},
                                               {"assignmember", "@bo", "Moon"}}) {
    const Result r = as_ann(args, ann->home());
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
  }
  const int files = 300;
  for (int i = 0; i < files; ++i) {
    const fs::path file = ann_ws / "Game" / "Content" / "Props" / ("Prop" + std::to_string(i) + ".uasset");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "prop " << i << "\n";
  }
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  const Result submitted = as_ann({"submit", "-m", "Props"}, ann_ws);
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  ASSERT_EQ(as_bo({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home()).code, 0);
  ASSERT_EQ(as_bo({"link", "Moon", bo_ws.string()}, bo->home()).code, 0);
  const Result pulled = as_bo({"pull"}, bo_ws);
  ASSERT_EQ(pulled.code, 0) << pulled.err;

  // The editor, as @bo, with the project inside his workspace.
  ScopedEnv config("NORVANE_CONFIG_DIR", bo->config().string());
  ScopedEnv binary("NORVANE_BINARY", NORVANE_BIN);
  ScopedEnv password("NORVANE_PASSWORD", "bo-password-1");
  EditorHost::BecomeGameThread();
  EditorHost::SetProjectDir(FString::FromUtf8((bo_ws / "Game").string() + "/"));
  FNorvaneProvider provider;
  provider.Init();
  const auto tick_until = [&](const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      provider.Tick();
      EditorHost::PumpGameThread();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(tick_until([&] { return provider.IsAvailable(); })) << provider.GetStatusText().ToString().ToUtf8();
  EXPECT_TRUE(provider.GetStatus()
                  .FindRef(ISourceControlProvider::EStatus::Repository)
                  .Equals(FString::FromUtf8(bo_ws.string())));

  TArray<FString> names;
  for (int i = 0; i < files; ++i)
    names.Add(
        FString::FromUtf8((bo_ws / "Game" / "Content" / "Props" / ("Prop" + std::to_string(i) + ".uasset")).string()));
  TArray<FSourceControlStateRef> states;
  provider.GetState(names, states, EStateCacheUsage::Use);
  ASSERT_EQ(states.Num(), files);
  ASSERT_TRUE(tick_until([&] {
    for (const FSourceControlStateRef& s : states)
      if (!s->GetDisplayName().ToString().Equals(TEXT("Up to date"))) return false;
    return true;
  }));
  EXPECT_TRUE(states[7]->CanCheckout());

  const Result checked_out = as_ann({"checkout", "Game/Content/Props/Prop7.uasset"}, ann_ws);
  ASSERT_EQ(checked_out.code, 0) << checked_out.err;
  const auto changed = Clock::now();
  ASSERT_TRUE(tick_until([&] { return states[7]->IsCheckedOutOther(); }));
  const double seconds = std::chrono::duration<double>(Clock::now() - changed).count();
  EXPECT_EQ(states[7]->GetDisplayName().ToString().ToUtf8(), "Checked out by @ann");
  FString who;
  EXPECT_TRUE(states[7]->IsCheckedOutOther(&who));
  EXPECT_EQ(who.ToUtf8(), "@ann");
  EXPECT_FALSE(states[7]->CanCheckout());
  EXPECT_TRUE(states[8]->CanCheckout());
  std::printf("the check-out reached the editor %.3f s after the server took it\n", seconds);
  provider.Close();
}

// The editor as @ann, who owns the project, in her workspace, with @bo working beside her on the command
// line: the journeys of an editor user through the plug-in, the real service and the test server.
class EditorJourney : public EditorPlugin {
 protected:
  void SetUp() override {
    EditorPlugin::SetUp();
    ASSERT_EQ(as_ann({"setup", server->http_origin(), server->setup_code(), "--user", "@ann"}, ann->home()).code, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"addproject", "Moon"},
                                                 {"assignmember", "@ann", "Moon"},
                                                 {"link", "Moon", ann_ws.string()},
                                                 {"adduser", "@bo", "bo-password-1"},
                                                 {"assignmember", "@bo", "Moon"}}) {
      const Result r = as_ann(args, ann->home());
      ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }
    for (const char* name :
         {"Props/Lamp.uasset", "Props/Table.uasset", "Props/Crate.uasset", "Maps/Harbour.umap",
          "__ExternalActors__/Maps/Harbour/0/AB/Rock.uasset", "__ExternalActors__/Maps/Harbour/0/CD/Tree.uasset"})
      write(ann_ws / "Game" / "Content" / name, std::string("first ") + name);
    ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
    const Result submitted = as_ann({"submit", "-m", "Start"}, ann_ws);
    ASSERT_EQ(submitted.code, 0) << submitted.err;
    ASSERT_EQ(as_bo({"login", "--server", server->http_origin(), "--user", "@bo"}, bo->home()).code, 0);
    ASSERT_EQ(as_bo({"link", "Moon", bo_ws.string()}, bo->home()).code, 0);
    ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);

    env.emplace_back(std::make_unique<ScopedEnv>("NORVANE_CONFIG_DIR", ann->config().string()));
    env.emplace_back(std::make_unique<ScopedEnv>("NORVANE_BINARY", NORVANE_BIN));
    env.emplace_back(std::make_unique<ScopedEnv>("NORVANE_PASSWORD", "ann-password-1"));
    EditorHost::BecomeGameThread();
    EditorHost::SetProjectDir(FString::FromUtf8((ann_ws / "Game").string() + "/"));
    EditorHost::SetUserTempDir(FString::FromUtf8((root / "tmp").string()));
    EditorHost::ClearMountPoints();
    EditorHost::AddMountPoint(TEXT("/Game/"), FString::FromUtf8((ann_ws / "Game" / "Content").string()));
    EditorHost::SetAssetRegistryPresent(true);
    EditorHost::PumpGameThread();
    EditorHost::TakeNotifications();
    provider = std::make_unique<FNorvaneProvider>();
    provider->Init();
    ASSERT_TRUE(tick_until([&] { return provider->IsAvailable() && !provider->ProjectOption().IsEmpty(); }))
        << provider->GetStatusText().ToString().ToUtf8();
  }
  void TearDown() override {
    if (provider) provider->Close();
    provider.reset();
    EditorHost::ClearMountPoints();
    EditorHost::SetUserTempDir(FString());
    env.clear();
    EditorPlugin::TearDown();
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool read_only(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
  }
  bool tick_until(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      if (provider) provider->Tick();
      EditorHost::PumpGameThread();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  fs::path content(const std::string& name) const { return ann_ws / "Game" / "Content" / name; }
  FString file(const std::string& name) const { return FString::FromUtf8(content(name).string()); }
  // One operation as the editor runs it: synchronously, its completion delivered by a tick.
  ECommandResult::Type run(const FSourceControlOperationRef& operation, const std::vector<std::string>& names) {
    TArray<FString> files;
    for (const std::string& name : names) files.Add(file(name));
    const ECommandResult::Type result = provider->Execute(operation, files, EConcurrency::Synchronous);
    provider->Tick();
    return result;
  }
  FSourceControlStatePtr state(const std::string& name) {
    return static_cast<ISourceControlProvider&>(*provider).GetState(file(name), EStateCacheUsage::ForceUpdate);
  }
  std::vector<std::string> notifications() {
    EditorHost::PumpGameThread();
    std::vector<std::string> out;
    for (const auto& shown : EditorHost::TakeNotifications()) out.push_back(shown.Text.ToUtf8());
    return out;
  }

  // The log lines written since the last look.
  std::string log() {
    std::string out;
    for (const auto& line : EditorHost::TakeLogLines()) out += line.Text.ToUtf8() + "\n";
    return out;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::unique_ptr<FNorvaneProvider> provider;
};

TEST_F(EditorJourney, EditAddSubmitAndAnotherUsersLock) {
  // Saving an asset that is not checked out: the editor checks it out, then it can be written.
  EXPECT_TRUE(read_only(content("Props/Lamp.uasset")));
  ASSERT_TRUE(state("Props/Lamp.uasset")->CanCheckout());
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Props/Lamp.uasset"}), ECommandResult::Succeeded);
  EXPECT_TRUE(state("Props/Lamp.uasset")->IsCheckedOut());
  EXPECT_FALSE(read_only(content("Props/Lamp.uasset")));
  write(content("Props/Lamp.uasset"), "brighter lamp");
  EditorHost::FirePackageSaved(file("Props/Lamp.uasset"), TEXT("/Game/Props/Lamp"), false);

  // A new asset, marked for add; both checked in with a description.
  write(content("Props/Chair.uasset"), "new chair");
  ASSERT_EQ(run(ISourceControlOperation::Create<FMarkForAdd>(), {"Props/Chair.uasset"}), ECommandResult::Succeeded);
  EXPECT_TRUE(state("Props/Chair.uasset")->IsAdded());
  auto check_in = ISourceControlOperation::Create<FCheckIn>();
  check_in->SetDescription(FText::FromString(TEXT("Brighter lamp, new chair")));
  ASSERT_EQ(run(check_in, {"Props/Lamp.uasset", "Props/Chair.uasset"}), ECommandResult::Succeeded);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Checked out 1 file(s).", "Marked 1 file(s) to be added.",
                                                       "Submitted 2 file(s)."}));
  EXPECT_TRUE(read_only(content("Props/Lamp.uasset")));
  EXPECT_TRUE(read_only(content("Props/Chair.uasset")));
  EXPECT_TRUE(state("Props/Lamp.uasset")->IsCurrent());
  ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);
  EXPECT_EQ(contents(bo_ws / "Game/Content/Props/Chair.uasset"), "new chair");
  EXPECT_EQ(contents(bo_ws / "Game/Content/Props/Lamp.uasset"), "brighter lamp");

  // @bo's check-out reaches the editor; the editor's check-out is refused with his name.
  ASSERT_EQ(as_bo({"checkout", "Game/Content/Props/Table.uasset"}, bo_ws).code, 0);
  const FSourceControlStatePtr table = state("Props/Table.uasset");
  ASSERT_TRUE(tick_until([&] { return table->IsCheckedOutOther(); }));
  FString who;
  table->IsCheckedOutOther(&who);
  EXPECT_EQ(who.ToUtf8(), "@bo");
  run(ISourceControlOperation::Create<FCheckOut>(), {"Props/Table.uasset"});
  const FSourceControlStatePtr after = state("Props/Table.uasset");
  EXPECT_FALSE(after->IsCheckedOut());
  EXPECT_EQ(after->GetDisplayName().ToString().ToUtf8(), "Checked out by @bo");
  EXPECT_TRUE(read_only(content("Props/Table.uasset")));
}

TEST_F(EditorJourney, RenamesAreRecordedAndRevertedAndSyncsHonourLocalEdits) {
  // A rename in the editor: the file moves, a redirector stays at the old path, the move is recorded.
  fs::permissions(content("Props/Crate.uasset"), fs::perms::owner_write, fs::perm_options::add);
  fs::rename(content("Props/Crate.uasset"), content("Props/Box.uasset"));
  write(content("Props/Crate.uasset"), "redirector to Box");
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/Box"), TEXT("Box"), TEXT("/Game/Props/Crate.Crate"));
  ASSERT_TRUE(
      tick_until([&] { return state("Props/Box.uasset")->IsModified() && !state("Props/Box.uasset")->IsUnknown(); }));
  EditorHost::WaitForBackgroundTasks();
  EXPECT_NE(log().find("recorded 1 rename(s) with Norvane"), std::string::npos);
  // Checked in with its old path: the redirector is added and goes with the move.
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckIn>(), {"Props/Box.uasset", "Props/Crate.uasset"}),
            ECommandResult::Succeeded);
  EXPECT_NE(log().find("marked 1 redirector(s) at moved assets' old paths for add"), std::string::npos);
  ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);
  EXPECT_EQ(contents(bo_ws / "Game/Content/Props/Box.uasset"), "first Props/Crate.uasset");
  EXPECT_EQ(contents(bo_ws / "Game/Content/Props/Crate.uasset"), "redirector to Box");

  // A rename reverted: the file goes back to its old path and nothing is left at the new one.
  fs::permissions(content("Props/Lamp.uasset"), fs::perms::owner_write, fs::perm_options::add);
  fs::rename(content("Props/Lamp.uasset"), content("Props/Light.uasset"));
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/Light"), TEXT("Light"), TEXT("/Game/Props/Lamp.Lamp"));
  ASSERT_TRUE(tick_until([&] { return state("Props/Light.uasset")->IsModified(); }));
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Props/Light.uasset"}), ECommandResult::Succeeded);
  EXPECT_FALSE(fs::exists(content("Props/Light.uasset")));
  EXPECT_EQ(contents(content("Props/Lamp.uasset")), "first Props/Lamp.uasset");

  // @bo changes the table; the editor's user edited it without a check-out.
  ASSERT_EQ(as_bo({"checkout", "Game/Content/Props/Table.uasset"}, bo_ws).code, 0);
  write(bo_ws / "Game/Content/Props/Table.uasset", "bo's table");
  ASSERT_EQ(as_bo({"submit", "-m", "Table"}, bo_ws).code, 0);
  write(content("Props/Table.uasset"), "my table");
  notifications();
  EXPECT_EQ(run(ISourceControlOperation::Create<FSync>(), {"Props/Table.uasset"}), ECommandResult::Failed);
  const std::vector<std::string> refused = notifications();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("Nothing was downloaded."), std::string::npos) << refused[0];
  EXPECT_EQ(contents(content("Props/Table.uasset")), "my table");
  auto forced = ISourceControlOperation::Create<FSync>();
  forced->SetForce(true);
  EXPECT_EQ(run(forced, {"Props/Table.uasset"}), ECommandResult::Succeeded);
  EXPECT_EQ(contents(content("Props/Table.uasset")), "bo's table");

  // Its history, and the first revision fetched again.
  auto update = ISourceControlOperation::Create<FUpdateStatus>();
  update->SetUpdateHistory(true);
  ASSERT_EQ(run(update, {"Props/Table.uasset"}), ECommandResult::Succeeded);
  const FSourceControlStatePtr table = state("Props/Table.uasset");
  ASSERT_EQ(table->GetHistorySize(), 2);
  EXPECT_EQ(table->GetHistoryItem(0)->GetDescription().ToUtf8(), "Table");
  EXPECT_EQ(table->GetHistoryItem(0)->GetUserName().ToUtf8(), "@bo");
  FString fetched = FString::FromUtf8((root / "first-table.uasset").string());
  ASSERT_TRUE(table->GetHistoryItem(1)->Get(fetched));
  EXPECT_EQ(contents(fetched.ToUtf8()), "first Props/Table.uasset");
}

// The processes whose parent is this one.
std::vector<int> child_processes() {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(EditorJourney, ClosingWhileAVerbAConnectAndAMoveRecordingRunEndsThemAll) {
  const std::vector<int> before = child_processes();
  fs::permissions(content("Props/Crate.uasset"), fs::perms::owner_write, fs::perm_options::add);
  fs::rename(content("Props/Crate.uasset"), content("Props/Box.uasset"));
  EditorHost::FireAssetRenamed(TEXT("/Game/Props/Box"), TEXT("Box"), TEXT("/Game/Props/Crate.Crate"));
  std::atomic<int> delivered{0};
  const auto count = FSourceControlOperationComplete::CreateLambda(
      [&](const FSourceControlOperationRef&, ECommandResult::Type) { ++delivered; });
  ASSERT_EQ(provider->Execute(ISourceControlOperation::Create<FSync>(), TArray<FString>{file("Props/Lamp.uasset")},
                              EConcurrency::Asynchronous, count),
            ECommandResult::Succeeded);
  provider->Tick();  // starts the move recording
  ASSERT_EQ(provider->Execute(ISourceControlOperation::Create<FConnect>(), TArray<FString>{},
                              EConcurrency::Asynchronous, count),
            ECommandResult::Succeeded);
  provider->Close();
  EXPECT_EQ(child_processes(), before);  // the test server's, and no other
  provider.reset();
  EditorHost::PumpGameThread();
  EXPECT_EQ(delivered.load(), 0);
}

TEST_F(EditorJourney, ALevelIsCheckedOutAndSubmittedWithItsActors) {
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Maps/Harbour.umap"}), ECommandResult::Succeeded);
  EXPECT_EQ(notifications(), std::vector<std::string>{"Checked out level Harbour - 3 file(s)."});
  for (const char* name : {"Maps/Harbour.umap", "__ExternalActors__/Maps/Harbour/0/AB/Rock.uasset",
                           "__ExternalActors__/Maps/Harbour/0/CD/Tree.uasset"})
    EXPECT_TRUE(state(name)->IsCheckedOut()) << name;
  write(content("__ExternalActors__/Maps/Harbour/0/AB/Rock.uasset"), "moved rock");
  EditorHost::FirePackageSaved(file("__ExternalActors__/Maps/Harbour/0/AB/Rock.uasset"),
                               TEXT("/Game/__ExternalActors__/Maps/Harbour/0/AB/Rock"), false);
  auto check_in = ISourceControlOperation::Create<FCheckIn>();
  check_in->SetDescription(FText::FromString(TEXT("Rock moved")));
  ASSERT_EQ(run(check_in, {"Maps/Harbour.umap"}), ECommandResult::Succeeded);
  // Submitted together; nothing of the level stays checked out.
  for (const char* name : {"Maps/Harbour.umap", "__ExternalActors__/Maps/Harbour/0/AB/Rock.uasset",
                           "__ExternalActors__/Maps/Harbour/0/CD/Tree.uasset"}) {
    EXPECT_FALSE(state(name)->IsCheckedOut()) << name;
    EXPECT_TRUE(read_only(content(name))) << name;
  }
  ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);
  EXPECT_EQ(contents(bo_ws / "Game/Content/__ExternalActors__/Maps/Harbour/0/AB/Rock.uasset"), "moved rock");
}

}  // namespace
}  // namespace norvane::e2e
