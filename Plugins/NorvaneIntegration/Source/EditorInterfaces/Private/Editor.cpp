// The editor's registries and hooks: modular features, the log with its categories, packages, the
// asset registry, the editor world, map loads, the UI application, styles and notifications, and the
// host's access to all of them.

#include <cstdio>

#include "Core/SourceControl.h"
#include "HostState.h"

namespace EditorHost::Detail {

FState& State() {
  static FState* S = new FState();  // lives until the process ends: plug-in objects may log at exit
  return *S;
}

}  // namespace EditorHost::Detail

using EditorHost::Detail::State;

namespace {

// Made on first use, so a log category built during static initialisation finds it ready whatever
// the order of the source files. It is never deleted, so categories destroyed at exit can still
// remove themselves.
struct FLogRegistry {
  std::mutex Mutex;
  TArray<FLogCategoryBase*> Categories;
  static FLogRegistry& Get() {
    static FLogRegistry* R = new FLogRegistry();
    return *R;
  }
};

const TCHAR* VerbosityName(ELogVerbosity::Type V) {
  switch (V) {
    case ELogVerbosity::Fatal:
      return TEXT("Fatal");
    case ELogVerbosity::Error:
      return TEXT("Error");
    case ELogVerbosity::Warning:
      return TEXT("Warning");
    case ELogVerbosity::Display:
      return TEXT("Display");
    case ELogVerbosity::Log:
      return TEXT("Log");
    case ELogVerbosity::Verbose:
      return TEXT("Verbose");
    case ELogVerbosity::VeryVerbose:
      return TEXT("VeryVerbose");
    default:
      return TEXT("NoLogging");
  }
}

// Hands out the same editor on each call. SetEditorPresent can therefore take GEditor away and
// bring it back with its context unchanged.
UEditorEngine* MakeEditor() {
  static UEditorEngine Editor;
  return &Editor;
}

// The world holds a raw pointer to its package. Members of a file are destroyed in reverse order,
// so declaring the package first lets it outlive the world at exit.
std::unique_ptr<UPackage> WorldPackage;
std::unique_ptr<UWorld> EditorWorld;

}  // namespace

// ---- modular features ----

IModularFeatures& IModularFeatures::Get() {
  static IModularFeatures* Features = new IModularFeatures();
  return *Features;
}

void IModularFeatures::RegisterModularFeature(const FName& Type, IModularFeature* Implementation) {
  FScopeLock Guard(&Lock);
  // Adds without looking for duplicates: an implementation registered twice is counted and listed
  // twice.
  Features.FindOrAdd(Type).Add(Implementation);
}

void IModularFeatures::UnregisterModularFeature(const FName& Type, IModularFeature* Implementation) {
  FScopeLock Guard(&Lock);
  // An unknown Type is ignored, so unregistering something never registered does no harm.
  if (TArray<IModularFeature*>* List = Features.Find(Type)) List->Remove(Implementation);
}

int32 IModularFeatures::GetModularFeatureImplementationCount(const FName& Type) {
  FScopeLock Guard(&Lock);
  const TArray<IModularFeature*>* List = Features.Find(Type);
  return List ? List->Num() : 0;
}

IModularFeature* IModularFeatures::GetModularFeatureImplementation(const FName& Type, int32 Index) {
  FScopeLock Guard(&Lock);
  const TArray<IModularFeature*>* List = Features.Find(Type);
  return List && List->IsValidIndex(Index) ? (*List)[Index] : nullptr;
}

ECommandResult::Type ISourceControlProvider::GetState(const UPackage* InPackage,
                                                      TArray<FSourceControlStateRef>& OutState,
                                                      EStateCacheUsage::Type InStateCacheUsage) {
  // The cast is needed just because the list type holds non-const packages. FilesOfPackages only
  // reads their names.
  return GetState(TArray<UPackage*>{const_cast<UPackage*>(InPackage)}, OutState, InStateCacheUsage);
}

