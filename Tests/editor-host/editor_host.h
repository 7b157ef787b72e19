// A program that plays the editor for the plug-in: it loads the plug-in library, calls its module
// entry, starts and shuts the module down, finds the providers registered under "SourceControl", and
// runs the game thread's loop (the provider's tick, then the queued game-thread tasks), recording on
// which thread each delegate call arrives.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/EditorHost.h"
#include "ISourceControlProvider.h"
#include "Modules/ModuleInterface.h"

namespace norvane::editor_host {

// The plug-in library, loaded once for the process (the module cannot be unloaded while the editor runs).
class PluginLibrary {
 public:
  static std::expected<PluginLibrary, std::string> load(const std::filesystem::path& file);
  // A new module object from the library's entry; the caller owns it.
  std::unique_ptr<IModuleInterface> make_module() const;

 private:
  using Entry = IModuleInterface* (*)();
  Entry entry_ = nullptr;
};

// One delegate call as the host saw it.
struct Call {
  std::string label;
  std::string thread;
};

class Host {
 public:
  Host();  // makes the calling thread the game thread

  // The providers registered under the feature "SourceControl".
  TArray<ISourceControlProvider*> providers() const;
  ISourceControlProvider* provider_named(const FName& name) const;

  // One frame: every provider's Tick, then the game thread's queued tasks.
  void tick();
  // Frames until the predicate holds or the frame limit is reached; whether it held.
  bool tick_until(const std::function<bool()>& done, int max_frames);

  // A completion delegate that records its call under the label.
  FSourceControlOperationComplete completion(const std::string& label);
  // A state-changed listener that records its call under the label.
  FSourceControlStateChanged::FDelegate state_changed(const std::string& label);
  std::vector<Call> take_calls();

 private:
  std::shared_ptr<std::vector<Call>> calls_;
};

}  // namespace norvane::editor_host
