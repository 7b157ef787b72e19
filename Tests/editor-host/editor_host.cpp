/*
 * Loads the plug-in library, finds the providers it registers and drives them frame by frame.
 * Delegates handed out by a Host append to a call list it shares with them, under one mutex for
 * the process, and take_calls drains that list.
 */
#include "editor_host.h"

#include <dlfcn.h>

#include <mutex>

#include "Features/IModularFeatures.h"

namespace norvane::editor_host {
namespace {
std::mutex calls_mutex;
const FName kSourceControl(TEXT("SourceControl"));
}  // namespace

std::expected<PluginLibrary, std::string> PluginLibrary::load(const std::filesystem::path& file) {
  // RTLD_NOW makes an unresolved symbol fail here with a dlerror text, not later at its first
  // call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string(::dlerror()));
  PluginLibrary library;
  library.entry_ = reinterpret_cast<Entry>(::dlsym(handle, "InitializeModule"));
  if (!library.entry_) return std::unexpected("no InitializeModule in " + file.string());
  return library;
}

std::unique_ptr<IModuleInterface> PluginLibrary::make_module() const {
  return std::unique_ptr<IModuleInterface>(entry_());
}

Host::Host() : calls_(std::make_shared<std::vector<Call>>()) {
  EditorHost::BecomeGameThread();
}

TArray<ISourceControlProvider*> Host::providers() const {
  return IModularFeatures::Get().GetModularFeatureImplementations<ISourceControlProvider>(kSourceControl);
}

ISourceControlProvider* Host::provider_named(const FName& name) const {
  for (ISourceControlProvider* provider : providers())
    if (provider->GetName() == name) return provider;
  return nullptr;
}

void Host::tick() {
  // Providers go first, so a game-thread task queued by a Tick can run in the same frame.
  for (ISourceControlProvider* provider : providers()) provider->Tick();
  EditorHost::PumpGameThread();
}

bool Host::tick_until(const std::function<bool()>& done, int max_frames) {
  // With max_frames 3, done is asked up to four times around three ticks; with 0 it is still asked
  // once.
  for (int frame = 0; frame < max_frames; ++frame) {
    if (done()) return true;
    tick();
  }
  return done();
}

FSourceControlOperationComplete Host::completion(const std::string& label) {
  // The lambda holds its own reference to the list, so a call arriving after the Host is gone
  // still has somewhere to write.
  auto calls = calls_;
  return FSourceControlOperationComplete::CreateLambda(
      [calls, label](const FSourceControlOperationRef&, ECommandResult::Type) {
        std::lock_guard lock(calls_mutex);
        calls->push_back({label, EditorHost::CurrentThreadName().ToUtf8()});
      });
}

FSourceControlStateChanged::FDelegate Host::state_changed(const std::string& label) {
  auto calls = calls_;
  return FSourceControlStateChanged::FDelegate::CreateLambda([calls, label] {
    std::lock_guard lock(calls_mutex);
    calls->push_back({label, EditorHost::CurrentThreadName().ToUtf8()});
  });
}

std::vector<Call> Host::take_calls() {
  std::lock_guard lock(calls_mutex);
  // Empties the shared vector in place, so delegates already handed out keep recording into it.
  return std::exchange(*calls_, {});
}

}  // namespace norvane::editor_host