namespace {
// Turns packages into full file names. Null packages and names that cannot be converted are left
// out, so the result can be shorter than the input and its indexes need not match: of three
// packages with a null in the middle, the third one's file is at index 1.
TArray<FString> FilesOfPackages(const TArray<UPackage*>& Packages) {
  TArray<FString> Files;
  for (UPackage* Package : Packages) {
    FString File, MapFile;
    if (!Package || !FPackageName::TryConvertLongPackageNameToFilename(Package->GetName(), File,
                                                                       FPackageName::GetAssetPackageExtension()))
      continue;
    // A level's package is saved as a map file: the file that holds the package on disk.
    if (!IFileManager::Get().FileExists(*File) &&
        FPackageName::TryConvertLongPackageNameToFilename(Package->GetName(), MapFile,
                                                          FPackageName::GetMapPackageExtension()) &&
        IFileManager::Get().FileExists(*MapFile))
      File = MapFile;
    Files.Add(FPaths::ConvertRelativePathToFull(File));
  }
  return Files;
}
}  // namespace

ECommandResult::Type ISourceControlProvider::GetState(const TArray<UPackage*>& InPackages,
                                                      TArray<FSourceControlStateRef>& OutState,
                                                      EStateCacheUsage::Type InStateCacheUsage) {
  return GetState(FilesOfPackages(InPackages), OutState, InStateCacheUsage);
}

ECommandResult::Type ISourceControlProvider::Execute(const FSourceControlOperationRef& InOperation,
                                                     const UPackage* InPackage, EConcurrency::Type InConcurrency,
                                                     const FSourceControlOperationComplete& Complete) {
  // A package that yields no file still leads to a call, with an empty file list.
  return Execute(InOperation, nullptr, FilesOfPackages(TArray<UPackage*>{const_cast<UPackage*>(InPackage)}),
                 InConcurrency, Complete);
}

ECommandResult::Type ISourceControlProvider::Execute(const FSourceControlOperationRef& InOperation,
                                                     const TArray<UPackage*>& InPackages,
                                                     EConcurrency::Type InConcurrency,
                                                     const FSourceControlOperationComplete& Complete) {
  return Execute(InOperation, nullptr, FilesOfPackages(InPackages), InConcurrency, Complete);
}

// ---- log ----

FLogCategoryBase::FLogCategoryBase(const TCHAR* InName, ELogVerbosity::Type DefaultVerbosity,
                                   ELogVerbosity::Type CompileTimeVerbosity)
    : Name(InName), Verbosity(DefaultVerbosity), CompileTime(CompileTimeVerbosity) {
  auto& R = FLogRegistry::Get();
  std::lock_guard Lock(R.Mutex);
  // Stores the address of the category, so the object must stay where it is until its destructor
  // takes the address out again.
  R.Categories.Add(this);
}

FLogCategoryBase::~FLogCategoryBase() {
  auto& R = FLogRegistry::Get();
  std::lock_guard Lock(R.Mutex);
  R.Categories.Remove(this);
}

void FMsg::Logf(const FLogCategoryBase& Category, ELogVerbosity::Type Verbosity, const FString& Text) {
  // Name, thread and time are gathered before the lock is taken, so threads that log at once wait
  // for each other only while the line is printed and stored.
  EditorHost::FLogLine Line{Category.GetCategoryName().ToString(), Verbosity, Text, EditorHost::CurrentThreadName(),
                            FPlatformTime::Seconds()};
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  // Lower values are more severe: with the limit at Warning, errors and warnings are printed and
  // Display is not. The limit concerns the console alone; the line is stored below in either case.
  if (Verbosity <= S.ConsoleVerbosity)
    std::fprintf(stderr, "%s: %s: %s\n", Line.Category.ToUtf8().c_str(),
                 FString(VerbosityName(Verbosity)).ToUtf8().c_str(), Text.ToUtf8().c_str());
  S.Logs.Add(std::move(Line));
}

// ---- editor ----

UPackage::FOnPackageSavedWithContext UPackage::PackageSavedWithContextEvent;
UEditorEngine* GEditor = MakeEditor();

// Opens nothing: it records the request with the calling thread's name and reports success.
// TakeMapLoads returns the records.
bool FEditorFileUtils::LoadMap(const FString& Filename, bool LoadAsTemplate, bool bShowProgress) {
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  S.MapLoads.Add({Filename, LoadAsTemplate, bShowProgress, EditorHost::CurrentThreadName()});
  return true;
}

IAssetRegistry* IAssetRegistry::Get() {
  static IAssetRegistry* Registry = new IAssetRegistry();
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  // The registry object itself stays, so handlers bound to it are still there when it is made
  // present again.
  return S.bAssetRegistry ? Registry : nullptr;
}

