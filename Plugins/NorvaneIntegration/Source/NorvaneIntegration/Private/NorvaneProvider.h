// The revision-control provider the module registers. So far it has its name and the editor's fixed
// answers (what it uses, what it supports); it connects to nothing, holds no states and runs no
// operation yet.
#pragma once

#include "CoreMinimal.h"
#include "ISourceControlProvider.h"

class FNorvaneProvider : public ISourceControlProvider {
 public:
  FNorvaneProvider();
  ~FNorvaneProvider() override;

  void Init(bool bForceConnection = true) override;
  void Close() override;
  const FName& GetName() const override { return Name; }
  FText GetStatusText() const override;
  TMap<EStatus, FString> GetStatus() const override;
  bool IsEnabled() const override { return true; }
  bool IsAvailable() const override { return false; }
  bool QueryStateBranchConfig(const FString& ConfigSrc, const FString& ConfigDest) override { return false; }
  void RegisterStateBranches(const TArray<FString>& BranchNames, const FString& ContentRoot) override {}
  int32 GetStateBranchIndex(const FString& BranchName) const override { return -1; }
  using ISourceControlProvider::GetState;
  ECommandResult::Type GetState(const TArray<FSourceControlChangelistRef>& InChangelists,
                                TArray<FSourceControlChangelistStateRef>& OutState,
                                EStateCacheUsage::Type InStateCacheUsage) override {
    return ECommandResult::Failed;
  }
  ECommandResult::Type GetState(const TArray<FString>& InFiles, TArray<FSourceControlStateRef>& OutState,
                                EStateCacheUsage::Type InStateCacheUsage) override;
  TArray<FSourceControlStateRef> GetCachedStateByPredicate(
      TFunctionRef<bool(const FSourceControlStateRef&)> Predicate) const override {
    return {};
  }
  FDelegateHandle RegisterSourceControlStateChanged_Handle(
      const FSourceControlStateChanged::FDelegate& SourceControlStateChanged) override;
  void UnregisterSourceControlStateChanged_Handle(FDelegateHandle Handle) override;
  using ISourceControlProvider::Execute;
  ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation, FSourceControlChangelistPtr InChangelist,
                               const TArray<FString>& InFiles, EConcurrency::Type InConcurrency,
                               const FSourceControlOperationComplete& InOperationCompleteDelegate) override;
  bool CanExecuteOperation(const FSourceControlOperationRef& InOperation) const override { return false; }
  bool CanCancelOperation(const FSourceControlOperationRef& InOperation) const override { return false; }
  void CancelOperation(const FSourceControlOperationRef& InOperation) override {}
  TArray<TSharedRef<ISourceControlLabel>> GetLabels(const FString& InMatchingSpec) const override { return {}; }
  TArray<FSourceControlChangelistRef> GetChangelists(EStateCacheUsage::Type InStateCacheUsage) override { return {}; }
  bool UsesLocalReadOnlyState() const override { return true; }
  bool UsesChangelists() const override { return false; }
  bool UsesUncontrolledChangelists() const override { return false; }
  bool UsesCheckout() const override { return true; }
  bool UsesFileRevisions() const override { return true; }
  bool UsesSnapshots() const override { return false; }
  bool AllowsDiffAgainstDepot() const override { return true; }
  TOptional<bool> IsAtLatestRevision() const override { return {}; }
  TOptional<int> GetNumLocalChanges() const override { return {}; }
  void Tick() override {}
  TSharedRef<SWidget> MakeSettingsWidget() const override;

 private:
  FName Name;
  FSourceControlStateChanged OnSourceControlStateChanged;
};
