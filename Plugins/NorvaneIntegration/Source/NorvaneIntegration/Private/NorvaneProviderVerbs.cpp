// The editor's operations: which ones the provider carries out, Connect and UpdateStatus through the
// service, and the six verb operations built into one `norvane` command line over a list file; the
// temporary files, the project option and the provider's background tasks.
#include "Async/Async.h"
#include "HAL/PlatformTime.h"
#include "Misc/Paths.h"
#include "Misc/ScopeLock.h"
#include "NorvaneBootstrap.h"
#include "NorvaneLog.h"
#include "NorvaneProvider.h"
#include "NorvaneQuote.h"
#include "NorvaneTempFiles.h"
#include "SourceControlOperations.h"

// Carries an editor operation from its name and file list to a reported result. Execute sends
// Connect and UpdateStatus to their own functions; for a verb it maps the files to workspace
// paths, chooses the final list under StateCacheLock, writes it to a temporary file and passes an
// FNorvaneVerbJob to RunVerb. Asynchronous work goes through StartTask, which counts running tasks
// and refuses new ones once bClosing is set, so that WaitForTasks can wait for the count to reach
// zero. Results known on the calling thread go through Finish, while the Connect and UpdateStatus
// tasks use QueueCompletion.
#define LOCTEXT_NAMESPACE "Norvane"

namespace {

// The operations the provider carries out, built once.
const TSet<FName>& SupportedOperations() {
  // The set is never deleted, so the returned reference stays valid even while other static
  // objects are destroyed at exit.
  static const TSet<FName>* Names = new TSet<FName>{
      FName(TEXT("Connect")),    FName(TEXT("UpdateStatus")), FName(TEXT("CheckOut")), FName(TEXT("CheckIn")),
      FName(TEXT("MarkForAdd")), FName(TEXT("Delete")),       FName(TEXT("Revert")),   FName(TEXT("Sync"))};
  return *Names;
}

// The verb of each verb operation; empty for any other name.
FString VerbOf(const FName& Operation) {
  // Two editor names differ from their verbs: CheckIn becomes submit and Sync becomes pull.
  // Connect and UpdateStatus are left out because Execute returns for them before it looks up a
  // verb.
  static const TPair<const TCHAR*, const TCHAR*> Verbs[] = {
      {TEXT("CheckOut"), TEXT("checkout")}, {TEXT("CheckIn"), TEXT("submit")}, {TEXT("MarkForAdd"), TEXT("add")},
      {TEXT("Delete"), TEXT("delete")},     {TEXT("Revert"), TEXT("revert")},  {TEXT("Sync"), TEXT("pull")}};
  for (const auto& Entry : Verbs)
    if (Operation == FName(Entry.Key)) return Entry.Value;
  return FString();
}

// Calls the delegate on the current thread and returns the same result, so the caller of Execute
// and the delegate can't be told different things.
ECommandResult::Type Finish(const FSourceControlOperationRef& Operation,
                            const FSourceControlOperationComplete& Delegate, ECommandResult::Type Result) {
  Delegate.ExecuteIfBound(Operation, Result);
  return Result;
}

bool EndsWithMap(const FString& Path) {
  return Path.EndsWith(TEXT(".umap"), ESearchCase::IgnoreCase);
}

// The white space (Unicode's White_Space characters) that the list's reader trims from both ends of a
// line.
bool IsTrimmedByListReader(TCHAR C) {
  return (C >= 0x09 && C <= 0x0D) || C == 0x20 || C == 0x85 || C == 0xA0 || C == 0x1680 ||
         (C >= 0x2000 && C <= 0x200A) || C == 0x2028 || C == 0x2029 || C == 0x202F || C == 0x205F || C == 0x3000;
}

}  // namespace

bool FNorvaneProvider::CanExecuteOperation(const FSourceControlOperationRef& InOperation) const {
  return SupportedOperations().Contains(InOperation->GetName());
}

