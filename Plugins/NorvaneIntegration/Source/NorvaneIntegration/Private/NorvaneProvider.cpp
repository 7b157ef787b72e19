#include "NorvaneProvider.h"

#include <cstdlib>
#include <string>

#include "AssetRegistry/AssetRegistryModule.h"
#include "Editor.h"
#include "FileHelpers.h"
#include "Framework/Application/SlateApplication.h"
#include "HAL/FileManager.h"
#include "HAL/PlatformAtomics.h"
#include "HAL/PlatformTime.h"
#include "Misc/PackageName.h"
#include "Misc/Paths.h"
#include "Misc/ScopeLock.h"
#include "NorvaneLog.h"

namespace {

// The plug-in release sent in the handshake; the build writes the same number into the descriptor.
const TCHAR* const PluginRelease = TEXT(NORVANE_PLUGIN_RELEASE_TEXT);

// A root as the workspace-path rules compare it: "/"-separated, no trailing "/", no long-path prefix.
FString ComparableRoot(FString Root) {
  FPaths::NormalizeDirectoryName(Root);
  FNorvaneProvider::StripLongPathPrefix(Root);
  return Root;
}

// Whether a "/"-separated path has a ".." part. A full name keeps its ".." parts only where they climb
// past the file system's root, which the conversion leaves as they are: such a name starts with the
// workspace folder's text but names no file below it.
bool HasParentPart(const FString& Path) {
  int32 Start = 0;
  for (int32 At = 0; At <= Path.Len(); ++At) {
    if (At < Path.Len() && Path[At] != U'/') continue;
    if (At - Start == 2 && Path[Start] == U'.' && Path[Start + 1] == U'.') return true;
    Start = At + 1;
  }
  return false;
}

// The path of Full below Root, compared as written; empty when Full is not below it.
FString PathBelow(const FString& Root, const FString& Full) {
  if (Root.IsEmpty()) return FString();
  if (!Full.StartsWith(Root, ESearchCase::IgnoreCase)) return FString();
  int32 From = Root.Len();
  if (!Root.EndsWith(TEXT("/")) && Full.Len() > From && Full[From] != U'/') return FString();
  if (From < Full.Len() && Full[From] == U'/') ++From;
  FString Path = Full.RightChop(From);
  if (HasParentPart(Path)) return FString();
  return Path;
}

// A full name with the links of the part that exists resolved; the rest (a file not made yet, or gone)
// follows as written. Empty when not even the file system's root resolves.
FString ResolvedName(const FString& Full) {
  std::string Existing = Full.ToUtf8();
  std::string Rest;
  while (!Existing.empty()) {
    if (char* Real = ::realpath(Existing.c_str(), nullptr)) {
      std::string Out(Real);
      std::free(Real);
      if (Out == "/" && !Rest.empty()) Out.clear();
      return FString::FromUtf8(Out + Rest);
    }
    const std::size_t Slash = Existing.find_last_of('/');
    if (Existing == "/" || Slash == std::string::npos) break;
    Rest = Existing.substr(Slash) + Rest;
    Existing.resize(Slash == 0 ? 1 : Slash);
  }
  return FString();
}

}  // namespace

FNorvaneProvider::FNorvaneProvider() : Name(TEXT("Norvane")) {}

bool FNorvaneProvider::IsSubmittable(const FNorvaneStateFields& F) {
  return (F.State == ENorvaneFileState::CheckedOutByMe && F.bModified) || F.State == ENorvaneFileState::MarkedForAdd ||
         F.State == ENorvaneFileState::MarkedForDelete;
}

FNorvaneProvider::~FNorvaneProvider() {
  Close();
}

// ---- lifecycle ----

void FNorvaneProvider::Init(bool) {
  if (DaemonClient.IsValid()) return;
  auto Client = MakeUnique<FNorvaneDaemonClient>();
  Client->OnEvent.AddRaw(this, &FNorvaneProvider::OnDaemonEvent);
  {
    FScopeLock Lock(&StateCacheLock);
    DaemonClient = std::move(Client);
  }
  bClosing.store(false);
  DaemonClient->Start(FPaths::ConvertRelativePathToFull(FPaths::ProjectDir()), PluginRelease);
  PackageSavedHandle = UPackage::PackageSavedWithContextEvent.AddRaw(this, &FNorvaneProvider::OnPackageSaved);
  if (IAssetRegistry* Registry = IAssetRegistry::Get())
    AssetRenamedHandle = Registry->OnAssetRenamed().AddRaw(this, &FNorvaneProvider::OnAssetRenamed);
}

