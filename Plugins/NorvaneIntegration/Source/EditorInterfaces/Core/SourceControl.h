// The editor's module interface, modular features and revision-control interfaces (provider, file
// state, revision, operations with their enums and delegates), as the plug-in implements and calls them.
#pragma once

#include "Core/Core.h"
#include "Core/Platform.h"

// ---- modules and modular features ----

class EDITOR_API IModuleInterface {
 public:
  // Lets whoever holds a module as IModuleInterface* delete it. IMPLEMENT_MODULE makes the object
  // with new and hands it out as that base pointer.
  virtual ~IModuleInterface() = default;
  // The hooks have empty bodies, so a module overrides just the ones it needs.
  virtual void StartupModule() {}
  virtual void PreUnloadCallback() {}
  virtual void PostLoadCallback() {}
  virtual void ShutdownModule() {}
  // The defaults let a module be reloaded and shut down by the editor. A module that cannot bear
  // either must override the matching method to answer false.
  virtual bool SupportsDynamicReloading() { return true; }
  virtual bool SupportsAutomaticShutdown() { return true; }
  virtual bool IsGameModule() const { return false; }
};

// The module's only export: the editor's module manager calls it and owns the module it answers.
#define IMPLEMENT_MODULE(ModuleClass, ModuleName)                                          \
  extern "C" __attribute__((visibility("default"))) IModuleInterface* InitializeModule() { \
    return new ModuleClass();                                                              \
  }

class EDITOR_API IModularFeature {
 public:
  // The registry hands features out as pointers to this base and GetModularFeatureImplementations
  // casts them back with static_cast, so an implementation must really derive from it.
  virtual ~IModularFeature() = default;
};

// The editor's registry of features by name; implementations are kept in the order registered.
class EDITOR_API IModularFeatures {
 public:
  static IModularFeatures& Get();
  // Stores the raw pointer and takes no ownership. The caller must keep the object alive while it
  // is registered and unregister it under the same Type before destroying it.
  void RegisterModularFeature(const FName& Type, IModularFeature* Implementation);
  void UnregisterModularFeature(const FName& Type, IModularFeature* Implementation);
  int32 GetModularFeatureImplementationCount(const FName& Type);
  // Index runs from 0 to the count minus 1, and any other index gives null. Removing an
  // implementation shifts the later ones down, so an index should not be kept across
  // registrations.
  IModularFeature* GetModularFeatureImplementation(const FName& Type, int32 Index);
  bool IsModularFeatureAvailable(const FName& Type) { return GetModularFeatureImplementationCount(Type) > 0; }
  // The cast to T is unchecked: the caller must name the type that implementations of this feature
  // name really have, such as ISourceControlProvider for "SourceControl".
  template <typename T>
  TArray<T*> GetModularFeatureImplementations(const FName& Type) {
    TArray<T*> Out;
    // This loop goes through the two public accessors, which lock for themselves, so no lock is
    // taken here. The results keep the order of registration.
    for (int32 I = 0; I < GetModularFeatureImplementationCount(Type); ++I)
      Out.Add(static_cast<T*>(GetModularFeatureImplementation(Type, I)));
    return Out;
  }

 private:
  // Guards Features. The methods that touch the map take it themselves, while the inline helpers
  // above reach the map through those methods.
  FCriticalSection Lock;
  // A name whose last implementation was unregistered keeps its entry with an empty array. Its
  // count is then 0, the same answer as for a name never seen.
  TMap<FName, TArray<IModularFeature*>> Features;
};

// ---- revision control ----

namespace ECommandResult {
// Compare results with Succeeded instead of testing them as true or false: Failed is 0, but
// Cancelled is 2 and would pass as true.
enum Type { Failed = 0, Succeeded = 1, Cancelled = 2 };
}
namespace EConcurrency {
enum Type { Synchronous, Asynchronous };
}
namespace EStateCacheUsage {
// Use accepts what the provider already holds about a file, while ForceUpdate asks it to find the
// state out anew.
enum Type { Use, ForceUpdate };
}

// The aliases and delegates below name these types before their definitions. SWidget and UPackage
// stay incomplete in this header, so they appear just as pointers or as template arguments, and
// code that needs a package's members goes in a source file.
class ISourceControlOperation;
class ISourceControlState;
class ISourceControlRevision;
class ISourceControlChangelist;
class ISourceControlChangelistState;
class ISourceControlLabel;
class SWidget;
class UPackage;
struct FSlateIcon;