// For an asynchronous call, Succeeded means only that the task was started; the outcome of the
// work comes later through the delegate. A synchronous call blocks until the work is done and
// returns its result.
ECommandResult::Type FNorvaneProvider::Execute(const FSourceControlOperationRef& InOperation,
                                               FSourceControlChangelistPtr, const TArray<FString>& InFiles,
                                               EConcurrency::Type InConcurrency,
                                               const FSourceControlOperationComplete& InOperationCompleteDelegate) {
  const FName OperationName = InOperation->GetName();
  if (OperationName == FName(TEXT("Connect")))
    return ExecuteConnect(InOperation, InConcurrency, InOperationCompleteDelegate);

  // Files that have no workspace path are dropped without failing the operation: with three files
  // of which one is outside, the verb runs on the other two.
  TArray<FString> Mapped;
  for (const FString& File : InFiles) {
    FString Path = ToWorkspacePath(File);
    if (!Path.IsEmpty()) Mapped.Add(std::move(Path));
  }
  if (OperationName == FName(TEXT("UpdateStatus")))
    return ExecuteUpdateStatus(InOperation, Mapped, InConcurrency, InOperationCompleteDelegate);

  const FString Verb = VerbOf(OperationName);
  if (Verb.IsEmpty()) return Finish(InOperation, InOperationCompleteDelegate, ECommandResult::Failed);
  // An empty request has nothing to do and succeeds. A request that named files but lost them all
  // in the mapping fails, since success would tell the user that something was done.
  if (Mapped.IsEmpty()) {
    if (InFiles.IsEmpty()) return Finish(InOperation, InOperationCompleteDelegate, ECommandResult::Succeeded);
    const FString RootText = Root();
    UE_LOG(LogNorvane, Error,
           TEXT("%s: none of the %d files given are inside the Norvane workspace (%s). First was '%s'."),
           *OperationName.ToString(), InFiles.Num(),
           RootText.IsEmpty() ? TEXT("workspace not resolved yet") : *RootText, *InFiles[0]);
    ShowToast(LOCTEXT("Norvane_NoneInWorkspace",
                      "Norvane did not recognise any of those files as part of this workspace. See the Output Log."),
              false, 8.0f);
    return Finish(InOperation, InOperationCompleteDelegate, ECommandResult::Failed);
  }

  // The job keeps two lists: mappedFiles is what the editor asked for, verbFiles is what the
  // command line will act on. They can differ once level files are involved.
  FNorvaneVerbJob Job;
  Job.provider = this;
  Job.operation = InOperation;
  Job.completeDelegate = InOperationCompleteDelegate;
  Job.mappedFiles = Mapped;
  Job.operationName = OperationName;
  const bool bRevert = OperationName == FName(TEXT("Revert"));
  bool bForceRevert = false;
  {
    // One lock covers the whole choice, so every file is judged against the same state of the
    // cache. It is released before any file is written.
    FScopeLock Lock(&StateCacheLock);
    // Gives null for a path that is not cached, so each caller must test the result before reading
    // it.
    const auto CachedFields = [this](const FString& Path) -> std::shared_ptr<const FNorvaneStateFields> {
      const FNorvaneStateRef* Found = StateCache.Find(Path);
      return Found ? (*Found)->Fields() : nullptr;
    };
    if (OperationName == FName(TEXT("CheckOut"))) {
      Job.verbFiles = AddLevelFiles(Mapped, Job.levelNames);
    } else if (OperationName == FName(TEXT("CheckIn"))) {
      // If even one given file is cached as submittable, the list is sent exactly as given.
      // AddLevelFiles is consulted only when none is, and a path missing from the cache counts as
      // not submittable.
      const bool bAnyChange = Mapped.ContainsByPredicate([&](const FString& Path) {
        const auto F = CachedFields(Path);
        return F && IsSubmittable(*F);
      });
      Job.verbFiles = bAnyChange ? Mapped : AddLevelFiles(Mapped, Job.levelNames);
    } else if (bRevert) {
      Job.verbFiles = Mapped;
      // Only maps with a level key are looked up, and their results are added to the full list
      // instead of replacing it, so other files in the request stay. AddUnique keeps a path that
      // is already listed from appearing twice.
      const TArray<FString> Maps = Mapped.FilterByPredicate(
          [](const FString& Path) { return EndsWithMap(Path) && !LevelKeyOf(Path).IsEmpty(); });
      if (!Maps.IsEmpty()) {
        for (const FString& Path : AddLevelFiles(Maps, Job.levelNames)) Job.verbFiles.AddUnique(Path);
      }
      // Force needs every requested file to be cached and either modified or deleted. With two
      // modified files and a third that is not cached, the predicate matches the third and the
      // revert goes without -f.
      bForceRevert = !Mapped.ContainsByPredicate([&](const FString& Path) {
        const FNorvaneStateRef* Found = StateCache.Find(Path);
        return !Found || !((*Found)->IsModified() || (*Found)->IsDeleted());
      });
    } else {
      Job.verbFiles = Mapped;
    }
    if (!Job.levelNames.IsEmpty()) KeepLowerLevelsOut(Job.verbFiles);
  }

  // An empty option means there is no client or no project name yet. Testing this before the first
  // temporary file is written leaves nothing to remove on this return.
  if (ProjectOption().IsEmpty()) {
    UE_LOG(LogNorvane, Error,
           TEXT("%s: refusing to run before the daemon has named the project -- a CLI call without -p resolves against "
                "whichever project is globally selected, which is not necessarily the one open here."),
           *OperationName.ToString());
    ShowToast(LOCTEXT("Norvane_NoProjectYet", "Norvane is still connecting. Try that again in a moment."), false, 8.0f);
    return Finish(InOperation, InOperationCompleteDelegate, ECommandResult::Failed);
  }

  FString ListFile;
  if (!WritePathList(TEXT("paths"), Job.verbFiles, ListFile)) {
    UE_LOG(LogNorvane, Error, TEXT("could not write the path list for `norvane %s`"), *Verb);
    return Finish(InOperation, InOperationCompleteDelegate, ECommandResult::Failed);
  }
  Job.tempFiles.Add(ListFile);
  FString Command = Verb + TEXT(" --paths-from ") + NorvaneQuoteArgument(ListFile);
  if (OperationName == FName(TEXT("CheckIn"))) {
    // The cast is not checked at run time; the operation name tested just above is what makes it
    // valid. The same holds for the Sync cast below.
    FString Description = StaticCastSharedRef<FCheckIn>(InOperation)->GetDescription().ToString();
    // A description of only spaces or line breaks gets the default text. Any other description is
    // passed on untrimmed.
    if (Description.TrimStartAndEnd().IsEmpty()) Description = TEXT("Submitted from Unreal");
    FString MessageFile;
    if (!FNorvaneTempFiles::Write(TEXT("message"), Description, MessageFile)) {
      // The job never reaches RunVerb on this path, so the list file written earlier has to be
      // removed here.
      FNorvaneTempFiles::Remove(ListFile);
      UE_LOG(LogNorvane, Error, TEXT("could not write the submit message file"));
      return Finish(InOperation, InOperationCompleteDelegate, ECommandResult::Failed);
    }
    Job.tempFiles.Add(MessageFile);
    Command += TEXT(" --message-from ") + NorvaneQuoteArgument(MessageFile);
  }
  if (OperationName == FName(TEXT("Sync")) && StaticCastSharedRef<FSync>(InOperation)->IsForced())
    Command += TEXT(" -f");
  if (bRevert) {
    if (bForceRevert)
      Command += TEXT(" -f");
    else
      UE_LOG(LogNorvane, Verbose,
             TEXT("revert without -f: not every file is known to be modified, so Norvane's own guard stays in place"));
  }
  // ProjectOption brings its own leading space. A submit ends up as: submit --paths-from LIST
  // --message-from MESSAGE --json -p PROJECT, with each value quoted.
  Command += TEXT(" --json") + ProjectOption();
  Job.commandLine = Command;
  FillSideLists(Job);

  if (InConcurrency == EConcurrency::Asynchronous) {
    // Job is moved from here on, so only Shared may be used. Both this function and the task hold
    // it, which lets a refused start still find the temporary files to remove.
    auto Shared = std::make_shared<FNorvaneVerbJob>(std::move(Job));
    if (!StartTask([this, Shared] { RunVerb(*Shared); })) {
      for (const FString& File : Shared->tempFiles) FNorvaneTempFiles::Remove(File);
      return Finish(InOperation, InOperationCompleteDelegate, ECommandResult::Failed);
    }
    return ECommandResult::Succeeded;
  }
  return RunVerb(Job);
}

