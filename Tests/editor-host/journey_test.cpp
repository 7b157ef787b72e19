// The editor plug-in as the editor loads it, against the real background service and the test server:
// the journeys of an editor user, the provider reached only through the editor's interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "Core/EditorHost.h"
#include "NorvaneService_testutil.h"
#include "SourceControlOperations.h"
#include "e2e_testutil.h"
#include "editor_host.h"
#include "studio_testutil.h"
#include "testserver_harness.h"

namespace norvane::editor_host {
namespace {

namespace fs = std::filesystem;
using e2e::Result;
using e2e::User;

const PluginLibrary& plugin() {
  static auto library = PluginLibrary::load(PLUGIN_LIBRARY);
  EXPECT_TRUE(library.has_value()) << library.error();
  return *library;
}

// Environment variables set for a test, put back as they were at its end.
class EnvironmentGuard {
 public:
  void set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_)
      value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The editor as @ann, who owns the project, in her workspace, with @bo working beside her on the command
// line: the journeys of an editor user through the plug-in, the real service and the test server.
class EditorJourney : public ::testing::Test, public e2e::Studio {
 protected:
  void SetUp() override {
    const std::string failed = start();
    ASSERT_TRUE(failed.empty()) << failed;
    const std::string unset = set_up_project();
    ASSERT_TRUE(unset.empty()) << unset;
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

    env.set("NORVANE_CONFIG_DIR", ann->config().string());
    env.set("NORVANE_BINARY", NORVANE_BIN);
    env.set("NORVANE_PASSWORD", "ann-password-1");
    EditorHost::BecomeGameThread();
    EditorHost::SetProjectDir(FString::FromUtf8((ann_ws / "Game").string() + "/"));
    EditorHost::SetUserTempDir(FString::FromUtf8((root / "tmp").string()));
    EditorHost::ClearMountPoints();
    EditorHost::AddMountPoint(TEXT("/Game/"), FString::FromUtf8((ann_ws / "Game" / "Content").string()));
    EditorHost::SetAssetRegistryPresent(true);
    EditorHost::PumpGameThread();
    EditorHost::TakeNotifications();
    module = plugin().make_module();
    module->StartupModule();
    provider = host.provider_named(FName(TEXT("Norvane")));
    ASSERT_NE(provider, nullptr);
    provider->Init(true);
    ASSERT_TRUE(tick_until([&] { return provider->IsAvailable(); })) << provider->GetStatusText().ToString().ToUtf8();
  }
  void TearDown() override {
    shut_down();
    EditorHost::ClearMountPoints();
    EditorHost::SetUserTempDir(FString());
    stop();
  }
  // The editor shutting the module down: the provider closes and is gone.
  void shut_down() {
    if (module) module->ShutdownModule();
    module.reset();
    provider = nullptr;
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
    return plugin_test::eventually([&] {
      host.tick();
      return done();
    });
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
    return provider->GetState(file(name), EStateCacheUsage::ForceUpdate);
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

  EnvironmentGuard env;
  Host host;
  std::unique_ptr<IModuleInterface> module;
  ISourceControlProvider* provider = nullptr;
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

// A check-in the server takes only in part: the toast counts what was submitted, and the refused file
// keeps its changes.
TEST_F(EditorJourney, ACheckInWithARefusedFileCountsOnlyWhatWasSubmitted) {
  ASSERT_EQ(as_bo({"checkout", "Game/Content/Props/Table.uasset"}, bo_ws).code, 0);
  write(bo_ws / "Game/Content/Props/Table.uasset", "bo's table");
  ASSERT_EQ(as_bo({"submit", "-m", "Table"}, bo_ws).code, 0);
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Props/Lamp.uasset"}), ECommandResult::Succeeded);
  write(content("Props/Lamp.uasset"), "brighter lamp");
  write(content("Props/Table.uasset"), "my table");
  ASSERT_TRUE(tick_until([&] { return state("Props/Table.uasset")->IsModified(); }));
  notifications();
  auto check_in = ISourceControlOperation::Create<FCheckIn>();
  check_in->SetDescription(FText::FromString(TEXT("Lamp and table")));
  ASSERT_EQ(run(check_in, {"Props/Lamp.uasset", "Props/Table.uasset"}), ECommandResult::Succeeded);
  EXPECT_EQ(notifications(), std::vector<std::string>{"Submitted 1 file(s)."});
  ASSERT_EQ(as_bo({"pull"}, bo_ws).code, 0);
  EXPECT_EQ(contents(bo_ws / "Game/Content/Props/Lamp.uasset"), "brighter lamp");
  EXPECT_EQ(contents(bo_ws / "Game/Content/Props/Table.uasset"), "bo's table");
  EXPECT_EQ(contents(content("Props/Table.uasset")), "my table");
}

// A revert without -f of a file checked out and left as it was and one edited: the edits are kept, and
// the toast counts only the file reverted.
TEST_F(EditorJourney, ARevertThatKeptAnEditedFileCountsOnlyWhatWasReverted) {
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Props/Lamp.uasset", "Props/Table.uasset"}),
            ECommandResult::Succeeded);
  write(content("Props/Table.uasset"), "my table");
  ASSERT_TRUE(tick_until([&] { return state("Props/Table.uasset")->IsModified(); }));
  notifications();
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Props/Lamp.uasset", "Props/Table.uasset"}),
            ECommandResult::Succeeded);
  EXPECT_EQ(notifications(), std::vector<std::string>{"Reverted 1 file(s)."});
  EXPECT_EQ(contents(content("Props/Table.uasset")), "my table");
  EXPECT_FALSE(state("Props/Lamp.uasset")->IsCheckedOut());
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

// A delete of a moved asset removes the redirector its move left at the old path, but not an asset the
// user made there since and saved (never added): that file is the user's only copy.
TEST_F(EditorJourney, DeletingAMovedAssetRemovesItsRedirectorButNotANewAssetAtTheOldPath) {
  struct Rename {
    const char* from;
    const char* to;
    bool saved_over;  // a new asset made at the old path and saved
  };
  const Rename renames[] = {{"Lamp", "Light", false}, {"Crate", "Box", true}};
  for (const Rename& r : renames) {
    const std::string from = std::string("Props/") + r.from + ".uasset", to = std::string("Props/") + r.to + ".uasset";
    fs::permissions(content(from), fs::perms::owner_write, fs::perm_options::add);
    fs::rename(content(from), content(to));
    write(content(from), std::string("redirector to ") + r.to);
    EditorHost::FireAssetRenamed(FString::FromUtf8(std::string("/Game/Props/") + r.to), FString::FromUtf8(r.to),
                                 FString::FromUtf8(std::string("/Game/Props/") + r.from + "." + r.from));
    ASSERT_TRUE(tick_until([&] {
      return state(to)->GetDisplayName().ToString().ToUtf8() == "Moved from " + std::string(r.from);
    })) << r.from;
    EditorHost::WaitForBackgroundTasks();
  }
  write(content("Props/Crate.uasset"), "new crate");
  EditorHost::FirePackageSaved(file("Props/Crate.uasset"), TEXT("/Game/Props/Crate"), false);

  for (const Rename& r : renames) {
    SCOPED_TRACE(r.from);
    ASSERT_EQ(run(ISourceControlOperation::Create<FDelete>(), {std::string("Props/") + r.to + ".uasset"}),
              ECommandResult::Succeeded);
    const fs::path old_path = content(std::string("Props/") + r.from + ".uasset");
    if (r.saved_over)
      EXPECT_EQ(contents(old_path), "new crate");
    else
      EXPECT_FALSE(fs::exists(old_path));
  }
}

// An asset renamed twice before the next tick (Table to Desk to Bench) is recorded as one move from its
// first name, so it keeps its history, whether or not the editor left a file at the name between.
TEST_F(EditorJourney, AnAssetRenamedTwiceBeforeATickIsRecordedAsMovedFromItsFirstName) {
  struct Chain {
    const char* names[3];
    bool redirector_between;  // a file left at the second name
  };
  const Chain chains[] = {{{"Table", "Desk", "Bench"}, false}, {{"Lamp", "Light", "Bulb"}, true}};
  for (const Chain& c : chains) {
    for (int step = 0; step < 2; ++step) {
      const std::string from = c.names[step], to = c.names[step + 1];
      fs::permissions(content("Props/" + from + ".uasset"), fs::perms::owner_write, fs::perm_options::add);
      fs::rename(content("Props/" + from + ".uasset"), content("Props/" + to + ".uasset"));
      if (step == 0 || c.redirector_between) write(content("Props/" + from + ".uasset"), "redirector to " + to);
      EditorHost::FireAssetRenamed(FString::FromUtf8("/Game/Props/" + to), FString::FromUtf8(to),
                                   FString::FromUtf8("/Game/Props/" + from + "." + from));
    }
  }
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.names[0]);
    const std::string last = std::string("Props/") + c.names[2] + ".uasset";
    const std::string moved_from = std::string("Moved from ") + c.names[0];
    EXPECT_TRUE(tick_until([&] {
      EditorHost::WaitForBackgroundTasks();
      return state(last)->GetDisplayName().ToString().ToUtf8() == moved_from;
    })) << state(last)->GetDisplayName().ToString().ToUtf8();
    EXPECT_EQ(contents(content(last)), std::string("first Props/") + c.names[0] + ".uasset");
  }
}

// Renamed twice before the next tick onto a name whose asset was renamed away in between (Lamp to Tmp,
// Table to TableOld, Tmp to Table): both moves are recorded, the lamp's once Table has moved away.
TEST_F(EditorJourney, AnAssetRenamedOntoANameVacatedBeforeATickIsRecordedAsMovedThere) {
  const std::pair<std::string, std::string> renames[] = {{"Lamp", "Tmp"}, {"Table", "TableOld"}, {"Tmp", "Table"}};
  for (const auto& [from, to] : renames) {
    fs::permissions(content("Props/" + from + ".uasset"), fs::perms::owner_write, fs::perm_options::add);
    fs::rename(content("Props/" + from + ".uasset"), content("Props/" + to + ".uasset"));
    if (from != "Tmp") write(content("Props/" + from + ".uasset"), "redirector to " + to);
    EditorHost::FireAssetRenamed(FString::FromUtf8("/Game/Props/" + to), FString::FromUtf8(to),
                                 FString::FromUtf8("/Game/Props/" + from + "." + from));
  }
  for (const auto& [path, from] : {std::pair<std::string, std::string>{"Props/Table.uasset", "Lamp"},
                                   std::pair<std::string, std::string>{"Props/TableOld.uasset", "Table"}}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(tick_until([&] {
      EditorHost::WaitForBackgroundTasks();
      return state(path)->GetDisplayName().ToString().ToUtf8() == "Moved from " + from;
    })) << state(path)->GetDisplayName().ToString().ToUtf8();
  }
  EXPECT_EQ(log().find("could not record the move"), std::string::npos);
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
  shut_down();
  EXPECT_EQ(child_processes(), before);  // the test server's, and no other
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

TEST_F(EditorJourney, AVerbThatFoundNothingToActOnClaimsNoFile) {
  // Checked out, reverted, then submitted in a row: the submit has nothing to send.
  ASSERT_EQ(run(ISourceControlOperation::Create<FCheckOut>(), {"Props/Lamp.uasset"}), ECommandResult::Succeeded);
  ASSERT_EQ(run(ISourceControlOperation::Create<FRevert>(), {"Props/Lamp.uasset"}), ECommandResult::Succeeded);
  run(ISourceControlOperation::Create<FCheckIn>(), {"Props/Lamp.uasset"});
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{"Checked out 1 file(s).", "Reverted 1 file(s).", "Submitted 0 file(s)."}));

