/*
 * Turns the answer of `norvane log` into file histories and fetches the contents of one revision
 * with `norvane print`. FetchHistory hands the paths over in a list file, builds a revision from
 * each entry with FromLogEntry and puts the sorted list into the file's cached state under
 * StateCacheLock. It also stamps each revision with the workspace path and project option, from
 * which Get later builds its own command line. Both commands have their list file removed as soon
 * as they return, before the outcome is looked at.
 */
#include "NorvaneRevision.h"

#include <cmath>
#include <limits>

#include "Dom/JsonObject.h"
#include "HAL/FileManager.h"
#include "HAL/PlatformAtomics.h"
#include "HAL/PlatformProcess.h"
#include "HAL/PlatformTime.h"
#include "Misc/Guid.h"
#include "Misc/Paths.h"
#include "Misc/ScopeLock.h"
#include "NorvaneBootstrap.h"
#include "NorvaneLog.h"
#include "NorvaneProvider.h"
#include "NorvaneQuote.h"
#include "NorvaneTempFiles.h"
#include "Serialization/JsonReader.h"
#include "Serialization/JsonSerializer.h"

// The range is tested before the cast because converting an out-of-range double to an integer is
// undefined. NaN fails both comparisons and would reach the cast, so it becomes 0 first.
// 3000000000 gives 2147483647, and -2.9 gives -2.
int32 FNorvaneRevision::ClampedInt32(double Value) {
  if (std::isnan(Value)) return 0;
  const double Whole = std::trunc(Value);
  if (Whole >= static_cast<double>(std::numeric_limits<int32>::max())) return std::numeric_limits<int32>::max();
  if (Whole <= static_cast<double>(std::numeric_limits<int32>::min())) return std::numeric_limits<int32>::min();
  return static_cast<int32>(Whole);
}

bool FNorvaneRevision::IsContentHash(const FString& Hash) {
  if (Hash.Len() != 64) return false;
  for (TCHAR C : Hash)
    if (!((C >= U'0' && C <= U'9') || (C >= U'a' && C <= U'f') || (C >= U'A' && C <= U'F'))) return false;
  return true;
}

// Tries ISO 8601 first and then splits the text at blanks, hyphens and colons. Out is written by
// the second form only after the parts have passed validation.
bool FNorvaneRevision::ParseRevisionDate(const FString& Text, FDateTime& Out) {
  if (FDateTime::ParseIso8601(*Text, Out)) return true;
  TArray<FString> Pieces, Day;
  Text.ParseIntoArray(Pieces, TEXT(" "), true);
  if (Pieces.IsEmpty()) return false;
  Pieces[0].ParseIntoArray(Day, TEXT("-"), true);
  if (Day.Num() != 3) return false;
  const int32 Year = FCString::Atoi(*Day[0]), Month = FCString::Atoi(*Day[1]), DayOfMonth = FCString::Atoi(*Day[2]);
  int32 Time[3] = {0, 0, 0};
  if (Pieces.Num() > 1) {
    TArray<FString> Parts;
    Pieces[1].ParseIntoArray(Parts, TEXT(":"), true);
    // Time parts that are absent stay 0, so "2026-06-03 14:05" reads as 14:05:00.
    for (int32 I = 0; I < 3 && I < Parts.Num(); ++I) Time[I] = FCString::Atoi(*Parts[I]);
  }
  // Must come before the FDateTime below is built, since its constructor expects valid parts. Atoi
  // gives 0 for text that is no number, so a month or day like that is turned down here.
  if (!FDateTime::Validate(Year, Month, DayOfMonth, Time[0], Time[1], Time[2], 0)) return false;
  Out = FDateTime(Year, Month, DayOfMonth, Time[0], Time[1], Time[2]);
  return true;
}

// Fields absent from the entry keep their defaults, and an unreadable date does not discard the
// revision. Filename, WorkspacePath and ProjectOption are not part of the entry: the caller fills
// them in, and until WorkspacePath is set Get returns false.
TSharedRef<FNorvaneRevision, ESPMode::ThreadSafe> FNorvaneRevision::FromLogEntry(const FJsonObject& Entry) {
  auto Made = MakeShared<FNorvaneRevision>();
  double Number = 0;
  if (Entry.TryGetNumberField(TEXT("revision"), Number)) Made->RevisionNumber = ClampedInt32(Number);
  if (Entry.TryGetNumberField(TEXT("size"), Number)) Made->FileSize = ClampedInt32(Number);
  Made->Revision = FString::FromInt(Made->RevisionNumber);
  Entry.TryGetStringField(TEXT("hash"), Made->Hash);
  Entry.TryGetStringField(TEXT("author"), Made->UserName);
  Entry.TryGetStringField(TEXT("description"), Made->Description);
  Entry.TryGetStringField(TEXT("change"), Made->Action);
  FString DateText;
  if (Entry.TryGetStringField(TEXT("date"), DateText)) ParseRevisionDate(DateText, Made->Date);
  return Made;
}

