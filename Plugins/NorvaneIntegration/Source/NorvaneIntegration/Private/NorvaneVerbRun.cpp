// One verb run: the redirector chores before it, the run of `norvane`, the notification, the answer
// brought into the state cache, the refresh, the follow-ups of check-ins and reverts, and the completion.
#include "HAL/FileManager.h"
#include "HAL/PlatformAtomics.h"
#include "HAL/PlatformTime.h"
#include "Misc/ScopeLock.h"
#include "NorvaneBootstrap.h"
#include "NorvaneLog.h"
#include "NorvaneProvider.h"
#include "NorvaneQuote.h"
#include "NorvaneTempFiles.h"
#include "Serialization/JsonReader.h"
#include "Serialization/JsonSerializer.h"

#define LOCTEXT_NAMESPACE "Norvane"

namespace {

// The state a successful verb gives its files.
TOptional<ENorvaneFileState> StateAfter(const FName& Operation) {
  if (Operation == FName(TEXT("CheckOut"))) return ENorvaneFileState::CheckedOutByMe;
  if (Operation == FName(TEXT("MarkForAdd"))) return ENorvaneFileState::MarkedForAdd;
  if (Operation == FName(TEXT("Delete"))) return ENorvaneFileState::MarkedForDelete;
  if (Operation == FName(TEXT("CheckIn")) || Operation == FName(TEXT("Revert")) || Operation == FName(TEXT("Sync")))
    return ENorvaneFileState::UpToDate;
  return {};
}

bool AnswerOk(const TSharedPtr<FJsonObject>& Answer) {
  bool bOk = false;
  return Answer.IsValid() && Answer->TryGetBoolField(TEXT("ok"), bOk) && bOk;
}

// A command that found nothing to act on answers `[]` in place of its record: no file took the verb's
// state.
bool ActedOnNothing(const TSharedPtr<FJsonObject>& Answer) {
  const TArray<TSharedPtr<FJsonValue>>* Data = nullptr;
  return Answer.IsValid() && Answer->TryGetArrayField(TEXT("data"), Data);
}

TSharedPtr<FJsonObject> DataOf(const TSharedPtr<FJsonObject>& Answer) {
  const TSharedPtr<FJsonObject>* Data = nullptr;
  if (!Answer.IsValid() || !Answer->TryGetObjectField(TEXT("data"), Data) || !Data->IsValid()) return nullptr;
  return *Data;
}

// The text elements of an array field; unset when the field is no array.
TOptional<TArray<FString>> Texts(const TSharedPtr<FJsonObject>& Data, const TCHAR* Key) {
  const TArray<TSharedPtr<FJsonValue>>* Values = nullptr;
  if (!Data.IsValid() || !Data->TryGetArrayField(Key, Values)) return {};
  TArray<FString> Out;
  for (const TSharedPtr<FJsonValue>& Value : *Values) {
    FString Text;
    if (Value.IsValid() && Value->TryGetString(Text)) Out.Add(Text);
  }
  return Out;
}

// The paths of "conflicts" entries that name no holder: refused, not known to be anyone's.
TArray<FString> RefusedPaths(const TSharedPtr<FJsonObject>& Data) {
  TArray<FString> Out;
  const TArray<TSharedPtr<FJsonValue>>* Conflicts = nullptr;
  if (!Data.IsValid() || !Data->TryGetArrayField(TEXT("conflicts"), Conflicts)) return Out;
  for (const TSharedPtr<FJsonValue>& Value : *Conflicts) {
    const TSharedPtr<FJsonObject>* Conflict = nullptr;
    FString Path, Holder;
    if (Value.IsValid() && Value->TryGetObject(Conflict) && Conflict->IsValid() &&
        (*Conflict)->TryGetStringField(TEXT("path"), Path) && !Path.IsEmpty() &&
        !((*Conflict)->TryGetStringField(TEXT("username"), Holder) && !Holder.IsEmpty()))
      Out.Add(Path);
  }
  return Out;
}

// What the command line names as kept as it was: edits a revert would not throw away, checked-out
// files a pull left alone, files a submit refused.
TSet<FString> LeftAsTheyWere(const TSharedPtr<FJsonObject>& Data) {
  TSet<FString> Kept;
  for (const TCHAR* Key : {TEXT("skipped"), TEXT("skippedCheckedOut")})
    if (const TOptional<TArray<FString>> Paths = Texts(Data, Key)) Kept.Append(*Paths);
  Kept.Append(RefusedPaths(Data));
  return Kept;
}

}  // namespace

bool FNorvaneRunOutcome::Succeeded() const {
  if (!bStarted) return false;
  if (Answer.IsValid()) return AnswerOk(Answer);
  return bGotExitCode && ExitCode == 0;
}

FString FNorvaneRunOutcome::OutputForLog() const {
  const FString Trimmed = Output.TrimEnd();
  return Trimmed.IsEmpty() ? FString(TEXT("no output")) : Trimmed;
}