void FNorvaneProvider::Close() {
  // From here no task starts, runs of `norvane` still waiting never start and running ones are ended.
  bClosing.store(true);
  if (PackageSavedHandle.IsValid()) {
    UPackage::PackageSavedWithContextEvent.Remove(PackageSavedHandle);
    PackageSavedHandle.Reset();
  }
  if (AssetRenamedHandle.IsValid()) {
    if (IAssetRegistry* Registry = IAssetRegistry::Get()) Registry->OnAssetRenamed().Remove(AssetRenamedHandle);
    AssetRenamedHandle.Reset();
  }
  TUniquePtr<FNorvaneDaemonClient> Client;
  {
    // Taken out under the lock: the reader thread's callbacks, which run until the client is gone,
    // find no client from here on.
    FScopeLock Lock(&StateCacheLock);
    Client = std::move(DaemonClient);
  }
  // Stopped first, so that a task waiting to be connected or for an answer gives up; destroyed only
  // once no task can still be using it.
  if (Client.IsValid()) {
    Client->OnEvent.RemoveAll(this);
    Client->Stop();
  }
  WaitForTasks();
  Client.Reset();
  // Renames not yet recorded stay queued: a later Init records them.
  // What finished while closing is not handed to the editor after the provider closed (nor on a later
  // Init's first tick).
  FCompletion Dropped;
  while (CompletionQueue.Dequeue(Dropped)) {}
  FString Level;
  while (LevelsToReload.Dequeue(Level)) {}
  SeenConnections = 0;
  FScopeLock Lock(&StateCacheLock);
  StateCache.Empty();
  KnownFiles.clear();
  InFlightPaths.Empty();
  WantedPaths.Empty();
}

bool FNorvaneProvider::IsAvailable() const {
  return DaemonClient.IsValid() && DaemonClient->GetState() == ENorvaneConnectionState::Connected;
}

TMap<ISourceControlProvider::EStatus, FString> FNorvaneProvider::GetStatus() const {
  TMap<EStatus, FString> Status;
  Status.Add(EStatus::Enabled, IsEnabled() ? TEXT("Yes") : TEXT("No"));
  Status.Add(EStatus::Connected, IsAvailable() ? TEXT("Yes") : TEXT("No"));
  if (DaemonClient.IsValid()) Status.Add(EStatus::Repository, DaemonClient->GetWorkspace());
  return Status;
}

FDelegateHandle FNorvaneProvider::RegisterSourceControlStateChanged_Handle(
    const FSourceControlStateChanged::FDelegate& SourceControlStateChanged) {
  return OnSourceControlStateChanged.Add(SourceControlStateChanged);
}

void FNorvaneProvider::UnregisterSourceControlStateChanged_Handle(FDelegateHandle Handle) {
  if (Handle.IsValid()) OnSourceControlStateChanged.Remove(Handle);
}

// ---- workspace paths ----

FString FNorvaneProvider::Root() const {
  FScopeLock Lock(&StateCacheLock);
  if (!WorkspaceRoot.IsEmpty() || !DaemonClient.IsValid()) return WorkspaceRoot;
  return DaemonClient->GetWorkspace();
}

FString FNorvaneProvider::WorkspacePathOfFull(const FString& Root, const FString& Full) {
  FString Path = PathBelow(Root, Full);
  if (!Path.IsEmpty() || Root.IsEmpty()) return Path;
  // The editor may name the project through a linked folder the service names by its real place, or
  // the other way round: the two names are compared again with their links resolved.
  const FString RealRoot = ResolvedName(Root);
  const FString RealFull = ResolvedName(Full);
  if (RealRoot.IsEmpty() || RealFull.IsEmpty() || (RealRoot.Equals(Root) && RealFull.Equals(Full))) return FString();
  return PathBelow(RealRoot, RealFull);
}

FString FNorvaneProvider::ToWorkspacePath(const FString& Filename) const {
  const FString WorkspaceFolder = Root();
  if (WorkspaceFolder.IsEmpty()) return FString();
  return WorkspacePathOfFull(ComparableRoot(WorkspaceFolder), FPaths::ConvertRelativePathToFull(Filename));
}

