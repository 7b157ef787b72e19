// The provider of the loaded plug-in library, driven as the editor drives it, against a scripted
// service: its cache fills from the service and the editor hears of it on the game thread.
#include <gtest/gtest.h>

#include <fstream>

#include "NorvaneService_testutil.h"
#include "editor_host.h"

namespace norvane::editor_host {
namespace {

namespace fs = std::filesystem;
using plugin_test::eventually;

const PluginLibrary& provider_plugin() {
  static auto library = PluginLibrary::load(PLUGIN_LIBRARY);
  EXPECT_TRUE(library.has_value()) << library.error();
  return *library;
}

TEST(HostedProvider, FillsItsCacheFromTheServiceAndTellsTheGameThread) {
  char pattern[] = "/tmp/norvane-host-ws-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "Game" / "Content");
  std::ofstream(root / "Game" / "Content" / "Lamp.uasset") << "lamp";
  plugin_test::ScriptedService service(root.string());
  EditorHost::SetProjectDir(FString::FromUtf8((root / "Game").string() + "/"));
  Host host;
  auto module = provider_plugin().make_module();
  module->StartupModule();
  ISourceControlProvider* provider = host.provider_named(FName(TEXT("Norvane")));
  ASSERT_NE(provider, nullptr);
  provider->RegisterSourceControlStateChanged_Handle(host.state_changed("changed"));
  provider->Init(true);
  auto connection = service.accept_and_welcome();
  ASSERT_TRUE(connection);
  // The first tick asks for the status; once connected, it reaches the service.
  ASSERT_TRUE(eventually([&] { return provider->IsAvailable(); }));
  host.tick();
  EXPECT_EQ(connection->answer("status", R"({"pendingSubmitCount":1})"), 1);

  const FString lamp = FString::FromUtf8((root / "Game" / "Content" / "Lamp.uasset").string());
  const FSourceControlStatePtr state = provider->GetState(lamp, EStateCacheUsage::Use);
  ASSERT_TRUE(state.IsValid());
  EXPECT_TRUE(state->IsUnknown());
  host.tick();
  EXPECT_EQ(connection->answer(
                "states", R"({"states":{"Game/Content/Lamp.uasset":{"status":"checkedOutByMe","modified":true}}})"),
            2);
  ASSERT_TRUE(eventually([&] {
    host.tick();
    return !host.take_calls().empty();
  }));
  EXPECT_EQ(state->GetDisplayName().ToString().ToUtf8(), "Checked out, modified");
  EXPECT_TRUE(state->CanCheckIn());
  EXPECT_EQ(provider->GetNumLocalChanges().Get(0), 1);
  provider->RegisterSourceControlStateChanged_Handle(host.state_changed("again"));
  connection->send_line(R"({"event":"stateChanged"})");
  ASSERT_TRUE(eventually([&] {
    host.tick();
    const auto calls = host.take_calls();
    for (const Call& call : calls) EXPECT_EQ(call.thread, "GameThread");
    return !calls.empty();
  }));
  module->ShutdownModule();
  fs::remove_all(root);
}

}  // namespace
}  // namespace norvane::editor_host