ECommandResult::Type FNorvaneProvider::ExecuteConnect(const FSourceControlOperationRef& Operation,
                                                      EConcurrency::Type Concurrency,
                                                      const FSourceControlOperationComplete& Delegate) {
  FNorvaneDaemonClient* Client = GetDaemonClient();
  if (Client == nullptr) return Finish(Operation, Delegate, ECommandResult::Failed);
  if (Concurrency == EConcurrency::Asynchronous) {
    // The client lives until every task has ended (Close stops it first, which ends the wait).
    const bool bStarted = StartTask([this, Client, Operation, Delegate] {
      const bool bConnected = Client->WaitForConnected(30);
      if (!bConnected) {
        UE_LOG(LogNorvane, Error, TEXT("Norvane could not connect: %s"), *Client->GetStatusText());
        UE_LOG(LogNorvane, Error,
               TEXT("  if this says 'not signed in' but you ARE signed in, check that the state directory logged above "
                    "is the one you signed in to -- NORVANE_CONFIG_DIR set in a terminal does not reach an editor "
                    "launched from Finder."));
      }
      // This runs on a background thread, so the result is handed to QueueCompletion instead of
      // calling the delegate directly.
      QueueCompletion(Operation, Delegate, bConnected ? ECommandResult::Succeeded : ECommandResult::Failed);
    });
    return bStarted ? ECommandResult::Succeeded : Finish(Operation, Delegate, ECommandResult::Failed);
  }
  const bool bConnected = Client->WaitForConnected(30);
  if (!bConnected) UE_LOG(LogNorvane, Error, TEXT("Norvane could not connect: %s"), *Client->GetStatusText());
  return Finish(Operation, Delegate, bConnected ? ECommandResult::Succeeded : ECommandResult::Failed);
}

