// The provider in the stand-in editor against a scripted service: the state cache with and without a
// forced update, the tick's traffic and steps, package saves, events, the local-change count, the
// settings panel, status text and notifications, each delegate on the game thread.
#include "NorvaneProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Core/EditorHost.h"
#include "NorvaneService_testutil.h"
#include "SourceControlOperations.h"
#include "Widgets/SBoxPanel.h"
#include "Widgets/Text/STextBlock.h"

namespace norvane::plugin_test {
namespace {

fs::path temp_workspace() {
  char pattern[] = "/tmp/norvane-ws-XXXXXX";
  return fs::path(::mkdtemp(pattern));
}

FNorvaneReply states_reply(const std::string& states_json) {
  FNorvaneReply reply;
  reply.bOk = true;
  reply.Data = FNorvaneDaemonClient::ParseJsonLine(
      FString::FromUtf8(R"({"signedIn":true,"lastError":null,"leasesAgeSeconds":0,"states":)" + states_json + "}"));
  return reply;
}

std::vector<std::string> paths_of(const TSharedPtr<FJsonObject>& request) {
  std::vector<std::string> out;
  TArray<FString> paths;
  if (request.IsValid()) request->TryGetStringArrayField(TEXT("paths"), paths);
  for (const FString& p : paths) out.push_back(p.ToUtf8());
  return out;
}

// The answer to a states request: every asked path with the given status.
std::string answer_all(const std::vector<std::string>& paths, const std::string& status) {
  std::string out = "{";
  for (const std::string& p : paths)
    out += (out.size() > 1 ? "," : "") + ("\"" + p + "\":{\"status\":\"" + status + "\"}");
  return out + "}";
}

class Provider : public ::testing::Test {
 protected:
  Provider() : root_(temp_workspace()), service_(root_.string()) {}
  void SetUp() override {
    EditorHost::BecomeGameThread();
    EditorHost::SetProjectDir(FString::FromUtf8((root_ / "Game").string() + "/"));
    EditorHost::SetModalWindowOpen(false);
    EditorHost::TakeLogLines();
    EditorHost::TakeNotifications();
    fs::create_directories(root_ / "Game" / "Content");
  }
  void TearDown() override {
    provider_.Close();
    EditorHost::SetClock(nullptr);
    EditorHost::SetModalWindowOpen(false);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Init, the welcome, and the first tick's status request answered.
  ServiceConnection connect(const std::string& pending = "2") {
    provider_.Init();
    auto connection = service_.accept_and_welcome();
    EXPECT_TRUE(connection);
    EXPECT_TRUE(eventually([&] { return provider_.IsAvailable(); }));
    provider_.Tick();
    EXPECT_EQ(connection->answer("status", R"({"pendingSubmitCount":)" + pending + "}"), 1);
    return std::move(*connection);
  }
  FString file(const std::string& relative) { return FString::FromUtf8((root_ / relative).string()); }
  void touch(const std::string& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  // Ticks until the predicate holds (pumping the game thread's tasks too).
  bool tick_until(const std::function<bool()>& done) {
    return eventually([&] {
      provider_.Tick();
      EditorHost::PumpGameThread();
      return done();
    });
  }

  fs::path root_;
  ScriptedService service_;
  FNorvaneProvider provider_;
};

TEST_F(Provider, CachedAnswersNeverWaitAndTheTickAsksForWhatIsUnknown) {
  ServiceConnection connection = connect();
  touch("Game/Content/Lamp.uasset");
  std::vector<std::string> changed_on;
  provider_.RegisterSourceControlStateChanged_Handle(FSourceControlStateChanged::FDelegate::CreateLambda(
      [&] { changed_on.push_back(EditorHost::CurrentThreadName().ToUtf8()); }));

  TArray<FSourceControlStateRef> states;
  ASSERT_EQ(provider_.GetState({file("Game/Content/Lamp.uasset"), file("Game/Content/Gone.uasset"),
                                TEXT("/elsewhere/Other.uasset"), file("GAME/content/LAMP.uasset")},
                               states, EStateCacheUsage::Use),
            ECommandResult::Succeeded);
  ASSERT_EQ(states.Num(), 4);
  EXPECT_TRUE(states[0]->IsUnknown());
  EXPECT_TRUE(states[1]->CanAdd());  // a copy marked not added; the cache keeps it unknown
  EXPECT_EQ(states[2]->GetDisplayName().ToString().ToUtf8(), "Not in this workspace");
  // Letter case makes no other entry (the file is not on this disk in capitals, so its answer is a copy).
  EXPECT_TRUE(states[3]->CanAdd());
  EXPECT_EQ(provider_.GetCachedStateByPredicate([](const FSourceControlStateRef&) { return true; }).Num(), 2);

  provider_.Tick();
  const TSharedPtr<FJsonObject> request = connection.read_object();
  ASSERT_TRUE(request.IsValid());
  EXPECT_TRUE(request->GetStringField(TEXT("op")).Equals(TEXT("states")));
  EXPECT_EQ(paths_of(request), (std::vector<std::string>{"Game/Content/Lamp.uasset", "Game/Content/Gone.uasset"}));
  const int64 id = static_cast<int64>(request->GetNumberField(TEXT("id")));
  connection.send_line(
      "{\"id\":" + std::to_string(id) +
      R"(,"ok":true,"data":{"states":{"Game/Content/Lamp.uasset":{"status":"lockedByOther","holder":"@bo"}}}})");
  // The state the editor was handed shows the answer; listeners hear of it on the game thread.
  ASSERT_TRUE(tick_until([&] { return !changed_on.empty(); }));
  EXPECT_EQ(states[0]->GetDisplayName().ToString().ToUtf8(), "Checked out by @bo");
  EXPECT_EQ(changed_on, std::vector<std::string>{"GameThread"});

  // Known now: answered from the cache, not asked again.
  TArray<FSourceControlStateRef> again;
  provider_.GetState({file("Game/Content/Lamp.uasset")}, again, EStateCacheUsage::Use);
  EXPECT_TRUE(again[0]->IsCheckedOutOther());
  provider_.Tick();
  provider_.RequestStatus();
  const TSharedPtr<FJsonObject> next = connection.read_object();
  ASSERT_TRUE(next.IsValid());
  EXPECT_TRUE(next->GetStringField(TEXT("op")).Equals(TEXT("status")));
}

// A name that starts with the workspace folder's text but climbs out of it: ".." parts past the file
// system's root are left in the full name (the root's parent is the root), so the name is /etc/hosts.
TEST_F(Provider, ANameThatClimbsOutOfTheWorkspaceIsNotInIt) {
  ServiceConnection connection = connect();
  struct Case {
    const char* name;
    std::string relative;  // to the workspace folder
    std::string path;      // the workspace path, empty outside
  };
  const Case cases[] = {
      {"past the file system's root", "Game/../../../../../../../../../../etc/hosts", ""},
      {"to a sibling folder", "../elsewhere/Game/Content/A.uasset", ""},
      {"out and back in", "Game/../Game/Content/A.uasset", "Game/Content/A.uasset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_.ToWorkspacePath(file(c.relative)).ToUtf8(), c.path);
    if (!c.path.empty()) continue;
    TArray<FSourceControlStateRef> states;
    provider_.GetState({file(c.relative)}, states, EStateCacheUsage::Use);
    EXPECT_EQ(states[0]->GetDisplayName().ToString().ToUtf8(), "Not in this workspace");
  }
  // Nothing of the names outside was cached or is asked about.
  EXPECT_TRUE(provider_.GetCachedStateByPredicate([](const FSourceControlStateRef&) { return true; }).IsEmpty());
  provider_.Tick();
  provider_.RequestStatus();
  EXPECT_TRUE(connection.read_object()->GetStringField(TEXT("op")).Equals(TEXT("status")));
}

TEST_F(Provider, PathsWantedBeforeTheClientStartsAreAskedOnceItDoes) {
  // A cached path made wanted (as an event does) while there is no client yet.
  provider_.ApplyStates(states_reply(R"({"Game/Content/Early.uasset":{"status":"unknown"}})"));
  provider_.OnDaemonEvent(TEXT("stateChanged"), nullptr);
  provider_.Tick();  // no client: nothing can be asked, and nothing is lost
  ServiceConnection connection = connect();
  EXPECT_EQ(paths_of(connection.read_object()), std::vector<std::string>{"Game/Content/Early.uasset"});
}

TEST_F(Provider, ManyWantedPathsGoOutAtMost512AFrame) {
  ServiceConnection connection = connect();
  TArray<FString> files;
  for (int i = 0; i < 1300; ++i) files.Add(file("Game/Content/F" + std::to_string(i) + ".uasset"));
  TArray<FSourceControlStateRef> states;
  provider_.GetState(files, states, EStateCacheUsage::Use);
  std::vector<size_t> sizes;
  for (int frame = 0; frame < 4; ++frame) provider_.Tick();
  for (int batch = 0; batch < 3; ++batch) sizes.push_back(paths_of(connection.read_object()).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 276}));
  // In flight: a second look does not ask again.
  provider_.GetState(files, states, EStateCacheUsage::Use);
  provider_.Tick();
  provider_.RequestStatus();
  EXPECT_TRUE(connection.read_object()->GetStringField(TEXT("op")).Equals(TEXT("status")));
}

TEST_F(Provider, AForcedUpdateRefreshesThenAsksInBatchesOf512) {
  ServiceConnection connection = connect();
  TArray<FString> files;
  for (int i = 0; i < 1300; ++i) files.Add(file("Game/Content/F" + std::to_string(i) + ".uasset"));
  std::vector<std::string> ops;
  std::vector<size_t> sizes;
  std::thread script([&] {
    // The refresh, answered, then three batches, each answered.
    while (sizes.size() < 3) {
      const TSharedPtr<FJsonObject> request = connection.read_object();
      if (!request.IsValid()) return;
      const std::string op = request->GetStringField(TEXT("op")).ToUtf8();
      ops.push_back(op);
      const std::string id = std::to_string(static_cast<int64>(request->GetNumberField(TEXT("id"))));
      if (op == "refresh") {
        connection.send_line("{\"id\":" + id + R"(,"ok":true,"data":{"started":true,"completed":true}})");
      } else if (op == "states") {
        const auto paths = paths_of(request);
        sizes.push_back(paths.size());
        connection.send_line("{\"id\":" + id + R"(,"ok":true,"data":{"states":)" + answer_all(paths, "upToDate") +
                             "}}");
      }
    }
  });
  TArray<FSourceControlStateRef> states;
  provider_.GetState(files, states, EStateCacheUsage::ForceUpdate);
  script.join();
  EXPECT_EQ(ops, (std::vector<std::string>{"refresh", "states", "states", "states"}));
  EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 276}));
  ASSERT_EQ(states.Num(), 1300);
  for (const auto& s : states) ASSERT_EQ(s->GetDisplayName().ToString().ToUtf8(), "Up to date");
  // Fresh answers and a refresh just made: a second forced look sends nothing.
  provider_.GetState(files, states, EStateCacheUsage::ForceUpdate);
  provider_.RequestStatus();
  EXPECT_TRUE(connection.read_object()->GetStringField(TEXT("op")).Equals(TEXT("status")));
}

