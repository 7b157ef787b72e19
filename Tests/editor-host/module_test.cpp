// The plug-in library loaded as the editor loads it: its module registers the provider and removes it.
#include <gtest/gtest.h>

#include "editor_host.h"

namespace norvane::editor_host {
namespace {

const FName kNorvane(TEXT("Norvane"));

const PluginLibrary& plugin() {
  // The library is loaded on the first call and then kept for the whole process, so the tests
  // share one copy whichever runs first.
  static auto library = PluginLibrary::load(PLUGIN_LIBRARY);
  EXPECT_TRUE(library.has_value()) << library.error();
  return *library;
}

TEST(EditorModule, RegistersItsProviderAndRemovesItAtShutdown) {
  Host host;
  auto module = plugin().make_module();
  // Takes the lines logged so far, so that the exact count of one further down covers
  // StartupModule() alone.
  EditorHost::TakeLogLines();
  EXPECT_TRUE(host.providers().IsEmpty());

  module->StartupModule();
  ASSERT_EQ(host.providers().Num(), 1);
  ISourceControlProvider* provider = host.provider_named(kNorvane);
  // The ASSERT forms end the test here, before the pointer is used; an EXPECT would go on and
  // dereference null.
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->GetName().ToString().Equals(TEXT("Norvane")));
  const auto lines = EditorHost::TakeLogLines();
  ASSERT_EQ(lines.Num(), 1);
  EXPECT_TRUE(lines[0].Category.Equals(TEXT("LogNorvaneModule")));
  EXPECT_EQ(lines[0].Verbosity, ELogVerbosity::Display);
  EXPECT_TRUE(lines[0].Text.Equals(TEXT("Norvane registered as a revision control provider.")));

  host.tick();
  module->ShutdownModule();
  EXPECT_TRUE(host.providers().IsEmpty());
  module->ShutdownModule();  // a second shut-down does nothing
  EXPECT_TRUE(host.providers().IsEmpty());
}

TEST(EditorModule, ShutdownWithoutStartupAndDestructionAreHarmless) {
  Host host;
  auto never_started = plugin().make_module();
  // StartupModule() never ran on this module, so there is no provider to remove and the list must
  // stay empty.
  never_started->ShutdownModule();
  EXPECT_TRUE(host.providers().IsEmpty());

  // A module destroyed while its provider is registered takes the provider out of the editor's list.
  auto started = plugin().make_module();
  started->StartupModule();
  EXPECT_EQ(host.providers().Num(), 1);
  // No ShutdownModule() call comes before this, so the removal has to come from the module's
  // destruction.
  started.reset();
  EXPECT_TRUE(host.providers().IsEmpty());
}

TEST(EditorModule, AnswersTheEngineDefaultsExceptReloading) {
  auto module = plugin().make_module();
  EXPECT_FALSE(module->SupportsDynamicReloading());
  EXPECT_TRUE(module->SupportsAutomaticShutdown());
  EXPECT_FALSE(module->IsGameModule());
}

TEST(EditorModule, DeclaresSixLogCategoriesAtLog) {
  // Called only to get the library loaded: the lookups below need its categories even when this
  // test runs alone.
  plugin();
  for (const TCHAR* name : {TEXT("LogNorvaneModule"), TEXT("LogNorvaneBootstrap"), TEXT("LogNorvaneClient"),
                            TEXT("LogNorvane"), TEXT("LogNorvaneHistory"), TEXT("LogNorvaneTransport")}) {
    FLogCategoryBase* category = EditorHost::FindLogCategory(name);
    ASSERT_NE(category, nullptr) << FString(name).ToUtf8();
    // Log is the level in force at run time, while the compile-time limit of All leaves the more
    // detailed levels available to be switched on.
    EXPECT_EQ(category->GetVerbosity(), ELogVerbosity::Log);
    EXPECT_EQ(category->GetCompileTimeVerbosity(), ELogVerbosity::All);
  }
}

}  // namespace
}  // namespace norvane::editor_host
