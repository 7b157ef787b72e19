#include "NorvaneIntegrationModule.h"

#include "Features/IModularFeatures.h"
#include "NorvaneLog.h"
#include "NorvaneProvider.h"

DEFINE_LOG_CATEGORY(LogNorvaneModule);
DEFINE_LOG_CATEGORY(LogNorvaneBootstrap);
DEFINE_LOG_CATEGORY(LogNorvaneClient);
DEFINE_LOG_CATEGORY(LogNorvane);
DEFINE_LOG_CATEGORY(LogNorvaneHistory);
DEFINE_LOG_CATEGORY(LogNorvaneTransport);

namespace {
// The feature name under which the editor looks up revision-control providers.
const FName SourceControlFeature(TEXT("SourceControl"));
}  // namespace

FNorvaneIntegrationModule::FNorvaneIntegrationModule() = default;

// A module destroyed while it still holds its provider shuts it down first, so that the editor's
// feature list never keeps a pointer to a destroyed provider.
FNorvaneIntegrationModule::~FNorvaneIntegrationModule() {
  ShutdownModule();
}

void FNorvaneIntegrationModule::StartupModule() {
  if (Provider.IsValid()) return;
  // Only constructed: the editor's revision-control system calls its Init later.
  Provider = MakeUnique<FNorvaneProvider>();
  IModularFeatures::Get().RegisterModularFeature(SourceControlFeature,
                                                 static_cast<ISourceControlProvider*>(Provider.Get()));
  UE_LOG(LogNorvaneModule, Display, TEXT("Norvane registered as a revision control provider."));
}

void FNorvaneIntegrationModule::ShutdownModule() {
  if (!Provider.IsValid()) return;
  Provider->Close();
  IModularFeatures::Get().UnregisterModularFeature(SourceControlFeature,
                                                   static_cast<ISourceControlProvider*>(Provider.Get()));
  Provider.Reset();
}

IMPLEMENT_MODULE(FNorvaneIntegrationModule, NorvaneIntegration)