FNorvaneRunOutcome FNorvaneProvider::RunNorvane(const FString& Cli, const FString& Args) const {
  FNorvaneRunOutcome Run;
  Run.bStarted = RunCli(Cli, Args, Run.ExitCode, Run.Output, Run.bGotExitCode);
  TSharedPtr<FJsonObject> Parsed;
  if (Run.bStarted && FJsonSerializer::Deserialize(TJsonReaderFactory<>::Create(Run.Output), Parsed) &&
      Parsed.IsValid())
    Run.Answer = Parsed;
  return Run;
}

ECommandResult::Type FNorvaneProvider::RunVerb(FNorvaneVerbJob& Job) {
  const FString OperationText = Job.operationName.ToString();
  bool bOk = false;
  TSharedPtr<FJsonObject> Answer;
  const FString Cli = FNorvaneBootstrap::FindCli();
  if (Cli.IsEmpty()) {
    ShowToast(LOCTEXT("Norvane_NoBinary",
                      "Norvane could not find the 'norvane' command. Install the Norvane CLI and reopen the editor."),
              false, 8.0f);
  } else {
    if (!Job.redirectorsToAdd.IsEmpty()) {
      FString AddList;
      if (WritePathList(TEXT("add"), Job.redirectorsToAdd, AddList)) {
        const FNorvaneRunOutcome Added = RunNorvane(
            Cli, TEXT("add --paths-from ") + NorvaneQuoteArgument(AddList) + TEXT(" --json") + ProjectOption());
        FNorvaneTempFiles::Remove(AddList);
        if (Added.Succeeded())
          UE_LOG(LogNorvane, Display, TEXT("marked %d redirector(s) at moved assets' old paths for add"),
                 Job.redirectorsToAdd.Num());
      }
    }
    for (const FString& Redirector : Job.redirectorFilesToDelete) {
      if (!IFileManager::Get().Delete(*Redirector, false, true, true))
        UE_LOG(LogNorvane, Warning, TEXT("could not remove the redirector at '%s'"), *Redirector);
    }

    const double Started = FPlatformTime::Seconds();
    const FNorvaneRunOutcome Run = RunNorvane(Cli, Job.commandLine);
    const double Took = FPlatformTime::Seconds() - Started;
    for (const FString& File : Job.tempFiles) FNorvaneTempFiles::Remove(File);
    Job.tempFiles.Empty();
    if (Took > 0.5) UE_LOG(LogNorvane, Display, TEXT("%s took %.2fs"), *OperationText, Took);

    if (!Run.bStarted) {
      if (!IsClosing())
        ShowToast(LOCTEXT("Norvane_RunFailed", "Norvane could not run. See the Output Log for details."), false, 8.0f);
    } else {
      Answer = Run.Answer;
      bOk = Run.Succeeded();
      if (!bOk) {
        UE_LOG(LogNorvane, Error, TEXT("`norvane %s` did not succeed%s"), *Job.commandLine,
               Run.bGotExitCode ? *FString::Printf(TEXT(" (exit %d)"), Run.ExitCode) : TEXT(""));
        if (!Run.Output.IsEmpty()) UE_LOG(LogNorvane, Error, TEXT("  %s"), *Run.Output.TrimEnd());
        int32 Code = Run.bGotExitCode ? Run.ExitCode : 0;
        FString Error, Needs;
        if (Answer.IsValid()) {
          double Number = 0;
          if (Answer->TryGetNumberField(TEXT("code"), Number)) Code = static_cast<int32>(Number);
          Answer->TryGetStringField(TEXT("error"), Error);
          if (const TSharedPtr<FJsonObject> Data = DataOf(Answer)) Data->TryGetStringField(TEXT("needs"), Needs);
        }
        const FText Message = !Error.IsEmpty()
                                  ? DescribeFailure(Error, Code, Needs, Job.operationName)
                                  : FText::Format(LOCTEXT("Norvane_VerbFailed", "Norvane could not complete {0}."),
                                                  FText::FromString(OperationText));
        ShowToast(Message, false, 8.0f);
      } else {
        if (!Job.movesToPutBack.IsEmpty()) RevertMoves(Job.movesToPutBack, Answer);
        if (Job.operationName == FName(TEXT("Revert"))) {
          ReleaseRestored(Answer);
          if (!Job.levelNames.IsEmpty()) {
            for (const FString& Path : Job.mappedFiles)
              if (Path.EndsWith(TEXT(".umap"), ESearchCase::IgnoreCase)) LevelsToReload.Enqueue(Path);
          }
        }
        // A file the command kept as it was is not counted as done, nor is a move the revert did not undo
        // (it names a move it kept, if at all, by its old path).
        TSet<FString> Kept = LeftAsTheyWere(DataOf(Answer));
        if (!Job.movesToPutBack.IsEmpty()) {
          const TMap<FString, FString> MovedBack = MovedBackOf(DataOf(Answer));
          for (const FString& Path : Job.movesToPutBack)
            if (!MovedBack.Contains(Path)) Kept.Add(Path);
        }
        int32 Done = 0;
        for (const FString& Path : Job.mappedFiles)
          if (!Kept.Contains(Path)) ++Done;
        if (const TOptional<FText> Text = DescribeSuccess(Job.operationName, Answer, Done, Job.levelNames))
          ShowToast(*Text, true, 4.0f);
      }
    }
  }

  ApplyVerbResult(Job.operationName, Answer, Job.mappedFiles);
  RefreshAndWait();
  if (bOk && Job.operationName == FName(TEXT("CheckIn"))) SubmitLevel(Job.verbFiles);
  const ECommandResult::Type Result = bOk ? ECommandResult::Succeeded : ECommandResult::Failed;
  QueueCompletion(Job.operation.ToSharedRef(), Job.completeDelegate, Result);
  return Result;
}