bool FSlateApplication::IsInitialized() {
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  return S.bSlate;
}

// Returns the application whether or not it counts as initialized, so callers ask IsInitialized
// first.
FSlateApplication& FSlateApplication::Get() {
  static FSlateApplication App;
  return App;
}

TSharedPtr<SWindow> FSlateApplication::GetActiveModalWindow() const {
  static TSharedPtr<SWindow> Modal(std::make_shared<SWindow>());
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  return S.bModal ? Modal : nullptr;
}

const FSlateBrush* FAppStyle::GetBrush(const FName& Name) {
  static std::mutex Mutex;
  // The map holds pointers, so a brush keeps its address when the map grows, and it is never
  // freed. Asking twice for a name gives the same brush, made on the first request.
  static TMap<FName, std::unique_ptr<FSlateBrush>>* Brushes = new TMap<FName, std::unique_ptr<FSlateBrush>>();
  std::lock_guard Lock(Mutex);
  std::unique_ptr<FSlateBrush>& Brush = Brushes->FindOrAdd(Name);
  if (!Brush) Brush = std::make_unique<FSlateBrush>(FSlateBrush{Name});
  return Brush.get();
}

const FName& FAppStyle::GetAppStyleSetName() {
  static const FName Name(TEXT("EditorStyle"));
  return Name;
}

const FName& FRevisionControlStyleManager::GetStyleSetName() {
  static const FName Name(TEXT("RevisionControlStyle"));
  return Name;
}

FSlateNotificationManager& FSlateNotificationManager::Get() {
  static FSlateNotificationManager Manager;
  return Manager;
}

void FSlateNotificationManager::QueueNotification(FNotificationInfo* Info) {
  // Takes ownership: Info must come from new and must not be null, and it is deleted when this
  // returns. The caller may not use it afterwards.
  std::unique_ptr<FNotificationInfo> Owned(Info);
  AddNotification(*Owned);
}

TSharedPtr<SNotificationItem> FSlateNotificationManager::AddNotification(const FNotificationInfo& Info) {
  // Copies what was shown before locking, since Text.Get() may run a bound function. A
  // notification without an image is recorded with an empty image name.
  EditorHost::FShownNotification Shown{
      Info.Text.Get().ToString(), Info.Image ? Info.Image->ResourceName.ToString() : FString(),
      Info.ExpireDuration,        Info.bFireAndForget,
      Info.HyperlinkText,         EditorHost::CurrentThreadName()};
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  S.Notifications.Add(std::move(Shown));
  // A new item that has no tie to the stored record: what the caller does with it does not change
  // what TakeNotifications returns.
  return TSharedPtr<SNotificationItem>(std::make_shared<SNotificationItem>());
}

// ---- the host ----

