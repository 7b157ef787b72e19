#include "NorvaneProvider.h"

#include "Widgets/SBoxPanel.h"

#define LOCTEXT_NAMESPACE "Norvane"

FNorvaneProvider::FNorvaneProvider() : Name(TEXT("Norvane")) {}

FNorvaneProvider::~FNorvaneProvider() {
  Close();
}

void FNorvaneProvider::Init(bool) {}

void FNorvaneProvider::Close() {}

FText FNorvaneProvider::GetStatusText() const {
  return LOCTEXT("Norvane_NotStarted", "Norvane is not running.");
}

TMap<ISourceControlProvider::EStatus, FString> FNorvaneProvider::GetStatus() const {
  TMap<EStatus, FString> Status;
  Status.Add(EStatus::Enabled, IsEnabled() ? TEXT("Yes") : TEXT("No"));
  Status.Add(EStatus::Connected, TEXT("No"));
  return Status;
}

ECommandResult::Type FNorvaneProvider::GetState(const TArray<FString>&, TArray<FSourceControlStateRef>&,
                                                EStateCacheUsage::Type) {
  return ECommandResult::Failed;
}

FDelegateHandle FNorvaneProvider::RegisterSourceControlStateChanged_Handle(
    const FSourceControlStateChanged::FDelegate& SourceControlStateChanged) {
  return OnSourceControlStateChanged.Add(SourceControlStateChanged);
}

void FNorvaneProvider::UnregisterSourceControlStateChanged_Handle(FDelegateHandle Handle) {
  if (Handle.IsValid()) OnSourceControlStateChanged.Remove(Handle);
}

ECommandResult::Type FNorvaneProvider::Execute(const FSourceControlOperationRef& InOperation,
                                               FSourceControlChangelistPtr, const TArray<FString>&, EConcurrency::Type,
                                               const FSourceControlOperationComplete& InOperationCompleteDelegate) {
  InOperationCompleteDelegate.ExecuteIfBound(InOperation, ECommandResult::Failed);
  return ECommandResult::Failed;
}

TSharedRef<SWidget> FNorvaneProvider::MakeSettingsWidget() const {
  return SNew(SVerticalBox);
}

#undef LOCTEXT_NAMESPACE