using FSourceControlOperationRef = TSharedRef<ISourceControlOperation, ESPMode::ThreadSafe>;
using FSourceControlStateRef = TSharedRef<ISourceControlState, ESPMode::ThreadSafe>;
using FSourceControlStatePtr = TSharedPtr<ISourceControlState, ESPMode::ThreadSafe>;
using FSourceControlRevisionPtr = TSharedPtr<ISourceControlRevision, ESPMode::ThreadSafe>;
using FSourceControlChangelistRef = TSharedRef<ISourceControlChangelist, ESPMode::ThreadSafe>;
using FSourceControlChangelistPtr = TSharedPtr<ISourceControlChangelist, ESPMode::ThreadSafe>;
using FSourceControlChangelistStateRef = TSharedRef<ISourceControlChangelistState, ESPMode::ThreadSafe>;

// Called with the operation itself, so a handler can read its options or results, and with the
// outcome. It is a single-cast delegate: one handler per call to Execute.
DECLARE_DELEGATE_TwoParams(FSourceControlOperationComplete, const FSourceControlOperationRef&, ECommandResult::Type);
// Carries no arguments, so a listener is not told which files changed and has to ask the provider
// again for the states it shows.
DECLARE_MULTICAST_DELEGATE(FSourceControlStateChanged);
using FSourceControlStateChanged_Delegate = FSourceControlStateChanged::FDelegate;

// TSharedFromThis works only for an object already owned by a shared pointer. Make operations with
// Create, not on the stack or with a bare new.
class EDITOR_API ISourceControlOperation : public TSharedFromThis<ISourceControlOperation, ESPMode::ThreadSafe> {
 public:
  virtual ~ISourceControlOperation() = default;
  // Identifies the kind of operation at run time. Code that holds an FSourceControlOperationRef
  // compares this name before it casts to a class such as FSync.
  virtual FName GetName() const = 0;
  virtual FText GetInProgressString() const { return FText(); }
  // Passes no arguments, so T needs a default constructor. Options are set on the returned
  // reference before it goes to Execute, for example Create<FSync>() and then SetForce(true).
  template <typename T>
  static TSharedRef<T, ESPMode::ThreadSafe> Create() {
    return MakeShared<T, ESPMode::ThreadSafe>();
  }
};

class EDITOR_API FSourceControlOperationBase : public ISourceControlOperation {};

// Writes one operation class. The pasted name NORVANE_OPERATION_BODY_##Class is expanded again
// into that class's extra members, so a new operation needs its own body macro, even an empty one;
// without it the bare name would be left in the class and fail to compile.
#define NORVANE_OPERATION(Class, OpName)                           \
  class EDITOR_API Class : public FSourceControlOperationBase {    \
   public:                                                         \
    FName GetName() const override { return FName(TEXT(OpName)); } \
    NORVANE_OPERATION_BODY_##Class                                 \
  };
#define NORVANE_OPERATION_BODY_FConnect
#define NORVANE_OPERATION_BODY_FCheckOut
#define NORVANE_OPERATION_BODY_FMarkForAdd
#define NORVANE_OPERATION_BODY_FDelete
#define NORVANE_OPERATION_BODY_FRevert
// The body is pasted after the public GetName and ends in a private section, so new public members
// must go above "private:". Both options start false: a plain status update asks for neither the
// history nor the modified state.
#define NORVANE_OPERATION_BODY_FUpdateStatus \
  void SetUpdateHistory(bool bValue) {       \
    bUpdateHistory = bValue;                 \
  }                                          \
  bool ShouldUpdateHistory() const {         \
    return bUpdateHistory;                   \
  }                                          \
  void SetUpdateModifiedState(bool bValue) { \
    bUpdateModifiedState = bValue;           \
  }                                          \
  bool ShouldUpdateModifiedState() const {   \
    return bUpdateModifiedState;             \
  }                                          \
                                             \
 private:                                    \
  bool bUpdateHistory = false;               \
  bool bUpdateModifiedState = false;