namespace EditorHost {

// Must be called on the thread that is to play the game thread. It sets both the name that log
// lines carry and the stored thread id.
void BecomeGameThread() {
  Detail::SetCurrentThreadName(TEXT("GameThread"));
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  S.GameThread = std::this_thread::get_id();
}

// Runs queued tasks in order until none is left and returns how many ran. Tasks queued meanwhile
// are included: two waiting tasks, one of which queues a third, give 3.
int32 PumpGameThread() {
  int32 Count = 0;
  while (true) {
    TUniqueFunction<void()> Task;
    {
      auto& S = State();
      std::lock_guard Lock(S.Mutex);
      if (S.GameTasks.empty()) return Count;
      Task = std::move(S.GameTasks.front());
      S.GameTasks.pop_front();
    }
    // Runs after the inner block has released the lock, so a task can log, queue more work or
    // change the host's settings.
    Task();
    ++Count;
  }
}

namespace {
// Changes the host's settings under their lock.
template <typename F>
void Change(F&& Edit) {
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  Edit(S);
}
}  // namespace

void SetProjectDir(const FString& Folder) {
  Change([&](Detail::FState& S) { S.ProjectDir = Folder; });
}
void SetUserTempDir(const FString& Folder) {
  Change([&](Detail::FState& S) { S.UserTempDir = Folder; });
}
void SetBaseDir(const FString& Folder) {
  Change([&](Detail::FState& S) { S.BaseDir = Folder; });
}
// Appends to the mounts already there; ClearMountPoints starts afresh.
void AddMountPoint(const FString& RootPath, const FString& ContentFolder) {
  Change([&](Detail::FState& S) { S.Mounts.Add({RootPath, ContentFolder}); });
}
void ClearMountPoints() {
  Change([&](Detail::FState& S) { S.Mounts.Reset(); });
}
void SetClock(TFunction<double()> Clock) {
  Change([&](Detail::FState& S) { S.Clock = std::move(Clock); });
}
void SetSleep(TFunction<void(float)> Sleep) {
  Change([&](Detail::FState& S) { S.Sleep = std::move(Sleep); });
}
void SetAssetRegistryPresent(bool bPresent) {
  Change([&](Detail::FState& S) { S.bAssetRegistry = bPresent; });
}
void SetSlateInitialized(bool bInitialized) {
  Change([&](Detail::FState& S) { S.bSlate = bInitialized; });
}
void SetModalWindowOpen(bool bOpen) {
  Change([&](Detail::FState& S) { S.bModal = bOpen; });
}
// Needs GEditor to be present, as both branches write to its context. An empty name just detaches
// the world; the objects stay alive until the next name replaces them.
void SetEditorWorld(const FString& PackageName) {
  if (PackageName.IsEmpty()) {
    GEditor->Context.CurrentWorld = nullptr;
    return;
  }
  WorldPackage = std::make_unique<UPackage>(PackageName);
  EditorWorld = std::make_unique<UWorld>(WorldPackage.get());
  GEditor->Context.CurrentWorld = EditorWorld.get();
}
void SetEditorPresent(bool bPresent) {
  GEditor = bPresent ? MakeEditor() : nullptr;
}

void FirePackageSaved(const FString& Filename, const FString& PackageName, bool bForCooking) {
  // Its address only marks a cook: the save context gets this target for a cooked save and null
  // for an ordinary one.
  static ITargetPlatform CookTarget;
  // Lives on the stack, so handlers may use the package during the broadcast but must not keep the
  // pointer.
  UPackage Package(PackageName);
  UPackage::PackageSavedWithContextEvent.Broadcast(Filename, &Package,
                                                   FObjectPostSaveContext(bForCooking ? &CookTarget : nullptr));
}

void FireAssetRenamed(const FString& NewPackageName, const FString& AssetName, const FString& OldObjectPath) {
  IAssetRegistry* Registry = IAssetRegistry::Get();
  // Without a registry nobody can be listening, so the rename is dropped. Get has released the
  // host's lock by the time handlers run.
  if (!Registry) return;
  FAssetData Data{FName(NewPackageName), FName(AssetName)};
  Registry->OnAssetRenamed().Broadcast(Data, OldObjectPath);
}

void SetConsoleVerbosity(ELogVerbosity::Type Verbosity) {
  Change([&](Detail::FState& S) { S.ConsoleVerbosity = Verbosity; });
}

TArray<FLogLine> TakeLogLines() {
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  // Swaps in an empty list under the lock, so a line is returned once and none logged meanwhile is
  // lost. TakeNotifications and TakeMapLoads work the same way.
  return std::exchange(S.Logs, {});
}

// Returns the first category registered under the name, or null. The pointer is not owned and is
// good only while that category exists.
FLogCategoryBase* FindLogCategory(const FString& Name) {
  auto& R = FLogRegistry::Get();
  std::lock_guard Lock(R.Mutex);
  for (FLogCategoryBase* C : R.Categories)
    if (C->GetCategoryName().ToString().Equals(Name)) return C;
  return nullptr;
}

// Names come in the order of registration, and a name used by two categories appears twice.
TArray<FString> LogCategoryNames() {
  auto& R = FLogRegistry::Get();
  std::lock_guard Lock(R.Mutex);
  TArray<FString> Names;
  for (FLogCategoryBase* C : R.Categories) Names.Add(C->GetCategoryName().ToString());
  return Names;
}

TArray<FShownNotification> TakeNotifications() {
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  return std::exchange(S.Notifications, {});
}

TArray<FMapLoad> TakeMapLoads() {
  auto& S = State();
  std::lock_guard Lock(S.Mutex);
  return std::exchange(S.MapLoads, {});
}

}  // namespace EditorHost