TEST_F(Provider, ASavedPackageMarksItsFileAndTheLocalCountFollows) {
  ServiceConnection connection = connect("-1");
  EXPECT_FALSE(provider_.GetNumLocalChanges().IsSet());
  provider_.ApplyStates(states_reply(R"({"Game/Content/Lamp.uasset":{"status":"checkedOutByMe","modified":false}})"));
  EditorHost::FirePackageSaved(file("Game/Content/Lamp.uasset"), TEXT("/Game/Lamp"), true);  // for cooking
  EXPECT_FALSE(provider_.GetNumLocalChanges().IsSet());
  EditorHost::FirePackageSaved(file("Game/Content/Lamp.uasset"), TEXT("/Game/Lamp"), false);
  ASSERT_TRUE(provider_.GetNumLocalChanges().IsSet());
  EXPECT_EQ(provider_.GetNumLocalChanges().GetValue(), 1);
  TArray<FSourceControlStateRef> states;
  provider_.GetState({file("Game/Content/Lamp.uasset")}, states, EStateCacheUsage::Use);
  EXPECT_EQ(states[0]->GetDisplayName().ToString().ToUtf8(), "Checked out, modified");
  // The service's own count wins when larger.
  FNorvaneReply status;
  status.bOk = true;
  status.Data = FNorvaneDaemonClient::ParseJsonLine(TEXT(R"({"pendingSubmitCount":3})"));
  provider_.ApplyStatus(status);
  EXPECT_EQ(provider_.GetNumLocalChanges().GetValue(), 3);
  status.Data = FNorvaneDaemonClient::ParseJsonLine(TEXT(R"({"signedIn":true})"));
  provider_.ApplyStatus(status);  // no count: the last one stays
  EXPECT_EQ(provider_.GetNumLocalChanges().GetValue(), 3);
  // A save outside the workspace changes nothing.
  EditorHost::FirePackageSaved(TEXT("/elsewhere/X.uasset"), TEXT("/Game/X"), false);
  EXPECT_EQ(provider_.GetCachedStateByPredicate([](const FSourceControlStateRef&) { return true; }).Num(), 1);
}