// The description is empty until SetDescription is called. GetDescription returns a reference into
// the operation, valid as long as the operation lives.
#define NORVANE_OPERATION_BODY_FCheckIn    \
  void SetDescription(const FText& Text) { \
    Description = Text;                    \
  }                                        \
  const FText& GetDescription() const {    \
    return Description;                    \
  }                                        \
                                           \
 private:                                  \
  FText Description;
// Sync's option: overwrite files that were edited without a check-out.
#define NORVANE_OPERATION_BODY_FSync \
  void SetForce(bool bValue) {       \
    bForce = bValue;                 \
  }                                  \
  bool IsForced() const {            \
    return bForce;                   \
  }                                  \
                                     \
 private:                            \
  bool bForce = false;

// These lines must follow the body macros, which are expanded here. NORVANE_OPERATION(FSync,
// "Sync"), for instance, gives a class FSync whose GetName answers "Sync" and which has SetForce
// and IsForced. The string is what a provider matches on, so changing it changes which operation
// is recognised.
NORVANE_OPERATION(FConnect, "Connect")
NORVANE_OPERATION(FUpdateStatus, "UpdateStatus")
NORVANE_OPERATION(FCheckOut, "CheckOut")
NORVANE_OPERATION(FCheckIn, "CheckIn")
NORVANE_OPERATION(FMarkForAdd, "MarkForAdd")
NORVANE_OPERATION(FDelete, "Delete")
NORVANE_OPERATION(FRevert, "Revert")
NORVANE_OPERATION(FSync, "Sync")

struct FSourceControlInitSettings {};
// Has no members beyond the destructor, so the interface treats a changelist as an opaque handle.
// A provider derives its own class and casts back to it when it gets the handle again.
class ISourceControlChangelist {
 public:
  virtual ~ISourceControlChangelist() = default;
};
class ISourceControlChangelistState {
 public:
  virtual ~ISourceControlChangelistState() = default;
};
// Opaque in the same way as the changelists, but shared with the default pointer mode, as GetLabel
// and GetLabels show.
class ISourceControlLabel {
 public:
  virtual ~ISourceControlLabel() = default;
};

struct FAnnotationLine {
  int32 ChangeNumber = 0;
  FString UserName, Line;
};

class EDITOR_API ISourceControlRevision : public TSharedFromThis<ISourceControlRevision, ESPMode::ThreadSafe> {
 public:
  virtual ~ISourceControlRevision() = default;
  // The file name is a non-const reference, so an implementation can hand a path back through it.
  // Pass a variable whose value may change.
  virtual bool Get(FString& InOutFilename, EConcurrency::Type Concurrency = EConcurrency::Synchronous) const = 0;
  // The argument's type picks the form: an array receives the annotation as separate lines, a
  // string names a file.
  virtual bool GetAnnotated(TArray<FAnnotationLine>& OutLines) const = 0;
  virtual bool GetAnnotated(FString& InOutFilename) const = 0;
  // The string and date getters return references, so an implementation must keep the values as
  // members and not build them in the call. A caller that outlives the revision has to copy them.
  virtual const FString& GetFilename() const = 0;
  virtual int32 GetRevisionNumber() const = 0;
  virtual const FString& GetRevision() const = 0;
  virtual const FString& GetDescription() const = 0;
  virtual const FString& GetUserName() const = 0;
  virtual const FString& GetClientSpec() const = 0;
  virtual const FString& GetAction() const = 0;
  // A pointer and not a reference, because a revision need not come from a branch. Check it before
  // use.
  virtual TSharedPtr<ISourceControlRevision, ESPMode::ThreadSafe> GetBranchSource() const = 0;
  virtual const FDateTime& GetDate() const = 0;
  virtual int32 GetCheckInIdentifier() const = 0;
  virtual int32 GetFileSize() const = 0;
};

struct FSlateIcon {
  FSlateIcon() = default;
  // The parameters hide the members of the same name. In the initialiser list the name outside the
  // brackets is the member and the one inside is the parameter.
  FSlateIcon(const FName& StyleSetName, const FName& StyleName) : StyleSetName(StyleSetName), StyleName(StyleName) {}
  const FName& GetStyleSetName() const { return StyleSetName; }
  const FName& GetStyleName() const { return StyleName; }
  // Looks at StyleName alone. A default-made icon is not set, and neither is one with a style set
  // but an empty style name.
  bool IsSet() const { return !StyleName.IsNone(); }
  FName StyleSetName, StyleName;
};