// The operation reports success once the update has run, even if the service did not answer;
// QueryStatesAndWait logs a timeout and its result is not used here.
ECommandResult::Type FNorvaneProvider::ExecuteUpdateStatus(const FSourceControlOperationRef& Operation,
                                                           const TArray<FString>& Mapped,
                                                           EConcurrency::Type Concurrency,
                                                           const FSourceControlOperationComplete& Delegate) {
  if (Mapped.IsEmpty()) return Finish(Operation, Delegate, ECommandResult::Succeeded);
  const bool bHistory = StaticCastSharedRef<FUpdateStatus>(Operation)->ShouldUpdateHistory();
  // The rescan comes first so that the query can be answered from it, and it is skipped if one was
  // attempted within the last 5 seconds. The 10 seconds apply to each batch of paths, so three
  // unanswered batches take 30. Mapped is copied because the task may outlive the caller's array.
  const auto Update = [this, Mapped, bHistory] {
    RefreshIfStale(5);
    QueryStatesAndWait(Mapped, 10);
    if (bHistory) FetchHistory(Mapped);
  };
  if (Concurrency == EConcurrency::Asynchronous) {
    const bool bStarted = StartTask([this, Update, Operation, Delegate] {
      Update();
      QueueCompletion(Operation, Delegate, ECommandResult::Succeeded);
    });
    return bStarted ? ECommandResult::Succeeded : Finish(Operation, Delegate, ECommandResult::Failed);
  }
  Update();
  return Finish(Operation, Delegate, ECommandResult::Succeeded);
}

