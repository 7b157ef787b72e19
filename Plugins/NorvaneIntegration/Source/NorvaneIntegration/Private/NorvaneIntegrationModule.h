// The editor module: its entry creates the module object, whose start-up creates the revision-control
// provider and registers it under the modular feature "SourceControl".
#pragma once

#include "CoreMinimal.h"
#include "Modules/ModuleInterface.h"

class FNorvaneProvider;

class FNorvaneIntegrationModule : public IModuleInterface {
 public:
  FNorvaneIntegrationModule();
  ~FNorvaneIntegrationModule() override;

  void StartupModule() override;
  void ShutdownModule() override;
  // The provider cannot be unloaded and reloaded while the editor runs.
  bool SupportsDynamicReloading() override { return false; }

 private:
  TUniquePtr<FNorvaneProvider> Provider;
};