TEST_F(Provider, AnswersMergeByTheirRules) {
  provider_.ApplyStates(states_reply(
      R"({"A.uasset":{"status":"movedHere","from":"Old/A.uasset","detected":true},"B.uasset":{"status":"lockedByOther","holder":"@bo"},"C.uasset":{"status":"checkedOutByMe","modified":true}})"));
  provider_.ApplyStates(states_reply(
      R"({"A.uasset":{"status":"movedHere"},"B.uasset":{"status":"LOCKEDBYOTHER"},"C.uasset":{"status":"checkedOutByMe","modified":false},"D.uasset":"not an object","E.uasset":{"status":"whatever"}})"));
  auto find = [&](const TCHAR* path) { return provider_.FindOrAddState(path)->Fields(); };
  EXPECT_TRUE(find(TEXT("A.uasset"))->MovedFrom.IsEmpty());  // "from" left out: emptied
  EXPECT_FALSE(find(TEXT("A.uasset"))->bDetected);
  EXPECT_TRUE(find(TEXT("B.uasset"))->Holder.Equals(TEXT("@bo")));  // "holder" left out: kept
  // No refresh confirmed since the mark: it stays.
  EXPECT_TRUE(find(TEXT("C.uasset"))->bModified);
  EXPECT_EQ(find(TEXT("E.uasset"))->State, ENorvaneFileState::Unknown);
  EXPECT_EQ(provider_.GetCachedStateByPredicate([](const FSourceControlStateRef&) { return true; }).Num(), 4);
  // A failed answer or one without states changes nothing.
  FNorvaneReply failed;
  failed.bOk = false;
  EXPECT_FALSE(provider_.ApplyStates(failed));
  FNorvaneReply empty;
  empty.bOk = true;
  empty.Data = MakeShared<FJsonObject>();
  EXPECT_FALSE(provider_.ApplyStates(empty));
}

