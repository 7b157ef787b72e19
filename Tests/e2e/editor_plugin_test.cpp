// The editor plug-in in the stand-in editor against the real background service and the test server: a
// linked workspace, the editor asking for the states of a few hundred files, and another user's check-out
// reaching the cached state through the service's change feed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Core/EditorHost.h"
#include "NorvaneProvider.h"
#include "e2e_testutil.h"
#include "studio_testutil.h"
#include "testserver_harness.h"

namespace norvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Sets an environment variable for the test's life, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The value is copied into a string before `setenv` runs, since the pointer from `getenv` may
    // no longer be valid once the environment changes.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again rather than left as an empty string, which
    // a reader of the environment could tell apart.
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals passed
  // below do.
  const char* name_;
  std::optional<std::string> saved_;
};

using EditorPlugin = StudioTest;

TEST_F(EditorPlugin, AnotherUsersCheckOutReachesTheEditorsCachedState) {
  const int files = 300;
  for (int i = 0; i < files; ++i) {
    const fs::path file = ann_ws / "Game" / "Content" / "Props" / ("Prop" + std::to_string(i) + ".uasset");
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before `add` reads the folder.
    std::ofstream(file) << "prop " << i << "\n";
  }
  ASSERT_EQ(as_ann({"add"}, ann_ws).code, 0);
  const Result submitted = as_ann({"submit", "-m", "Props"}, ann_ws);
  ASSERT_EQ(submitted.code, 0) << submitted.err;
  const std::string not_linked = link_bo();
  ASSERT_TRUE(not_linked.empty()) << not_linked;
  const Result pulled = as_bo({"pull"}, bo_ws);
  ASSERT_EQ(pulled.code, 0) << pulled.err;

  // The editor, as @bo, with the project inside his workspace.
  ScopedEnv config("NORVANE_CONFIG_DIR", bo->config().string());
  // These guards are declared before the provider, so they are destroyed after it and the
  // variables hold for its whole life.
  ScopedEnv binary("NORVANE_BINARY", NORVANE_BIN);
  ScopedEnv password("NORVANE_PASSWORD", "bo-password-1");
  EditorHost::BecomeGameThread();
  EditorHost::SetProjectDir(FString::FromUtf8((bo_ws / "Game").string() + "/"));
  FNorvaneProvider provider;
  provider.Init();
  // Each round ticks the provider and runs the queued game-thread work on this thread before
  // testing `done`, so a condition is first checked after one full round. It gives up with false
  // after 60 s.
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

  // Names are added in index order and the checks below rely on the states coming back in that
  // order: `states[7]` stands for Prop7.uasset.
  TArray<FString> names;
  for (int i = 0; i < files; ++i)
    names.Add(
        FString::FromUtf8((bo_ws / "Game" / "Content" / "Props" / ("Prop" + std::to_string(i) + ".uasset")).string()));
  TArray<FSourceControlStateRef> states;
  provider.GetState(names, states, EStateCacheUsage::Use);
  ASSERT_EQ(states.Num(), files);
  // `GetState` isn't called again: the same state references are read each round, so they must be
  // updated in place as answers arrive.
  ASSERT_TRUE(tick_until([&] {
    for (const FSourceControlStateRef& s : states)
      if (!s->GetDisplayName().ToString().Equals(TEXT("Up to date"))) return false;
    return true;
  }));
  EXPECT_TRUE(states[7]->CanCheckout());

  const Result checked_out = as_ann({"checkout", "Game/Content/Props/Prop7.uasset"}, ann_ws);
  ASSERT_EQ(checked_out.code, 0) << checked_out.err;
  // Timing starts once @ann's command has returned, and can include the 5 ms sleep between rounds.
  const auto changed = Clock::now();
  ASSERT_TRUE(tick_until([&] { return states[7]->IsCheckedOutOther(); }));
  const double seconds = std::chrono::duration<double>(Clock::now() - changed).count();
  EXPECT_EQ(states[7]->GetDisplayName().ToString().ToUtf8(), "Checked out by @ann");
  FString who;
  EXPECT_TRUE(states[7]->IsCheckedOutOther(&who));
  EXPECT_EQ(who.ToUtf8(), "@ann");
  EXPECT_FALSE(states[7]->CanCheckout());
  // The neighbouring file stays free, which shows that the change touched Prop7 alone and not the
  // whole folder.
  EXPECT_TRUE(states[8]->CanCheckout());
  // The time is only printed; the sole limit on it is the 60 s in `tick_until`.
  std::printf("the check-out reached the editor %.3f s after the server took it\n", seconds);
  provider.Close();
}

}  // namespace
}  // namespace norvane::e2e