FString FNorvaneProvider::ToAbsolutePath(const FString& Path) const {
  const FString WorkspaceFolder = Root();
  return WorkspaceFolder.IsEmpty() ? Path : FPaths::Combine(ComparableRoot(WorkspaceFolder), Path);
}

// ---- the state cache ----

FNorvaneStateRef FNorvaneProvider::FindOrAddState(const FString& Path) {
  FScopeLock Lock(&StateCacheLock);
  if (FNorvaneStateRef* Found = StateCache.Find(Path)) return *Found;
  FNorvaneStateRef Made = MakeShared<FNorvaneState>(ToAbsolutePath(Path));
  StateCache.Add(Path, Made);
  return Made;
}

ECommandResult::Type FNorvaneProvider::GetState(const TArray<FString>& InFiles,
                                                TArray<FSourceControlStateRef>& OutState,
                                                EStateCacheUsage::Type InStateCacheUsage) {
  OutState.Reserve(OutState.Num() + InFiles.Num());
  if (InStateCacheUsage == EStateCacheUsage::ForceUpdate && DaemonClient.IsValid()) {
    RefreshIfStale(5);
    const FDateTime Now = FDateTime::Now();
    TArray<FString> Ask;
    {
      FScopeLock Lock(&StateCacheLock);
      const FString WorkspaceFolder = Root();
      const FString Compared = WorkspaceFolder.IsEmpty() ? FString() : ComparableRoot(WorkspaceFolder);
      FKnownFile Scratch;
      for (const FString& File : InFiles) {
        const FKnownFile* Known = MapFile(File, Compared, Scratch);
        if (Known == nullptr) continue;
        const auto F = Known->State->Fields();
        if (F->State == ENorvaneFileState::Unknown || (Now - F->TimeStamp).GetTicks() > 10000000) Ask.Add(Known->Path);
      }
    }
    QueryStatesAndWait(Ask, 10);
  }

  FScopeLock Lock(&StateCacheLock);
  const FString WorkspaceFolder = Root();
  const FString Compared = WorkspaceFolder.IsEmpty() ? FString() : ComparableRoot(WorkspaceFolder);
  if (Compared.IsEmpty() && !InFiles.IsEmpty()) bAnsweredWithoutWorkspace = true;
  FKnownFile Scratch;
  for (const FString& File : InFiles) {
    FKnownFile* Known = MapFile(File, Compared, Scratch);
    if (Known == nullptr) {
      FNorvaneStateFields Outside;
      Outside.State = ENorvaneFileState::Untracked;
      Outside.Filename = File;
      Outside.TimeStamp = FDateTime::Now();
      OutState.Add(MakeShared<FNorvaneState>(std::move(Outside)));
      continue;
    }
    FNorvaneState& State = *Known->State;
    // The name as this caller spelled it, made absolute.
    if (Known->FilenameChanges != State.GetFilenameChanges()) {
      const FString Full = FPaths::ConvertRelativePathToFull(File);
      if (!State.Fields()->Filename.Equals(Full))
        State.Update([&](FNorvaneStateFields& Next) { Next.Filename = Full; });
      Known->FilenameChanges = State.GetFilenameChanges();
    }
    if (State.GetFileState() != ENorvaneFileState::Unknown) {
      OutState.Add(Known->State.ToSharedRef());
      continue;
    }
    if (!InFlightPaths.Contains(Known->Path)) WantedPaths.Add(Known->Path);
    const auto F = State.Fields();
    if (IFileManager::Get().FileExists(*F->Filename)) {
      OutState.Add(Known->State.ToSharedRef());
    } else {
      FNorvaneStateFields Copy = *F;
      Copy.State = ENorvaneFileState::NotAdded;
      OutState.Add(MakeShared<FNorvaneState>(std::move(Copy)));
    }
  }
  return ECommandResult::Succeeded;
}

