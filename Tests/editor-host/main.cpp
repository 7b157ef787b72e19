// `norvane-editor-host PLUGIN [PROJECT]`: loads the plug-in as the editor does, starts its module,
// looks up the provider it registered, ticks it, and shuts the module down again. Prints the log and
// exits 0 when the provider was registered and is gone after shut-down.
#include <cstdio>

#include "editor_host.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: norvane-editor-host PLUGIN [PROJECT]\n");
    return 2;
  }
  EditorHost::SetConsoleVerbosity(ELogVerbosity::Log);
  if (argc > 2) EditorHost::SetProjectDir(FString::FromUtf8(argv[2]));
  auto library = norvane::editor_host::PluginLibrary::load(argv[1]);
  if (!library) {
    std::fprintf(stderr, "could not load the plug-in: %s\n", library.error().c_str());
    return 1;
  }
  norvane::editor_host::Host host;
  auto module = library->make_module();
  module->StartupModule();
  ISourceControlProvider* provider = host.provider_named(FName(TEXT("Norvane")));
  if (!provider) {
    std::fprintf(stderr, "the plug-in registered no provider named Norvane\n");
    return 1;
  }
  host.tick();
  module->ShutdownModule();
  const bool gone = host.providers().IsEmpty();
  module.reset();
  std::printf("provider registered, %s after shut-down\n", gone ? "gone" : "STILL REGISTERED");
  return gone ? 0 : 1;
}