// The service names a device only for this user's own check-out elsewhere; another user's device is
// known only from a refusal. A device name kept from an earlier answer belongs to that lock alone.
TEST_F(Provider, ADeviceNameStaysWithTheLockItWasNamedFor) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    const char* tooltip;
  };
  const Case cases[] = {
      {"this user's device, then another user's lock", R"({"status":"lockedByMeElsewhere","deviceName":"laptop"})",
       R"({"status":"lockedByOther","holder":"@bo"})", "Checked out by @bo"},
      {"one holder's device, then another holder", R"({"status":"lockedByOther","holder":"@bo","deviceName":"desk"})",
       R"({"status":"lockedByOther","holder":"@cy"})", "Checked out by @cy"},
      {"the same holder still", R"({"status":"lockedByOther","holder":"@bo","deviceName":"desk"})",
       R"({"status":"lockedByOther","holder":"@bo"})",
       "Checked out by @bo on desk. You cannot edit it until they submit or revert."},
      {"released, then locked again", R"({"status":"lockedByOther","holder":"@bo","deviceName":"desk"})",
       R"({"status":"upToDate"})", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "Game/D" + std::to_string(n++) + ".uasset";
    provider_.ApplyStates(states_reply("{\"" + path + "\":" + c.before + "}"));
    provider_.ApplyStates(states_reply("{\"" + path + "\":" + c.after + "}"));
    if (c.tooltip == nullptr)
      provider_.ApplyStates(states_reply("{\"" + path + R"(":{"status":"lockedByOther","holder":"@bo"}})"));
    const FNorvaneStateRef state = provider_.FindOrAddState(FString::FromUtf8(path));
    EXPECT_EQ(state->GetDisplayTooltip().ToString().ToUtf8(), c.tooltip ? c.tooltip : "Checked out by @bo");
  }
}

// The service writes its numbers as 64-bit: one past the 32-bit range is held at its end, as
// revisions are, never wrapped to a negative or undefined value.
TEST_F(Provider, NumbersPastThe32BitRangeAreHeldAtItsEnds) {
  const int32 most = std::numeric_limits<int32>::max();
  struct Case {
    std::string number;
    int32 head;
    std::optional<int> pending;  // none: no local changes reported
  };
  for (const Case& c : {
           Case{"42", 42, 42},
           Case{"2147483647", most, most},
           Case{"3000000000", most, most},
           Case{"18446744073709551615", most, most},
           Case{"1e300", most, most},
       }) {
    provider_.ApplyStates(
        states_reply(R"({"A.uasset":{"status":"outdated","withChanges":false,"headRevision":)" + c.number + "}}"));
    EXPECT_EQ(provider_.FindOrAddState(TEXT("A.uasset"))->Fields()->HeadRevision, c.head) << c.number;
    FNorvaneReply status;
    status.bOk = true;
    status.Data = FNorvaneDaemonClient::ParseJsonLine(FString::FromUtf8(R"({"pendingSubmitCount":)" + c.number + "}"));
    provider_.ApplyStatus(status);
    const TOptional<int> count = provider_.GetNumLocalChanges();
    EXPECT_EQ(count.IsSet() ? std::optional<int>(count.GetValue()) : std::nullopt, c.pending) << c.number;
  }
}

