// The revision-control provider the module registers: its lifecycle, the cache of file states the
// editor asks for many times a frame, the state traffic with the background service and the tick,
// the settings panel, status text and notifications.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "AssetRegistry/AssetData.h"
#include "Containers/Queue.h"
#include "CoreMinimal.h"
#include "HAL/CriticalSection.h"
#include "ISourceControlProvider.h"
#include "NorvaneDaemonClient.h"
#include "NorvaneState.h"
#include "UObject/Package.h"

class FNorvaneProvider;

// One prepared verb run: what Execute gathered for RunVerb.
struct FNorvaneVerbJob {
  FNorvaneProvider* provider = nullptr;  // not owning: the provider waits for its jobs when it closes
  TSharedPtr<ISourceControlOperation, ESPMode::ThreadSafe> operation;
  FSourceControlOperationComplete completeDelegate;
  FString commandLine;          // the arguments after the program's name
  TArray<FString> mappedFiles;  // the editor's files as workspace paths, in its order
  TArray<FString> verbFiles;    // the paths in the verb's list file (grown by levels)
  FName operationName;
  TSet<FString> levelNames;                 // ignoring case
  TArray<FString> movesToPutBack;           // Revert: paths whose cached state is MovedHere
  TArray<FString> redirectorsToAdd;         // CheckIn: redirectors at moved assets' old paths
  TArray<FString> redirectorFilesToDelete;  // Delete: absolute names of redirectors to remove first
  TArray<FString> tempFiles;                // the list and message files of this run, removed after it
};