void FNorvaneProvider::ApplyVerbResult(const FName& OperationName, const TSharedPtr<FJsonObject>& Answer,
                                       const TArray<FString>& MappedFiles) {
  const TOptional<ENorvaneFileState> Given =
      AnswerOk(Answer) && !ActedOnNothing(Answer) ? StateAfter(OperationName) : TOptional<ENorvaneFileState>();
  const TSharedPtr<FJsonObject> Data = DataOf(Answer);
  FScopeLock Lock(&StateCacheLock);
  const uint64 ThisAnswer = ++VerbAnswersApplied;
  TSet<FString> Settled;
  if (Given.IsSet()) {
    const TOptional<TArray<FString>> Listed = Texts(Data, TEXT("paths"));
    // What the command line kept as it was is not what the verb's state says: the service is asked
    // about those instead.
    TSet<FString> Kept = LeftAsTheyWere(Data);
    const TArray<FString>& Applied = Listed.IsSet() ? *Listed : MappedFiles;
    // A moved file is back only when the revert lists its move among those it undid; a move it kept
    // (its old path holds a file again, such as the editor's redirector) is named, if at all, by its
    // old path, and the file stays moved.
    if (OperationName == FName(TEXT("Revert"))) {
      const TMap<FString, FString> MovedBack = MovedBackOf(Data);
      for (const FString& Path : Applied) {
        const FNorvaneStateRef* Found = StateCache.Find(Path);
        if (Found && (*Found)->Fields()->State == ENorvaneFileState::MovedHere && !MovedBack.Contains(Path))
          Kept.Add(Path);
      }
    }
    const FDateTime Now = FDateTime::Now();
    for (const FString& Path : Applied) {
      if (Kept.Contains(Path)) continue;
      Settled.Add(Path);
      const FNorvaneStateRef State = FindOrAddState(Path);
      UE_LOG(LogNorvane, Verbose, TEXT("%s settled %s as %d (cache had %d)"), *OperationName.ToString(), *Path,
             static_cast<int32>(*Given), static_cast<int32>(State->GetFileState()));
      State->Update([&](FNorvaneStateFields& F) {
        F.State = *Given;
        F.Holder.Empty();
        F.DeviceName.Empty();
        if (*Given == ENorvaneFileState::UpToDate) {
          F.bWithChanges = false;
          F.bModified = false;
        }
        F.TimeStamp = Now;
        F.SettledByAnswer = ThisAnswer;
      });
    }
  }
  const TArray<TSharedPtr<FJsonValue>>* Conflicts = nullptr;
  if (Data.IsValid() && Data->TryGetArrayField(TEXT("conflicts"), Conflicts)) {
    const FDateTime Now = FDateTime::Now();
    for (const TSharedPtr<FJsonValue>& Value : *Conflicts) {
      const TSharedPtr<FJsonObject>* Conflict = nullptr;
      FString Path, Holder;
      if (!Value.IsValid() || !Value->TryGetObject(Conflict) || !Conflict->IsValid() ||
          !(*Conflict)->TryGetStringField(TEXT("path"), Path) || Path.IsEmpty())
        continue;
      // A file refused without a holder (a submit's refusal with its reason) is not known to be held by
      // anyone: the service is asked about it instead of guessing.
      if (!(*Conflict)->TryGetStringField(TEXT("username"), Holder) || Holder.IsEmpty()) {
        WantedPaths.Add(Path);
        continue;
      }
      FindOrAddState(Path)->Update([&](FNorvaneStateFields& F) {
        F.State = ENorvaneFileState::LockedByOther;
        F.Holder = Holder;
        (*Conflict)->TryGetStringField(TEXT("deviceName"), F.DeviceName);
        F.TimeStamp = Now;
        F.SettledByAnswer = ThisAnswer;
      });
      Settled.Add(Path);
    }
  }
  for (const FString& Path : MappedFiles)
    if (!Settled.Contains(Path)) WantedPaths.Add(Path);
  FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
}

#undef LOCTEXT_NAMESPACE