FNorvaneProvider::FKnownFile* FNorvaneProvider::MapFile(const FString& File, const FString& ComparedRoot,
                                                        FKnownFile& Scratch) {
  if (const auto Found = KnownFiles.find(File); Found != KnownFiles.end()) return &Found->second;
  const FString Path = WorkspacePathOfFull(ComparedRoot, FPaths::ConvertRelativePathToFull(File));
  if (Path.IsEmpty()) return nullptr;
  FKnownFile Made{Path, FindOrAddState(Path), ~uint32(0)};
  // Only absolute names once the workspace was adopted: a relative name depends on the current
  // folder, and a root still read from the client may change with the next connection.
  if (FPaths::IsRelative(File) || WorkspaceRoot.IsEmpty()) {
    Scratch = std::move(Made);
    return &Scratch;
  }
  return &KnownFiles.insert_or_assign(File, std::move(Made)).first->second;
}

TArray<FSourceControlStateRef> FNorvaneProvider::GetCachedStateByPredicate(
    TFunctionRef<bool(const FSourceControlStateRef&)> Predicate) const {
  TArray<FSourceControlStateRef> Out;
  FScopeLock Lock(&StateCacheLock);
  for (const auto& Entry : StateCache) {
    const FSourceControlStateRef State = Entry.Value;
    if (Predicate(State)) Out.Add(State);
  }
  return Out;
}

void FNorvaneProvider::OnPackageSaved(const FString& Filename, UPackage*, FObjectPostSaveContext Context) {
  if (Context.GetTargetPlatform() != nullptr) return;
  const FString Path = ToWorkspacePath(Filename);
  if (Path.IsEmpty()) return;
  {
    FScopeLock Lock(&StateCacheLock);
    const double Now = FPlatformTime::Seconds();
    FindOrAddState(Path)->Update([&](FNorvaneStateFields& F) {
      F.LocalModifiedAt = Now;
      F.bModified = true;
    });
    // Saved over the redirector a move left here: from now on the file is the user's. A path no asset
    // was renamed away from in this session holds no redirector of this session's renames, so what is
    // saved there is the user's asset even while the cache does not yet know of a move away from it
    // (made earlier, its moved asset's state not yet asked for); a redirector the editor saves right
    // after its rename is still the redirector until the move is known.
    bool bUsersFile = !RenamedAwayPaths.Contains(Path);
    for (const auto& Entry : StateCache) {
      if (bUsersFile) break;
      const auto Moved = Entry.Value->Fields();
      bUsersFile =
          Moved->State == ENorvaneFileState::MovedHere && Moved->MovedFrom.Equals(Path, ESearchCase::IgnoreCase);
    }
    if (bUsersFile) SavedAtOldPaths.Add(Path);
    FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
  }
  RecountLocalChanges();
}

void FNorvaneProvider::MarkLevelChanges() {
  FScopeLock Lock(&StateCacheLock);
  TSet<FString> ChangedKeys;
  for (const auto& Entry : StateCache) {
    if (!IsSubmittable(*Entry.Value->Fields())) continue;
    const FString Key = LevelKeyOf(Entry.Key);
    if (!Key.IsEmpty()) ChangedKeys.Add(Key);
  }
  for (const auto& Entry : StateCache) {
    bool bHas = false;
    if (!ChangedKeys.IsEmpty()) {
      const FString Key = LevelKeyOf(Entry.Key);
      bHas = !Key.IsEmpty() && ChangedKeys.Contains(Key);
    }
    if (Entry.Value->Fields()->bLevelHasChanges != bHas)
      Entry.Value->Update([&](FNorvaneStateFields& F) { F.bLevelHasChanges = bHas; });
  }
}

void FNorvaneProvider::RecountLocalChanges() {
  MarkLevelChanges();
  int32 Count = 0;
  {
    FScopeLock Lock(&StateCacheLock);
    for (const auto& Entry : StateCache)
      if (FNorvaneState::CanCheckIn(*Entry.Value->Fields())) ++Count;
  }
  const int32 Before = FPlatformAtomics::InterlockedExchange(&LocalSubmittableCount, Count);
  if (Before != Count) UE_LOG(LogNorvane, Verbose, TEXT("%d file(s) submittable by our own reckoning"), Count);
}

TOptional<int> FNorvaneProvider::GetNumLocalChanges() const {
  const int32 Service = FPlatformAtomics::AtomicRead(&PendingSubmitCount);
  const int32 Own = FPlatformAtomics::AtomicRead(&LocalSubmittableCount);
  if (Service >= 0) return std::max(Service, Own);
  if (Own > 0) return Own;
  return {};
}