  // A name the command line will not add (not in composed Unicode form): nothing is marked for add, and
  // the editor is not told it was.
  const std::string odd = "Props/Gru\xCC\x88n Ba\xCC\x88r.uasset";
  write(content(odd), "green bear");
  provider->Execute(ISourceControlOperation::Create<FMarkForAdd>(), TArray<FString>{file(odd)},
                    EConcurrency::Synchronous);
  EXPECT_FALSE(provider->GetState(file(odd), EStateCacheUsage::Use)->IsAdded());
  EXPECT_EQ(notifications(), std::vector<std::string>{"Marked 0 file(s) to be added."});
  const Result status = as_ann({"status", "--json", "Game/Content/" + odd}, ann_ws);
  EXPECT_EQ(status.out.find("markedForAdd"), std::string::npos) << status.out;
}

// The project opened through a linked folder: its files are the workspace's all the same, named by the
// editor as it opened them.
TEST_F(EditorJourney, AProjectOpenedThroughALinkedFolderIsInItsWorkspace) {
  shut_down();
  const fs::path linked = root / "linked";
  fs::create_directory_symlink(ann_ws, linked);
  EditorHost::SetProjectDir(FString::FromUtf8((linked / "Game").string() + "/"));
  EditorHost::ClearMountPoints();
  EditorHost::AddMountPoint(TEXT("/Game/"), FString::FromUtf8((linked / "Game" / "Content").string()));
  module = plugin().make_module();
  module->StartupModule();
  provider = host.provider_named(FName(TEXT("Norvane")));
  ASSERT_NE(provider, nullptr);
  provider->Init(true);
  ASSERT_TRUE(tick_until([&] { return provider->IsAvailable(); })) << provider->GetStatusText().ToString().ToUtf8();

  const auto through_link = [&](const std::string& name) {
    return FString::FromUtf8((linked / "Game" / "Content" / name).string());
  };
  EXPECT_EQ(provider->GetState(through_link("Props/Lamp.uasset"), EStateCacheUsage::ForceUpdate)
                ->GetDisplayName()
                .ToString()
                .ToUtf8(),
            "Up to date");
  notifications();
  ASSERT_EQ(provider->Execute(ISourceControlOperation::Create<FCheckOut>(),
                              TArray<FString>{through_link("Props/Lamp.uasset")}, EConcurrency::Synchronous),
            ECommandResult::Succeeded);
  EXPECT_EQ(notifications(), std::vector<std::string>{"Checked out 1 file(s)."});
  const FSourceControlStatePtr lamp = provider->GetState(through_link("Props/Lamp.uasset"), EStateCacheUsage::Use);
  EXPECT_TRUE(lamp->IsCheckedOut());
  EXPECT_EQ(lamp->GetFilename().ToUtf8(), (linked / "Game" / "Content" / "Props" / "Lamp.uasset").string());
  EXPECT_FALSE(read_only(content("Props/Lamp.uasset")));
  // A new file through the link is the workspace's too; one beside the workspace is not.
  write(content("Props/Stool.uasset"), "new stool");
  EXPECT_TRUE(tick_until(
      [&] { return provider->GetState(through_link("Props/Stool.uasset"), EStateCacheUsage::Use)->CanAdd(); }));
  EXPECT_EQ(provider->GetState(FString::FromUtf8((root / "Other" / "A.uasset").string()), EStateCacheUsage::Use)
                ->GetDisplayName()
                .ToString()
                .ToUtf8(),
            "Not in this workspace");
}
}  // namespace
}  // namespace norvane::editor_host