// One finished run of `norvane`: whether it started, its exit status, its output and, when the output
// is one JSON object, that object.
struct FNorvaneRunOutcome {
  bool bStarted = false;
  int32 ExitCode = 0;
  bool bGotExitCode = false;
  FString Output;
  TSharedPtr<FJsonObject> Answer;
  // A run succeeded when its answer's "ok" is true or, without an answer, when it exited 0.
  bool Succeeded() const;
  // The output without trailing white space, or "no output".
  FString OutputForLog() const;
};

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
  bool IsAvailable() const override;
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
      TFunctionRef<bool(const FSourceControlStateRef&)> Predicate) const override;
  FDelegateHandle RegisterSourceControlStateChanged_Handle(
      const FSourceControlStateChanged::FDelegate& SourceControlStateChanged) override;
  void UnregisterSourceControlStateChanged_Handle(FDelegateHandle Handle) override;
  using ISourceControlProvider::Execute;
  ECommandResult::Type Execute(const FSourceControlOperationRef& InOperation, FSourceControlChangelistPtr InChangelist,
                               const TArray<FString>& InFiles, EConcurrency::Type InConcurrency,
                               const FSourceControlOperationComplete& InOperationCompleteDelegate) override;
  bool CanExecuteOperation(const FSourceControlOperationRef& InOperation) const override;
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
  TOptional<int> GetNumLocalChanges() const override;
  void Tick() override;
  TSharedRef<SWidget> MakeSettingsWidget() const override;

  // ---- the state cache ----

  // The cached state of a workspace path, made when missing (the caller holds StateCacheLock).
  FNorvaneStateRef FindOrAddState(const FString& Path);
  void RecountLocalChanges();
  // The state carries a change a submit would send (checked out and modified, marked for add or delete).
  static bool IsSubmittable(const FNorvaneStateFields& F);
  // Sets each cached state's level mark: some file of its level is submittable.
  void MarkLevelChanges();
  // File name -> workspace path ("/"-separated, no leading "/"), empty outside the workspace or while
  // no workspace is known.
  FString ToWorkspacePath(const FString& Filename) const;
  // Workspace path -> absolute file name (the path itself while no workspace is known).
  FString ToAbsolutePath(const FString& Path) const;

  // ---- the state traffic ----

  void RequestStates(const TArray<FString>& Paths, TFunction<void(bool)> OnDone = nullptr);
  bool QueryStatesAndWait(const TArray<FString>& Paths, double Seconds);
  void RefreshAndWait();
  // Runs RefreshAndWait unless a refresh was asked for within the given seconds.
  void RefreshIfStale(double Seconds);
  void RequestStatus();
  // AskedAfter is the count of verb answers applied when the states were asked for: a path a later
  // verb answer settled keeps that answer's state, which is newer than this reply's.
  bool ApplyStates(const FNorvaneReply& Reply, uint64 AskedAfter = std::numeric_limits<uint64>::max());
  void ApplyStatus(const FNorvaneReply& Reply);
  void OnDaemonEvent(const FString& EventName, const TSharedPtr<FJsonObject>& Event);
  // Puts every cached path back on the wanted list and asks for the status.
  void AskAgainForEveryCachedPath();
  void QueueCompletion(const FSourceControlOperationRef& Operation, const FSourceControlOperationComplete& Delegate,
                       ECommandResult::Type Result);

  // ---- operations and verbs ----

  // Removes a Windows long-path prefix ("\\?\", "//?/", and their UNC forms) in place.
  static void StripLongPathPrefix(FString& Path);
  // A new file name of this kind in the plug-in's private temporary folder; false when the folder
  // cannot be made or is not safe. Every run gets a name of its own.
  static bool TempListFile(const FString& Kind, FString& OutFilename);
  // Writes a list file ("//" + path + line feed per path, UTF-8 without byte-order mark), created
  // exclusively; false when it cannot be written.
  static bool WritePathList(const FString& Kind, const TArray<FString>& Paths, FString& OutFilename);
  // " -p " and the project the service named, quoted; empty while none is named.
  FString ProjectOption() const;
  ECommandResult::Type RunVerb(FNorvaneVerbJob& Job);
  void ApplyVerbResult(const FName& OperationName, const TSharedPtr<FJsonObject>& Answer,
                       const TArray<FString>& MappedFiles);
  // The success notification's text for a verb's answer; unset for an operation without one.
  static TOptional<FText> DescribeSuccess(const FName& OperationName, const TSharedPtr<FJsonObject>& Answer,
                                          int32 FilesGiven, const TSet<FString>& LevelNames);
  static FText DescribeFailure(const FString& Error, int32 Code, const FString& Needs, const FName& OperationName);
  static FString TrimCliHint(const FString& Text, int32 Cut);

  // ---- levels ----

  static FString WithLeadingSlash(const FString& Text);
  static bool LevelKeyOfExternalFile(const FString& Path, FString& OutContentRoot, FString& OutLevelPath);
  // Content root, line feed, level path; empty for a file of no level.
  static FString LevelKeyOf(const FString& Path);
  // Appends the level's map file and its external actors and objects folders.
  static void ExpandLevelFiles(const FString& Key, TArray<FString>& InOut);
  static TArray<FString> AddLevelFiles(const TArray<FString>& Paths, TSet<FString>& OutLevelNames);
  // A level's external folder that also holds the folders of a level below it (Maps/Harbour/Dock
  // beside Maps/Harbour) is replaced by the level's own cached files in it. Caller holds StateCacheLock.
  void KeepLowerLevelsOut(TArray<FString>& VerbFiles) const;
  void SubmitLevel(const TArray<FString>& VerbFiles);
  void ReleaseRestored(const TSharedPtr<FJsonObject>& Answer);

  // ---- moves and redirectors ----

  void OnAssetRenamed(const FAssetData& Asset, const FString& OldObjectPath);
  void FlushPendingRenames();
  void RecordMoves(const TArray<TPair<FString, FString>>& Renames);
  // After a successful revert: removes what reverted moves left at their new paths, where the answer
  // says the file went back.
  void RevertMoves(const TArray<FString>& Paths, const TSharedPtr<FJsonObject>& Answer);
  // The moves a revert's answer data says it undid ("movedBack" pairs): new path -> old path.
  static TMap<FString, FString> MovedBackOf(const TSharedPtr<FJsonObject>& Data);

  // ---- history ----

  bool FetchHistory(const TArray<FString>& Files);

  // ---- background work ----

  // Runs the function on a background worker; Close waits for it. False (and nothing run) once the
  // provider is closing.
  bool StartTask(TUniqueFunction<void()> Work);
  // Set while the provider closes: runs of `norvane` still waiting do not start, running ones end.
  const std::atomic<bool>* CancelFlag() const { return &bClosing; }
  bool IsClosing() const { return bClosing.load(); }

  // ---- settings, status, notifications ----

  enum class ESettingsField : uint8 { Server = 0, User = 1, Project = 2, Workspace = 3 };
  FText GetSettingsField(ESettingsField Field) const;
  // Shows a notification from the game thread; callable from any thread.
  static void ShowToast(const FText& Text, bool bSuccess, float Seconds);

  FNorvaneDaemonClient* GetDaemonClient() const { return DaemonClient.Get(); }
  // Paths of map files reverted with their level; the tick reloads the open one.
  TQueue<FString, EQueueMode::Mpsc> LevelsToReload;

  // How often a status request may go out while no workspace is known yet.
  static constexpr double StatusWhileUnknownSeconds = 1.0;
  // The most paths one states request carries.
  static constexpr int32 StatesBatch = 512;

 private:
  struct FCompletion {
    TSharedPtr<ISourceControlOperation, ESPMode::ThreadSafe> Operation;
    FSourceControlOperationComplete Delegate;
    ECommandResult::Type Result = ECommandResult::Failed;
  };

  TSharedRef<SWidget> MakeSettingsRow(const FText& Label, ESettingsField Field) const;
  void OnPackageSaved(const FString& Filename, UPackage* Package, FObjectPostSaveContext Context);
  void ReloadRevertedLevel();
  FString Root() const;
  // The workspace path of a full file name under a root in the form ComparableRoot gives.
  static FString WorkspacePathOfFull(const FString& Root, const FString& Full);

  // File names exactly as callers spelled them: hashed and compared letter for letter.
  struct FExactHash {
    std::size_t operator()(const FString& Name) const { return std::hash<std::u32string>()(Name.Std()); }
  };
  struct FExactEqual {
    bool operator()(const FString& A, const FString& B) const { return A.Equals(B); }
  };
  // A file name the editor asked about, as it spelled it, and the cache entry it maps to.
  struct FKnownFile {
    FString Path;
    TSharedPtr<FNorvaneState, ESPMode::ThreadSafe> State;
    // The state's count of file-name changes when its name was last this spelling: while it is the
    // same, the name needs no comparing.
    uint32 FilenameChanges = ~uint32(0);
  };
  // The cache entry of a file name: through the names asked about before, else mapped and remembered
  // (or, when it cannot be remembered, put in Scratch). Null for a file outside the workspace (the
  // caller holds StateCacheLock).
  FKnownFile* MapFile(const FString& File, const FString& ComparedRoot, FKnownFile& Scratch);

  // Runs `norvane` with the argument text for this provider (ended when it closes); false when it did
  // not start.
  bool RunCli(const FString& Cli, const FString& Args, int32& OutExitCode, FString& OutStdout,
              bool& bOutGotExitCode) const;
  FNorvaneRunOutcome RunNorvane(const FString& Cli, const FString& Args) const;
  // Runs a "revert --paths-from" without -f over the paths (a release of unchanged check-outs);
  // whether it succeeded, and the trimmed output.
  bool RunRelease(const TArray<FString>& Paths, FString& OutOutput);
  ECommandResult::Type ExecuteConnect(const FSourceControlOperationRef& Operation, EConcurrency::Type Concurrency,
                                      const FSourceControlOperationComplete& Delegate);
  ECommandResult::Type ExecuteUpdateStatus(const FSourceControlOperationRef& Operation, const TArray<FString>& Mapped,
                                           EConcurrency::Type Concurrency,
                                           const FSourceControlOperationComplete& Delegate);
  // The job's side lists (moves to put back, redirectors to add or remove), decided under StateCacheLock.
  void FillSideLists(FNorvaneVerbJob& Job) const;
  void WaitForTasks();

  FName Name;
  TUniquePtr<FNorvaneDaemonClient> DaemonClient;
  TMap<FString, FNorvaneStateRef> StateCache;
  mutable FCriticalSection StateCacheLock;
  // Absolute file names asked about since the workspace was adopted; mapping a name costs far more
  // than looking it up, and the editor asks for the same names every frame. Emptied with the cache.
  std::unordered_map<FString, FKnownFile, FExactHash, FExactEqual> KnownFiles;
  // The paths the tick is to ask about, each once, handed out in the order they were first wanted: one
  // wanted again while it waits keeps its place, and one asked and wanted again goes to the back. Events
  // that want every cached path again, frame after frame, so never keep some paths waiting for ever.
  class FWantedPaths {
   public:
    void Add(const FString& Path) {
      bool bAlreadyIn = false;
      Members.Add(Path, &bAlreadyIn);
      if (!bAlreadyIn) Order.push_back(Path);
    }
    void Empty() {
      Members.Empty();
      Order.clear();
    }
    // The first paths wanted, at most Max, no longer wanted.
    TArray<FString> Take(int32 Max) {
      TArray<FString> Taken;
      while (Taken.Num() < Max && !Order.empty()) {
        Members.Remove(Order.front());
        Taken.Add(std::move(Order.front()));
        Order.pop_front();
      }
      return Taken;
    }

   private:
    TSet<FString> Members;      // ignoring case
    std::deque<FString> Order;  // the members, in the order they were wanted
  };

  TSet<FString> InFlightPaths;
  FWantedPaths WantedPaths;
  uint64 VerbAnswersApplied = 0;  // guarded by StateCacheLock
  FSourceControlStateChanged OnSourceControlStateChanged;
  volatile int32 StatesDirty = 0;
  TQueue<FCompletion, EQueueMode::Mpsc> CompletionQueue;
  FString WorkspaceRoot;  // guarded by StateCacheLock
  FCriticalSection RefreshLock;
  double LastRefreshAttempt = 0;
  double LastCompletedRefreshStart = 0;
  double LastStatusWhileUnknown = -1;  // game thread only
  uint64 SeenConnections = 0;          // the client's connection count the tick last saw; game thread only
  // Set when the editor was answered "not in this workspace" while no workspace was known yet; those
  // answers change once it is. Guarded by StateCacheLock.
  bool bAnsweredWithoutWorkspace = false;
  FDelegateHandle PackageSavedHandle;
  volatile int32 PendingSubmitCount = -1;
  volatile int32 LocalSubmittableCount = 0;
  FDelegateHandle AssetRenamedHandle;
  TArray<TPair<FString, FString>> PendingRenames;  // guarded by RenameLock
  FCriticalSection RenameLock;
  volatile int32 RecordingMoves = 0;
  // Moved assets' old paths the editor saved a package to after the move: the file there is the
  // user's own asset, not only the redirector the move left. Guarded by StateCacheLock.
  TSet<FString> SavedAtOldPaths;
  // Old paths of the renames the editor reported since the provider was made. Guarded by StateCacheLock.
  TSet<FString> RenamedAwayPaths;
  std::atomic<bool> bClosing{false};
  std::mutex TasksMutex;
  std::condition_variable TasksDone;
  int32 RunningTasks = 0;  // guarded by TasksMutex
};