TEST_F(Provider, ALocalSaveOutlivesAnswersUntilALaterRefreshIsConfirmed) {
  double now = 5000;
  EditorHost::SetClock([&] { return now; });
  ServiceConnection connection = connect();
  provider_.ApplyStates(states_reply(R"({"Game/Content/Lamp.uasset":{"status":"checkedOutByMe"}})"));
  EditorHost::FirePackageSaved(file("Game/Content/Lamp.uasset"), TEXT("/Game/Lamp"), false);
  const auto lamp = [&] { return provider_.FindOrAddState(TEXT("Game/Content/Lamp.uasset"))->Fields(); };
  provider_.ApplyStates(states_reply(R"({"Game/Content/Lamp.uasset":{"status":"checkedOutByMe","modified":false}})"));
  EXPECT_TRUE(lamp()->bModified);
  // A waited refresh the service answers with `data`, then an answer saying the file is unmodified.
  const auto refreshed_then_unmodified = [&](const char* data) {
    now += 10;
    std::thread answering([&] { connection.answer("refresh", data); });
    provider_.RefreshAndWait();
    answering.join();
    provider_.ApplyStates(states_reply(R"({"Game/Content/Lamp.uasset":{"status":"checkedOutByMe","modified":false}})"));
  };
  // A rescan the service has only started confirms nothing yet.
  refreshed_then_unmodified(R"({"started":true,"completed":false})");
  EXPECT_TRUE(lamp()->bModified);
  // Nor does one that ended in a failure: the service still answers from its earlier scan.
  refreshed_then_unmodified(R"({"started":true,"completed":true,"error":"the server can't be reached"})");
  EXPECT_TRUE(lamp()->bModified);
  refreshed_then_unmodified(R"({"started":true,"completed":true,"error":null})");
  EXPECT_FALSE(lamp()->bModified);
  EditorHost::FirePackageSaved(file("Game/Content/Lamp.uasset"), TEXT("/Game/Lamp"), false);
  refreshed_then_unmodified(R"({"started":true,"completed":true})");
  EXPECT_FALSE(lamp()->bModified);
}

TEST_F(Provider, AStateEventAsksAgainForEveryCachedPath) {
  ServiceConnection connection = connect();
  // With nothing cached an event only asks for the status.
  connection.send_line(R"({"event":"stateChanged","paths":["x"]})");
  EXPECT_TRUE(connection.read_object()->GetStringField(TEXT("op")).Equals(TEXT("status")));
  provider_.ApplyStates(
      states_reply(R"({"Game/A.uasset":{"status":"upToDate"},"Game/B.uasset":{"status":"modified"}})"));
  connection.send_line(R"({"event":"stateChanged","paths":["Game/A.uasset"]})");
  EXPECT_TRUE(connection.read_object()->GetStringField(TEXT("op")).Equals(TEXT("status")));
  provider_.Tick();
  EXPECT_EQ(paths_of(connection.read_object()), (std::vector<std::string>{"Game/A.uasset", "Game/B.uasset"}));
}

// The service tells of changes as often as they come: with an event in every frame, each frame's batch
// still moves on through the wanted paths, so every cached file is asked about again in its turn rather
// than the same few batches over and over while the others keep what they showed.
TEST_F(Provider, StateEventsInEveryFrameStillReachEveryCachedPath) {
  ServiceConnection connection = connect();
  constexpr int cached = 2000;
  std::string states = "{";
  for (int i = 0; i < cached; ++i)
    states += (i ? "," : "") + ("\"Game/F" + std::to_string(i) + R"(.uasset":{"status":"upToDate"})");
  provider_.ApplyStates(states_reply(states + "}"));
  std::set<std::string> asked;
  // Four frames carry 2048 paths.
  for (int frame = 0; frame < 4; ++frame) {
    provider_.OnDaemonEvent(TEXT("stateChanged"), nullptr);
    provider_.Tick();
    for (int request = 0; request < 2; ++request) {  // the event's status, then the frame's states
      const TSharedPtr<FJsonObject> sent = connection.read_object();
      ASSERT_TRUE(sent.IsValid());
      for (const std::string& path : paths_of(sent)) asked.insert(path);
    }
  }
  EXPECT_EQ(asked.size(), static_cast<size_t>(cached));
}

// What changed while the service was out of reach was announced to nobody: once the client is connected
// again, every cached state and the status are asked again rather than left as they were.
TEST_F(Provider, AfterAReconnectEveryCachedPathIsAskedAgain) {
  struct RestoredTimings {
    FNorvaneDaemonClient::FTimings saved = FNorvaneDaemonClient::Timings();
    ~RestoredTimings() { FNorvaneDaemonClient::Timings() = saved; }
  } restored;
  FNorvaneDaemonClient::Timings().ShortRetrySeconds = 0;
  ServiceConnection first = connect();
  provider_.ApplyStates(states_reply(
      R"({"Game/A.uasset":{"status":"lockedByOther","holder":"@bo"},"Game/B.uasset":{"status":"upToDate"}})"));
  provider_.Tick();  // a tick while still on the first connection asks nothing
  first.close();
  std::optional<ServiceConnection> second = service_.accept_and_welcome();
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return provider_.IsAvailable(); }));

  provider_.Tick();
  std::vector<std::string> ops;
  std::vector<std::string> asked;
  while (asked.empty()) {
    const TSharedPtr<FJsonObject> request = second->read_object();
    if (!request.IsValid()) break;
    ops.push_back(request->GetStringField(TEXT("op")).ToUtf8());
    if (ops.back() == "states") asked = paths_of(request);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"status", "states"}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"Game/A.uasset", "Game/B.uasset"}));
}