class EDITOR_API ISourceControlState : public TSharedFromThis<ISourceControlState, ESPMode::ThreadSafe> {
 public:
  // Two pairs of file and revision, for the base and the remote side of a merge. The strings are
  // empty unless the provider fills them.
  struct FResolveInfo {
    FString BaseFile, BaseRevision, RemoteFile, RemoteRevision;
  };
  virtual ~ISourceControlState() = default;
  virtual int32 GetHistorySize() const = 0;
  // Valid indexes run from 0 to GetHistorySize() minus 1. The result can be null, as can those of
  // FindHistoryRevision and GetCurrentRevision, so test it before use.
  virtual FSourceControlRevisionPtr GetHistoryItem(int32 HistoryIndex) const = 0;
  // The overloads differ by argument type: the number matches GetRevisionNumber, the text matches
  // GetRevision. The text form serves systems whose revisions are not plain numbers.
  virtual FSourceControlRevisionPtr FindHistoryRevision(int32 RevisionNumber) const = 0;
  virtual FSourceControlRevisionPtr FindHistoryRevision(const FString& InRevision) const = 0;
  virtual FResolveInfo GetResolveInfo() const = 0;
  virtual FSourceControlRevisionPtr GetCurrentRevision() const = 0;
  virtual FSlateIcon GetIcon() const = 0;
  virtual FText GetDisplayName() const = 0;
  virtual FText GetDisplayTooltip() const = 0;
  virtual const FString& GetFilename() const = 0;
  virtual const FDateTime& GetTimeStamp() const = 0;
  virtual bool CanCheckIn() const = 0;
  virtual bool CanCheckout() const = 0;
  virtual bool IsCheckedOut() const = 0;
  // Who is optional. An implementation must test it for null before writing the other user's name,
  // since the default call passes none.
  virtual bool IsCheckedOutOther(FString* Who = nullptr) const = 0;
  virtual bool IsCheckedOutInOtherBranch(const FString& CurrentBranch = FString()) const = 0;
  virtual bool IsModifiedInOtherBranch(const FString& CurrentBranch = FString()) const = 0;
  // Built on the two virtual questions above, so a provider that answers those gets this one right
  // without an override. The second is asked only if the first is false.
  virtual bool IsCheckedOutOrModifiedInOtherBranch(const FString& CurrentBranch = FString()) const {
    return IsCheckedOutInOtherBranch(CurrentBranch) || IsModifiedInOtherBranch(CurrentBranch);
  }
  virtual TArray<FString> GetCheckedOutBranches() const = 0;
  virtual FString GetOtherUserBranchCheckedOuts() const = 0;
  virtual bool GetOtherBranchHeadModification(FString& HeadBranchOut, FString& ActionOut,
                                              int32& HeadChangeListOut) const = 0;
  virtual bool IsCurrent() const = 0;
  virtual bool IsSourceControlled() const = 0;
  virtual bool IsAdded() const = 0;
  virtual bool IsDeleted() const = 0;
  virtual bool IsIgnored() const = 0;
  virtual bool CanEdit() const = 0;
  virtual bool CanDelete() const = 0;
  virtual bool IsUnknown() const = 0;
  virtual bool IsModified() const = 0;
  virtual bool CanAdd() const = 0;
  virtual bool IsConflicted() const = 0;
  virtual bool CanRevert() const = 0;
};

// The revision-control provider the editor looks up under the feature "SourceControl". Operations
// with a body are the editor's defaults; a provider overrides what it implements.
class EDITOR_API ISourceControlProvider : public IModularFeature {
 public:
  // Keys of the map GetStatus returns. A provider need not fill them all, so look a key up instead
  // of assuming it is there. The values are fixed from 0 to 13; add new ones at the end so that
  // the existing ones keep their numbers.
  enum class EStatus {
    Enabled = 0,
    Connected = 1,
    Port = 2,
    User = 3,
    Client = 4,
    Repository = 5,
    Remote = 6,
    Branch = 7,
    Email = 8,
    ScmVersion = 9,
    PluginVersion = 10,
    Workspace = 11,
    WorkspacePath = 12,
    Changeset = 13
  };