// ---- the tick ----

void FNorvaneProvider::Tick() {
  if (DaemonClient.IsValid()) DaemonClient->SweepTimeouts();

  if (DaemonClient.IsValid()) {
    // A connection after an earlier one: what changed while the service was out of reach (or had
    // restarted) was announced to nobody, so every cached state and the status are asked again.
    const uint64 Connections = DaemonClient->GetConnectionCount();
    if (Connections != SeenConnections) {
      SeenConnections = Connections;
      if (Connections > 1) {
        // Asking every cached path again also takes up what was answered before the workspace was known.
        {
          FScopeLock Lock(&StateCacheLock);
          bAnsweredWithoutWorkspace = false;
        }
        AskAgainForEveryCachedPath();
      } else if (Connections == 1) {
        // Nothing asked before the first connection could be written, and what the editor was answered
        // while no workspace was known is out of date: both are taken up now.
        FScopeLock Lock(&StateCacheLock);
        for (const auto& Entry : StateCache) WantedPaths.Add(Entry.Key);
        if (std::exchange(bAnsweredWithoutWorkspace, false)) FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
      }
    }
    bool bUnknown = false;
    {
      FScopeLock Lock(&StateCacheLock);
      if (WorkspaceRoot.IsEmpty()) {
        WorkspaceRoot = DaemonClient->GetWorkspace();
        bUnknown = true;
        // The editor was told some files lie outside a workspace that was not known yet; now it is, so
        // it asks again (connected or not).
        if (!WorkspaceRoot.IsEmpty() && bAnsweredWithoutWorkspace)
          FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
      }
    }
    if (bUnknown) {
      // While no workspace is known, ask for the status at most once a second, not every frame; the
      // frame that learns the workspace asks at once.
      const double Now = FPlatformTime::Seconds();
      const bool bKnownNow = !Root().IsEmpty();
      if (bKnownNow || LastStatusWhileUnknown < 0 || Now - LastStatusWhileUnknown >= StatusWhileUnknownSeconds) {
        LastStatusWhileUnknown = Now;
        RequestStatus();
      }
    }
  }

  // Without a client nothing could answer: the wanted paths wait, rather than staying in flight for ever.
  TArray<FString> Batch;
  if (DaemonClient.IsValid()) {
    FScopeLock Lock(&StateCacheLock);
    Batch = WantedPaths.Take(StatesBatch);
    for (const FString& Path : Batch) InFlightPaths.Add(Path);
  }
  if (!Batch.IsEmpty()) RequestStates(Batch);

  FlushPendingRenames();

  if (FSlateApplication::IsInitialized() && FSlateApplication::Get().GetActiveModalWindow().IsValid()) return;

  FCompletion Done;
  while (CompletionQueue.Dequeue(Done)) Done.Delegate.ExecuteIfBound(Done.Operation.ToSharedRef(), Done.Result);

  ReloadRevertedLevel();

  if (FPlatformAtomics::InterlockedExchange(&StatesDirty, 0) == 1) {
    RecountLocalChanges();
    OnSourceControlStateChanged.Broadcast();
  }
}

void FNorvaneProvider::QueueCompletion(const FSourceControlOperationRef& Operation,
                                       const FSourceControlOperationComplete& Delegate, ECommandResult::Type Result) {
  CompletionQueue.Enqueue(FCompletion{Operation, Delegate, Result});
}

void FNorvaneProvider::ReloadRevertedLevel() {
  TSet<FString> Reverted;
  FString Path;
  while (LevelsToReload.Dequeue(Path)) Reverted.Add(Path);
  if (Reverted.IsEmpty() || GEditor == nullptr) return;
  UWorld* World = GEditor->GetEditorWorldContext().World();
  if (World == nullptr) return;
  FString MapFile;
  if (!FPackageName::TryConvertLongPackageNameToFilename(World->GetOutermost()->GetName(), MapFile,
                                                         FPackageName::GetMapPackageExtension()))
    return;
  if (!Reverted.Contains(ToWorkspacePath(FPaths::ConvertRelativePathToFull(MapFile)))) return;
  UE_LOG(LogNorvane, Display, TEXT("reloading %s, reverted with its level"), *MapFile);
  FEditorFileUtils::LoadMap(MapFile, false, true);
}