// Until the first connection nothing reaches the service: a file answered while no workspace was known
// (not in the workspace) is taken up once the workspace is known and again once connected, and a question
// that could not be written once connected.
TEST_F(Provider, WhatWasAnsweredBeforeTheFirstConnectionIsTakenUpOnceConnected) {
  std::mutex mutex;
  double now = 100;
  EditorHost::SetClock([&] {
    std::lock_guard lock(mutex);
    return now;
  });
  // The client's threads read the clock until the provider closes, which is before the clock goes.
  struct ClosedFirst {
    FNorvaneProvider& provider;
    ~ClosedFirst() {
      provider.Close();
      EditorHost::SetClock(nullptr);
    }
  } closed_first{provider_};
  // Moves the clock on until the client's next attempt reaches the service, then answers its hello; the
  // clock stands still from the hello on, so the attempt after it waits until asked for.
  bool held = false;
  const auto next_attempt = [&](const std::string& answer) {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    auto served = std::async(std::launch::async, [&]() -> std::optional<ServiceConnection> {
      auto connection = service_.accept();
      if (!connection || !connection->read_line()) return std::nullopt;
      {
        std::lock_guard lock(mutex);
        held = true;
      }
      connection->send_line(answer);
      return connection;
    });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      if (!held) now += 2;
      return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return served.get();
  };
  touch("Game/Content/Lamp.uasset");
  touch("Game/Content/Desk.uasset");
  std::ofstream(service_.folder() / "fake" / "ensure.out")
      << R"({"code":1,"ok":false,"data":null,"error":"the Norvane daemon didn't start within 10 s"})"
      << "\n";
  int told = 0;
  provider_.RegisterSourceControlStateChanged_Handle(
      FSourceControlStateChanged::FDelegate::CreateLambda([&] { ++told; }));
  provider_.Init();
  FNorvaneDaemonClient* client = provider_.GetDaemonClient();
  ASSERT_TRUE(eventually([&] { return client->GetState() == ENorvaneConnectionState::Failed; }));
  TArray<FSourceControlStateRef> lamp;
  provider_.GetState({file("Game/Content/Lamp.uasset")}, lamp, EStateCacheUsage::Use);
  EXPECT_EQ(lamp[0]->GetDisplayName().ToString().ToUtf8(), "Not in this workspace");
  provider_.Tick();

  // The service is found (the workspace is known from here on) but refuses the handshake.
  service_.set_token_path(service_.folder() / "token");
  auto refused = next_attempt(R"({"ok":false,"error":"not now"})");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(eventually([&] { return client->GetStatusText().Equals(TEXT("not now")); }));
  TArray<FSourceControlStateRef> desk;
  provider_.GetState({file("Game/Content/Desk.uasset")}, desk, EStateCacheUsage::Use);
  EXPECT_TRUE(desk[0]->IsUnknown());
  provider_.Tick();  // its question goes out, and fails: nothing is connected
  // This tick learnt the workspace: the editor is told, so the file taken as outside it is asked about again.
  EXPECT_EQ(told, 1);
  auto marker = std::make_shared<std::promise<FString>>();
  auto failed = marker->get_future();
  client->Send(TEXT("ping"), nullptr, FNorvaneReplyCallback::CreateLambda([marker](const FNorvaneReply& reply) {
                 marker->set_value(reply.Error);
               }));
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(failed.get().ToUtf8(), "not connected to Norvane");

  auto connection = next_attempt(
      R"({"ok":true,"protocol":1,"workspace":"/work/space","project":"Moon","host":"https://studio.example","user":"@ann"})");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(eventually([&] { return provider_.IsAvailable(); }));
  told = 0;
  provider_.Tick();
  // The editor is told, so it asks again about what it was answered; the failed question is asked again.
  EXPECT_EQ(told, 1);
  TArray<FSourceControlStateRef> again;
  provider_.GetState({file("Game/Content/Lamp.uasset")}, again, EStateCacheUsage::Use);
  EXPECT_TRUE(again[0]->IsUnknown());
  provider_.Tick();
  provider_.RequestStatus();
  std::vector<std::string> asked;
  while (TSharedPtr<FJsonObject> request = connection->read_object()) {
    if (!request->GetStringField(TEXT("op")).Equals(TEXT("states"))) break;
    for (const std::string& path : paths_of(request)) asked.push_back(path);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"Game/Content/Desk.uasset", "Game/Content/Lamp.uasset"}));
}

TEST_F(Provider, WhileAModalWindowIsOpenTheTickStillAsksButTellsNobody) {
  ServiceConnection connection = connect();
  std::vector<std::string> calls;
  provider_.RegisterSourceControlStateChanged_Handle(
      FSourceControlStateChanged::FDelegate::CreateLambda([&] { calls.push_back("changed"); }));
  provider_.QueueCompletion(ISourceControlOperation::Create<FCheckOut>(),
                            FSourceControlOperationComplete::CreateLambda(
                                [&](const FSourceControlOperationRef& op, ECommandResult::Type result) {
                                  calls.push_back(op->GetName().ToString().ToUtf8() + "=" + std::to_string(result) +
                                                  "@" + EditorHost::CurrentThreadName().ToUtf8());
                                }),
                            ECommandResult::Succeeded);
  provider_.ApplyStates(states_reply(R"({"Game/A.uasset":{"status":"upToDate"}})"));
  TArray<FSourceControlStateRef> states;
  provider_.GetState({file("Game/Content/New.uasset")}, states, EStateCacheUsage::Use);
  EditorHost::SetModalWindowOpen(true);
  provider_.Tick();
  EXPECT_EQ(paths_of(connection.read_object()), std::vector<std::string>{"Game/Content/New.uasset"});
  EXPECT_TRUE(calls.empty());
  EditorHost::SetModalWindowOpen(false);
  provider_.Tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"CheckOut=1@GameThread", "changed"}));
}