  ~ISourceControlProvider() override = default;
  // Drops the settings and starts the provider with a forced connection. A provider that overrides
  // just one of the Init overloads hides the other when called through its own type, unless it has
  // a using-declaration; calls through ISourceControlProvider see both.
  virtual void Init(const FSourceControlInitSettings& Settings) { Init(true); }
  virtual void Init(bool bForceConnection = true) = 0;
  virtual void Close() = 0;
  virtual const FName& GetName() const = 0;
  virtual FText GetStatusText() const = 0;
  virtual TMap<EStatus, FString> GetStatus() const = 0;
  virtual bool IsEnabled() const = 0;
  virtual bool IsAvailable() const = 0;
  // The default does nothing and does not call the delegate. A provider with a login step
  // overrides it.
  virtual void Login(const FString& InPassword, EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                     const FSourceControlOperationComplete& InOperationCompleteDelegate = {}) {}
  virtual bool QueryStateBranchConfig(const FString& ConfigSrc, const FString& ConfigDest) = 0;
  virtual void RegisterStateBranches(const TArray<FString>& BranchNames, const FString& ContentRoot) = 0;
  virtual int32 GetStateBranchIndex(const FString& BranchName) const = 0;
  // Wraps the changelist in a list of one and goes to the overload below, so a provider implements
  // just the list form.
  virtual ECommandResult::Type GetState(const FSourceControlChangelistRef& InChangelist,
                                        TArray<FSourceControlChangelistStateRef>& OutState,
                                        EStateCacheUsage::Type InStateCacheUsage) {
    return GetState(TArray<FSourceControlChangelistRef>{InChangelist}, OutState, InStateCacheUsage);
  }
  virtual ECommandResult::Type GetState(const TArray<FSourceControlChangelistRef>& InChangelists,
                                        TArray<FSourceControlChangelistStateRef>& OutState,
                                        EStateCacheUsage::Type InStateCacheUsage) = 0;
  virtual ECommandResult::Type GetState(const UPackage* InPackage, TArray<FSourceControlStateRef>& OutState,
                                        EStateCacheUsage::Type InStateCacheUsage);
  // The single-file, package and package-list forms all end in the pure overload that takes a list
  // of file names. Overriding that one is enough to serve them.
  virtual ECommandResult::Type GetState(const FString& InFile, TArray<FSourceControlStateRef>& OutState,
                                        EStateCacheUsage::Type InStateCacheUsage) {
    return GetState(TArray<FString>{InFile}, OutState, InStateCacheUsage);
  }
  virtual ECommandResult::Type GetState(const TArray<UPackage*>& InPackages, TArray<FSourceControlStateRef>& OutState,
                                        EStateCacheUsage::Type InStateCacheUsage);
  virtual ECommandResult::Type GetState(const TArray<FString>& InFiles, TArray<FSourceControlStateRef>& OutState,
                                        EStateCacheUsage::Type InStateCacheUsage) = 0;
  // One file's state; null when none could be made.
  FSourceControlStatePtr GetState(const FString& InFile, EStateCacheUsage::Type InStateCacheUsage) {
    TArray<FSourceControlStateRef> States;
    // Asks for exactly one state. A failed or cancelled query gives null, and so does a successful
    // one that returned no state or several, so callers have a single case to test.
    if (GetState(InFile, States, InStateCacheUsage) == ECommandResult::Succeeded && States.Num() == 1) return States[0];
    return nullptr;
  }
  // TFunctionRef refers to the caller's function without owning it. An implementation may call the
  // predicate during this call but must not store it.
  virtual TArray<FSourceControlStateRef> GetCachedStateByPredicate(
      TFunctionRef<bool(const FSourceControlStateRef&)> Predicate) const = 0;
  // Keep the returned handle: it is the only thing UnregisterSourceControlStateChanged_Handle
  // accepts. An object that listens has to unregister before it is destroyed.
  virtual FDelegateHandle RegisterSourceControlStateChanged_Handle(
      const FSourceControlStateChanged::FDelegate& SourceControlStateChanged) = 0;
  virtual void UnregisterSourceControlStateChanged_Handle(FDelegateHandle Handle) = 0;
  // Runs an operation that needs no files, such as FConnect, by passing a null changelist and an
  // empty list to the full overload.
  virtual ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation,
                                       EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                                       const FSourceControlOperationComplete& InOperationCompleteDelegate = {}) {
    return Execute(InOperation, nullptr, TArray<FString>(), InConcurrency, InOperationCompleteDelegate);
  }
  virtual ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation, const FString& InFile,
                                       EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                                       const FSourceControlOperationComplete& InOperationCompleteDelegate = {}) {
    return Execute(InOperation, nullptr, TArray<FString>{InFile}, InConcurrency, InOperationCompleteDelegate);
  }
  virtual ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation, const TArray<FString>& InFiles,
                                       EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                                       const FSourceControlOperationComplete& InOperationCompleteDelegate = {}) {
    return Execute(InOperation, nullptr, InFiles, InConcurrency, InOperationCompleteDelegate);
  }
  virtual ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation,
                                       FSourceControlChangelistPtr InChangelist,
                                       EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                                       const FSourceControlOperationComplete& InOperationCompleteDelegate = {}) {
    return Execute(InOperation, InChangelist, TArray<FString>(), InConcurrency, InOperationCompleteDelegate);
  }
  virtual ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation, const UPackage* InPackage,
                                       EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                                       const FSourceControlOperationComplete& InOperationCompleteDelegate = {});
  virtual ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation,
                                       const TArray<UPackage*>& InPackages,
                                       EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                                       const FSourceControlOperationComplete& InOperationCompleteDelegate = {});
  // The other Execute overloads lead here, so this is where a provider does the work. It must
  // accept a null changelist and an empty file list, since the short forms pass both. Default
  // arguments follow the static type of the call, so an override should repeat the same ones.
  virtual ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation,
                                       FSourceControlChangelistPtr InChangelist, const TArray<FString>& InFiles,
                                       EConcurrency::Type InConcurrency = EConcurrency::Synchronous,
                                       const FSourceControlOperationComplete& InOperationCompleteDelegate = {}) = 0;
  virtual bool CanExecuteOperation(const FSourceControlOperationRef& InOperation) const = 0;
  virtual bool CanCancelOperation(const FSourceControlOperationRef& InOperation) const = 0;
  virtual void CancelOperation(const FSourceControlOperationRef& InOperation) = 0;
  // Null by default, so a caller must test the result; a provider with labels overrides it.
  virtual TSharedPtr<ISourceControlLabel> GetLabel(const FString& InLabelName) const { return nullptr; }
  virtual TArray<TSharedRef<ISourceControlLabel>> GetLabels(const FString& InMatchingSpec) const = 0;
  virtual TArray<FSourceControlChangelistRef> GetChangelists(EStateCacheUsage::Type InStateCacheUsage) = 0;
  virtual bool TryToDownloadFileFromBackgroundThread(const TSharedRef<ISourceControlOperation>& InOperation,
                                                     const TArray<FString>& InFiles) {
    return false;
  }
  // The default refuses and leaves OutErrorMessage as it was, so a caller should not expect a text
  // with every false. The pointer may be null.
  virtual bool SwitchWorkspace(const FString& InNewWorkspaceName, FText* OutErrorMessage = nullptr) { return false; }
  // These answers tell the editor which ways of working the provider has. They are pure virtual,
  // so a provider has to decide on each and inherits no default.
  virtual bool UsesLocalReadOnlyState() const = 0;
  virtual bool UsesChangelists() const = 0;
  virtual bool UsesUncontrolledChangelists() const = 0;
  virtual bool UsesCheckout() const = 0;
  virtual bool UsesFileRevisions() const = 0;
  virtual bool UsesSnapshots() const = 0;
  virtual bool AllowsDiffAgainstDepot() const = 0;
  // An unset optional means the provider cannot tell. That differs from false here and from 0 in
  // GetNumLocalChanges, so test IsSet before reading the value.
  virtual TOptional<bool> IsAtLatestRevision() const = 0;
  virtual TOptional<int> GetNumLocalChanges() const = 0;
  virtual void Tick() = 0;
  // A shared reference cannot be null, so a provider without settings still has to return a
  // widget.
  virtual TSharedRef<SWidget> MakeSettingsWidget() const = 0;
};