// ---- shared services of the verbs ----

void FNorvaneProvider::StripLongPathPrefix(FString& Path) {
  if (Path.StartsWith(TEXT("//?/UNC/")) || Path.StartsWith(TEXT("\\\\?\\UNC\\")))
    Path.RightChopInline(7);
  else if (Path.StartsWith(TEXT("//?/")) || Path.StartsWith(TEXT("\\\\?\\")))
    Path.RightChopInline(4);
}

bool FNorvaneProvider::TempListFile(const FString& Kind, FString& OutFilename) {
  return FNorvaneTempFiles::NewName(Kind, TEXT(".txt"), OutFilename);
}

// Writes all the paths or nothing: each one is checked before the file is created, so a refused
// path leaves no partial list behind.
bool FNorvaneProvider::WritePathList(const FString& Kind, const TArray<FString>& Paths, FString& OutFilename) {
  FString Text;
  for (const FString& Path : Paths) {
    // The list holds one path per line and drops a carriage return before the line feed: a name holding
    // either would be read as another path (or a shorter one), so such a list is not written at all.
    if (Path.Contains(TEXT("\n")) || Path.Contains(TEXT("\r"))) {
      UE_LOG(LogNorvane, Error, TEXT("'%s' holds a line break, which a path list can't carry"), *Path);
      return false;
    }
    // The reader trims white space at a line's end, so "A.uasset " would be read as "A.uasset".
    if (!Path.IsEmpty() && IsTrimmedByListReader(Path[Path.Len() - 1])) {
      UE_LOG(LogNorvane, Error, TEXT("'%s' ends with white space, which a path list can't carry"), *Path);
      return false;
    }
    // The leading slashes also shield white space at the start of a name from the reader's
    // trimming, which is why only the last character is checked above.
    Text += FString::Printf(TEXT("//%s\n"), *Path);
  }
  return FNorvaneTempFiles::Write(Kind, Text, OutFilename);
}

// Returns the option with a leading space, ready to append, or an empty string, which Execute
// takes as a reason to refuse the verb.
FString FNorvaneProvider::ProjectOption() const {
  FNorvaneDaemonClient* Client = GetDaemonClient();
  if (Client == nullptr) return FString();
  FString Project, Host, User;
  Client->GetWelcomeInfo(Project, Host, User);
  return Project.IsEmpty() ? FString() : TEXT(" -p ") + NorvaneQuoteArgument(Project);
}

bool FNorvaneProvider::RunCli(const FString& Cli, const FString& Args, int32& OutExitCode, FString& OutStdout,
                              bool& bOutGotExitCode) const {
  return FNorvaneBootstrap::RunCli(Cli, Args, OutExitCode, OutStdout, bOutGotExitCode, CancelFlag());
}

// ---- background tasks ----

bool FNorvaneProvider::StartTask(TUniqueFunction<void()> Work) {
  {
    // The flag is tested and the count raised under one lock. A closing thread that sets bClosing
    // and then calls WaitForTasks therefore either sees this task in the count or has it refused.
    std::lock_guard Lock(TasksMutex);
    if (bClosing.load()) return false;
    ++RunningTasks;
  }
  auto Shared = std::make_shared<TUniqueFunction<void()>>(std::move(Work));
  AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask, [this, Shared] {
    (*Shared)();
    // Last: once the count reaches zero the provider may be gone.
    std::lock_guard Lock(TasksMutex);
    // Notifying with the lock still held keeps WaitForTasks from returning, and the provider from
    // being destroyed, before notify_all has finished.
    if (--RunningTasks == 0) TasksDone.notify_all();
  });
  return true;
}

// Returns at once when nothing is running. It must not be called from inside a task, whose own
// count would never drop, and bClosing must be set first or new tasks could still start after it
// returns.
void FNorvaneProvider::WaitForTasks() {
  std::unique_lock Lock(TasksMutex);
  TasksDone.wait(Lock, [this] { return RunningTasks == 0; });
}

#undef LOCTEXT_NAMESPACE