TEST_F(Provider, WithoutAWorkspaceTheStatusIsAskedAtMostOnceASecond) {
  ScriptedService nameless("");
  double now = 100;
  EditorHost::SetClock([&] { return now; });
  FNorvaneProvider provider;
  provider.Init();
  auto connection = nameless.accept_and_welcome();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(eventually([&] { return provider.IsAvailable(); }));
  for (int frame = 0; frame < 120; ++frame) {
    provider.Tick();
    now += 1.0 / 60;
  }
  provider.RequestStates({TEXT("marker")});
  int status = 0;
  while (TSharedPtr<FJsonObject> request = connection->read_object()) {
    if (request->GetStringField(TEXT("op")).Equals(TEXT("states"))) break;
    ++status;
  }
  EXPECT_EQ(status, 2);
  TArray<FSourceControlStateRef> states;
  provider.GetState(TArray<FString>{TEXT("/anywhere/A.uasset")}, states, EStateCacheUsage::Use);
  EXPECT_EQ(states[0]->GetDisplayName().ToString().ToUtf8(), "Not in this workspace");
  provider.Close();
}

TEST_F(Provider, ALateAnswerToAWaitThatGaveUpWakesNoOtherWait) {
  ServiceConnection connection = connect();
  // The first wait gives up before its answer comes.
  EXPECT_FALSE(provider_.QueryStatesAndWait({TEXT("Game/First.uasset")}, 0.05));
  const TSharedPtr<FJsonObject> first = connection.read_object();
  ASSERT_TRUE(first.IsValid());
  auto second =
      std::async(std::launch::async, [&] { return provider_.QueryStatesAndWait({TEXT("Game/Second.uasset")}, 30); });
  const TSharedPtr<FJsonObject> next = connection.read_object();
  ASSERT_TRUE(next.IsValid());
  // The late answer first; the second wait must go on until its own answer.
  connection.send_line("{\"id\":" + std::to_string(static_cast<int64>(first->GetNumberField(TEXT("id")))) +
                       R"(,"ok":false,"error":"late"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connection.send_line("{\"id\":" + std::to_string(static_cast<int64>(next->GetNumberField(TEXT("id")))) +
                       R"(,"ok":true,"data":{"states":{"Game/Second.uasset":{"status":"upToDate"}}}})");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(provider_.FindOrAddState(TEXT("Game/Second.uasset"))->GetFileState(), ENorvaneFileState::UpToDate);
}

TEST_F(Provider, TheSettingsPanelAndStatusTextReadTheClientLive) {
  EXPECT_EQ(provider_.GetStatusText().ToString().ToUtf8(), "Norvane is not running.");
  EXPECT_EQ(provider_.GetSettingsField(FNorvaneProvider::ESettingsField::Server).ToString().ToUtf8(), "\u2014");
  const TMap<ISourceControlProvider::EStatus, FString> before = provider_.GetStatus();
  EXPECT_EQ(before.Num(), 2);
  EXPECT_TRUE(before.FindRef(ISourceControlProvider::EStatus::Connected).Equals(TEXT("No")));

  provider_.Init();
  provider_.Init();  // once
  auto connection = service_.accept_and_welcome(
      R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1","workspace":"/w","project":"Moon","host":"https://studio.example"})");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(eventually([&] { return provider_.IsAvailable(); }));
  EXPECT_EQ(provider_.GetStatusText().ToString().ToUtf8(), "Connected to Norvane.");
  const TSharedRef<SWidget> panel = provider_.MakeSettingsWidget();
  auto* box = static_cast<SVerticalBox*>(panel.Get());
  ASSERT_EQ(box->GetSlots().Num(), 5);
  std::vector<std::string> rows;
  for (int i = 0; i < 4; ++i) {
    const FBoxSlot& slot = box->GetSlots()[i];
    EXPECT_EQ(slot.SizeRule, FBoxSlot::ESize::Auto);
    auto* row = static_cast<SHorizontalBox*>(slot.Content.Get());
    ASSERT_EQ(row->GetSlots().Num(), 2);
    auto* label = static_cast<STextBlock*>(row->GetSlots()[0].Content.Get());
    EXPECT_EQ(label->MinDesiredWidth, 90);
    EXPECT_EQ(row->GetSlots()[0].SlotPadding, FMargin(0, 2, 8, 2));
    EXPECT_EQ(row->GetSlots()[1].SlotPadding, FMargin(0, 2, 0, 2));
    rows.push_back(label->GetText().ToString().ToUtf8() + "=" +
                   static_cast<STextBlock*>(row->GetSlots()[1].Content.Get())->GetText().ToString().ToUtf8());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Server=https://studio.example", "Signed in as=\u2014", "Project=Moon",
                                            "Workspace=" + root_.string()}));
  const FBoxSlot& note = box->GetSlots()[4];
  EXPECT_EQ(note.SlotPadding, FMargin(0, 10, 0, 0));
  auto* text = static_cast<STextBlock*>(note.Content.Get());
  EXPECT_TRUE(text->bAutoWrapText);
  EXPECT_EQ(text->GetText().GetKey().ToUtf8(), "Norvane_SettingsNote");
  const TMap<ISourceControlProvider::EStatus, FString> status = provider_.GetStatus();
  EXPECT_TRUE(status.FindRef(ISourceControlProvider::EStatus::Connected).Equals(TEXT("Yes")));
  EXPECT_TRUE(status.FindRef(ISourceControlProvider::EStatus::Repository).Equals(FString::FromUtf8(root_.string())));

  // A new welcome shows in the open panel.
  connection->close();
  auto again = service_.accept_and_welcome(
      R"({"ok":true,"protocol":1,"daemonVersion":"0.5.1","workspace":"/w","project":"Sun","host":"h2","user":"@cy"})");
  ASSERT_TRUE(again);
  auto* user_row = static_cast<SHorizontalBox*>(box->GetSlots()[1].Content.Get());
  ASSERT_TRUE(eventually([&] {
    return static_cast<STextBlock*>(user_row->GetSlots()[1].Content.Get())->GetText().ToString().Equals(TEXT("@cy"));
  }));
  provider_.Close();
  EXPECT_EQ(provider_.GetStatusText().ToString().ToUtf8(), "Norvane is not running.");
  EXPECT_EQ(static_cast<STextBlock*>(user_row->GetSlots()[1].Content.Get())->GetText().ToString().ToUtf8(), "\u2014");
}