// Downloads to a temporary name and then moves the file to its target, so a failed download leaves
// an existing target alone. InOutFilename may name the target or be empty, and is changed only on
// success.
bool FNorvaneRevision::Get(FString& InOutFilename, EConcurrency::Type) const {
  if (WorkspacePath.IsEmpty() || Hash.IsEmpty()) return false;
  // The hash comes from the server: only a content hash goes onto the command line.
  if (!IsContentHash(Hash)) {
    UE_LOG(LogNorvaneHistory, Error, TEXT("cannot fetch revision %d of '%s': the server gave no valid content hash"),
           RevisionNumber, *WorkspacePath);
    return false;
  }
  const FString Cli = FNorvaneBootstrap::FindCli();
  if (Cli.IsEmpty()) {
    UE_LOG(LogNorvaneHistory, Error, TEXT("cannot fetch revision %d of '%s': the 'norvane' command was not found."),
           RevisionNumber, *WorkspacePath);
    return false;
  }
  // The extension is carried over to the temporary file and to a generated target, so both keep
  // the file's type.
  const FString Extension = FPaths::GetExtension(WorkspacePath);
  FString Output;
  if (!FNorvaneTempFiles::NewName(FString::Printf(TEXT("rev%d"), RevisionNumber),
                                  Extension.IsEmpty() ? FString() : TEXT(".") + Extension, Output)) {
    UE_LOG(LogNorvaneHistory, Error, TEXT("could not write the path list for `norvane print`"));
    return false;
  }
  FString Target = InOutFilename;
  // With no target given, a name is made in the diff folder: revision 7 of "Maps/Town.umap" gets
  // the prefix "Town-Rev-7-" and the extension ".umap".
  if (Target.IsEmpty()) {
    const FString Prefix = FString::Printf(TEXT("%s-Rev-%d-"), *FPaths::GetBaseFilename(WorkspacePath), RevisionNumber);
    Target = FPaths::ConvertRelativePathToFull(FPaths::CreateTempFilename(
        *FPaths::DiffDir(), *Prefix, *(Extension.IsEmpty() ? FString() : TEXT(".") + Extension)));
  }
  FString ListFile;
  // The list holds a single line, the workspace path with "//" in front: "Maps/Town.umap" is
  // written as "//Maps/Town.umap".
  if (!FNorvaneTempFiles::Write(TEXT("print"), FString::Printf(TEXT("//%s\n"), *WorkspacePath), ListFile)) {
    UE_LOG(LogNorvaneHistory, Error, TEXT("could not write the path list for `norvane print`"));
    return false;
  }
  // ProjectOption is appended as it stands, so it must bring its own leading blank and quoting.
  const FString Args = TEXT("print --paths-from ") + NorvaneQuoteArgument(ListFile) + TEXT(" --hash ") +
                       NorvaneQuoteArgument(Hash) + TEXT(" -o ") + NorvaneQuoteArgument(Output) + TEXT(" --json") +
                       ProjectOption;
  int32 ExitCode = 0;
  FString Stdout;
  bool bGotExitCode = false;
  const bool bStarted = FNorvaneBootstrap::RunProcess(Cli, Args, ExitCode, Stdout, bGotExitCode,
                                                      FNorvaneBootstrap::Timings().PrintSeconds);
  FNorvaneTempFiles::Remove(ListFile);
  FNorvaneRunOutcome Run;
  Run.bStarted = bStarted;
  Run.ExitCode = ExitCode;
  Run.bGotExitCode = bGotExitCode;
  Run.Output = Stdout;
  TSharedPtr<FJsonObject> Parsed;
  // Answer stays null when the process did not start or its output is not a JSON object.
  if (bStarted && FJsonSerializer::Deserialize(TJsonReaderFactory<>::Create(Stdout), Parsed)) Run.Answer = Parsed;

  // A reported success is not enough: the file must also be there before the target is touched.
  if (Run.Succeeded() && IFileManager::Get().FileExists(*Output)) {
    IFileManager::Get().MakeDirectory(*FPaths::GetPath(Target), true);
    // Move takes the destination first. The first two flags let it replace a target that exists,
    // even a read-only one.
    if (IFileManager::Get().Move(*Target, *Output, true, true, false, true)) {
      InOutFilename = Target;
      return true;
    }
    UE_LOG(LogNorvaneHistory, Error, TEXT("fetched revision %d of '%s' but could not move it to '%s'"), RevisionNumber,
           *WorkspacePath, *Target);
  } else {
    UE_LOG(LogNorvaneHistory, Error, TEXT("could not fetch revision %d of '%s': %s"), RevisionNumber, *WorkspacePath,
           *Run.OutputForLog());
  }
  // Both failures end here, so neither a partial download nor one that could not be moved stays
  // behind.
  FNorvaneTempFiles::Remove(Output);
  return false;
}