TEST_F(Provider, ANotificationAskedForOnAnyThreadShowsOnTheGameThread) {
  std::thread([] { FNorvaneProvider::ShowToast(FText::FromString(TEXT("Checked out 2 files.")), true, 4); }).join();
  FNorvaneProvider::ShowToast(FText::FromString(TEXT("Check out failed.")), false, 8);
  EXPECT_TRUE(EditorHost::TakeNotifications().IsEmpty());
  EditorHost::PumpGameThread();
  const auto shown = EditorHost::TakeNotifications();
  ASSERT_EQ(shown.Num(), 2);
  EXPECT_EQ(shown[0].Text.ToUtf8(), "Checked out 2 files.");
  EXPECT_EQ(shown[0].ImageName.ToUtf8(), "NotificationList.SuccessImage");
  EXPECT_EQ(shown[0].ExpireDuration, 4);
  EXPECT_TRUE(shown[0].bFireAndForget);
  EXPECT_EQ(shown[0].Thread.ToUtf8(), "GameThread");
  EXPECT_EQ(shown[1].ImageName.ToUtf8(), "NotificationList.FailImage");
  EXPECT_EQ(shown[1].ExpireDuration, 8);
}

// The editor asks about a package, not a file: a level's package is its map file, any other its asset
// file, and the state answers for that file.
TEST_F(Provider, APackageIsAskedAboutThroughTheFileItIsSavedIn) {
  EditorHost::ClearMountPoints();
  EditorHost::AddMountPoint(TEXT("/Game/"), file("Game/Content"));
  ServiceConnection connection = connect();
  touch("Game/Content/Maps/Arena.umap");
  touch("Game/Content/Props/Lamp.uasset");
  UPackage level(TEXT("/Game/Maps/Arena"));
  UPackage asset(TEXT("/Game/Props/Lamp"));
  TArray<FSourceControlStateRef> states;
  ASSERT_EQ(provider_.GetState(TArray<UPackage*>{&level, &asset}, states, EStateCacheUsage::Use),
            ECommandResult::Succeeded);
  ASSERT_EQ(states.Num(), 2);
  EXPECT_EQ(states[0]->GetFilename().ToUtf8(), (root_ / "Game/Content/Maps/Arena.umap").string());
  EXPECT_EQ(states[1]->GetFilename().ToUtf8(), (root_ / "Game/Content/Props/Lamp.uasset").string());
  // Both exist on disk, so neither is a copy marked not added; the service is asked about the map file.
  EXPECT_FALSE(states[0]->CanAdd());
  provider_.Tick();
  EXPECT_EQ(paths_of(connection.read_object()),
            (std::vector<std::string>{"Game/Content/Maps/Arena.umap", "Game/Content/Props/Lamp.uasset"}));
  EditorHost::ClearMountPoints();
}

TEST_F(Provider, CloseEmptiesTheCacheAndInitStartsAnew) {
  ServiceConnection connection = connect();
  provider_.ApplyStates(states_reply(R"({"Game/A.uasset":{"status":"upToDate"}})"));
  FNorvaneDaemonClient* first = provider_.GetDaemonClient();
  provider_.Close();
  EXPECT_EQ(provider_.GetDaemonClient(), nullptr);
  EXPECT_TRUE(provider_.GetCachedStateByPredicate([](const FSourceControlStateRef&) { return true; }).IsEmpty());
  EXPECT_FALSE(provider_.IsAvailable());
  provider_.Init();
  EXPECT_NE(provider_.GetDaemonClient(), nullptr);
  (void)first;
}

}  // namespace
}  // namespace norvane::plugin_test