// Returns true at once for an empty list. The checks on the answer all come before the cache is
// touched, so a failed call leaves the old histories in place.
bool FNorvaneProvider::FetchHistory(const TArray<FString>& Files) {
  if (Files.IsEmpty()) return true;
  const FString Cli = FNorvaneBootstrap::FindCli();
  if (Cli.IsEmpty()) {
    UE_LOG(LogNorvane, Error, TEXT("cannot read history: the 'norvane' command was not found."));
    return false;
  }
  FString ListFile;
  if (!WritePathList(TEXT("history"), Files, ListFile)) {
    UE_LOG(LogNorvane, Error, TEXT("could not write the path list for `norvane log`"));
    return false;
  }
  // Read once, so that the command and the revisions made from its answer carry the same option.
  const FString Project = ProjectOption();
  const double Started = FPlatformTime::Seconds();
  const FNorvaneRunOutcome Run =
      RunNorvane(Cli, TEXT("log --paths-from ") + NorvaneQuoteArgument(ListFile) + TEXT(" --json") + Project);
  const double Took = FPlatformTime::Seconds() - Started;
  if (Took > 0.5)
    UE_LOG(LogNorvane, Display, TEXT("history for %d file(s) took %.2fs"), Files.Num(), Took);
  else
    UE_LOG(LogNorvane, Verbose, TEXT("history for %d file(s) took %.2fs"), Files.Num(), Took);
  FNorvaneTempFiles::Remove(ListFile);
  if (!Run.bStarted) {
    UE_LOG(LogNorvane, Error, TEXT("`norvane log` could not run"));
    return false;
  }
  bool bOk = false;
  // The answer's own "ok" decides here; the exit code is not consulted.
  if (!Run.Answer.IsValid() || !Run.Answer->TryGetBoolField(TEXT("ok"), bOk) || !bOk) {
    UE_LOG(LogNorvane, Error, TEXT("`norvane log` did not succeed: %s"), *Run.OutputForLog());
    return false;
  }
  const TSharedPtr<FJsonObject>* Data = nullptr;
  const TSharedPtr<FJsonObject>* Histories = nullptr;
  if (!Run.Answer->TryGetObjectField(TEXT("data"), Data) || !Data->IsValid() ||
      !(*Data)->TryGetObjectField(TEXT("histories"), Histories) || !Histories->IsValid()) {
    UE_LOG(LogNorvane, Error, TEXT("`norvane log` returned no histories object"));
    return false;
  }
  // Taken only after the command has returned, so other users of the cache do not wait for the
  // process.
  FScopeLock Lock(&StateCacheLock);
  for (const auto& Member : (*Histories)->Values) {
    const TArray<TSharedPtr<FJsonValue>>* Entries = nullptr;
    // A member that is not an array is skipped and its file keeps the old history, while an empty
    // array clears it.
    if (!Member.Value.IsValid() || !Member.Value->TryGetArray(Entries)) continue;
    const FNorvaneStateRef State = FindOrAddState(Member.Key);
    // The state's spelling of the file name goes into the revisions, while WorkspacePath keeps the
    // key that the command used.
    const FString StateFilename = State->Fields()->Filename;
    TArray<TSharedRef<FNorvaneRevision, ESPMode::ThreadSafe>> Made;
    for (const TSharedPtr<FJsonValue>& Value : *Entries) {
      const TSharedPtr<FJsonObject>* Entry = nullptr;
      if (!Value.IsValid() || !Value->TryGetObject(Entry) || !Entry->IsValid()) continue;
      auto Revision = FNorvaneRevision::FromLogEntry(**Entry);
      Revision->Filename = StateFilename;
      Revision->WorkspacePath = Member.Key;
      Revision->ProjectOption = Project;
      UE_LOG(LogNorvane, Verbose, TEXT("history %s r%d %s %s %s \"%s\" (%d bytes, hash %s)"), *Member.Key,
             Revision->RevisionNumber, *Revision->Date.ToString(), *Revision->UserName, *Revision->Action,
             *Revision->Description, Revision->FileSize, *Revision->Hash);
      Made.Add(Revision);
    }
    // Newest first, because FNorvaneState::GetCurrentRevision takes the first item.
    Made.Sort([](const auto& A, const auto& B) { return A->RevisionNumber > B->RevisionNumber; });
    // The whole list is replaced within one update, so the old entries do not mix with the new.
    State->Update([&](FNorvaneStateFields& F) {
      F.History.Empty();
      for (const auto& Revision : Made) F.History.Add(Revision);
    });
  }
  // Set once after the loop, when the states already hold their new histories.
  FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
  return true;
}
