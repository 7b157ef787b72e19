// Renames in the editor recorded as moves, what reverted moves leave on disk, and the redirectors at
// moved assets' old paths that follow check-ins and deletes.
#include "HAL/FileManager.h"
#include "HAL/PlatformAtomics.h"
#include "Misc/PackageName.h"
#include "Misc/Paths.h"
#include "Misc/ScopeLock.h"
#include "NorvaneBootstrap.h"
#include "NorvaneLog.h"
#include "NorvaneProvider.h"
#include "NorvaneQuote.h"
#include "NorvaneTempFiles.h"
#include "Templates/Function.h"

#include <functional>
#include <queue>
#include <vector>

namespace {

// The file of a package: the asset extension, or the map extension when only a map file of that name
// exists (a renamed level; its external actor and object folders are not recorded).
bool PackageFile(const FString& PackageName, FString& OutFilename) {
  if (!FPackageName::TryConvertLongPackageNameToFilename(PackageName, OutFilename,
                                                         FPackageName::GetAssetPackageExtension()))
    return false;
  FString MapFile;
  if (!IFileManager::Get().FileExists(*OutFilename) &&
      FPackageName::TryConvertLongPackageNameToFilename(PackageName, MapFile, FPackageName::GetMapPackageExtension()) &&
      IFileManager::Get().FileExists(*MapFile))
    OutFilename = MapFile;
  return true;
}

// A workspace path as the service names it that cannot lead out of the workspace: relative, without a
// ".." segment.
bool StaysInWorkspace(const FString& Path) {
  if (Path.IsEmpty() || Path.StartsWith(TEXT("/")) || Path.StartsWith(TEXT("\\"))) return false;
  TArray<FString> Parts;
  Path.Replace(TEXT("\\"), TEXT("/")).ParseIntoArray(Parts, TEXT("/"), true);
  return !Parts.ContainsByPredicate([](const FString& Part) { return Part.Equals(TEXT("..")); });
}

// One asset renamed again before its first rename was recorded (A to B, then B to C), with nothing left
// at B, is one move, A to C: no move can be recorded to an empty B, and the service knows no file at B
// to move on. A chain that ends where it began moved nothing. Where a file is at B (the editor's
// redirector) each rename is recorded as it came.
//
// Moves are recorded in the order their renames happened where they meet: a move away from a path
// goes before a move onto it that came later, and after one that came earlier. A folded move leaves
// its path when its first rename came and arrives when its last one did, so it can go after a move
// reported later than its first rename (the asset at C renamed away meanwhile) and before one
// reported earlier than its last (an asset renamed onto A meanwhile). Otherwise report order holds.
TArray<TPair<FString, FString>> FoldChainedRenames(const TArray<TPair<FString, FString>>& Renames,
                                                   const TFunction<bool(const FString&)>& HoldsFile) {
  struct FFolded {
    FString From, To;
    int32 Left = 0;     // when the rename away from From came
    int32 Arrived = 0;  // when the rename onto To came
  };
  TArray<FFolded> Folded;
  for (int32 At = 0; At < Renames.Num(); ++At) {
    const TPair<FString, FString>& Rename = Renames[At];
    FFolded* Earlier = nullptr;
    for (int32 Index = Folded.Num() - 1; Index >= 0 && !Earlier; --Index)
      if (Folded[Index].To.Equals(Rename.Key, ESearchCase::IgnoreCase) && !HoldsFile(Rename.Key))
        Earlier = &Folded[Index];
    if (Earlier) {
      Earlier->To = Rename.Value;
      Earlier->Arrived = At;
    } else {
      Folded.Add(FFolded{Rename.Key, Rename.Value, At, At});
    }
  }
  TArray<FFolded> Moves;
  for (FFolded& Move : Folded)
    if (!Move.From.Equals(Move.To, ESearchCase::IgnoreCase)) Moves.Add(std::move(Move));

  // Where two moves meet at a path (one leaves it, the other arrives), the earlier event goes first.
  TMap<FString, TArray<int32>> Leaving;
  for (int32 Index = 0; Index < Moves.Num(); ++Index) Leaving.FindOrAdd(Moves[Index].From).Add(Index);
  TArray<TArray<int32>> After;
  After.SetNum(Moves.Num());
  TArray<int32> Waiting;
  Waiting.SetNum(Moves.Num());
  for (int32 Index = 0; Index < Moves.Num(); ++Index) Waiting[Index] = 0;
  for (int32 Arriving = 0; Arriving < Moves.Num(); ++Arriving) {
    const TArray<int32>* Away = Leaving.Find(Moves[Arriving].To);
    if (!Away) continue;
    for (int32 Leaver : *Away) {
      if (Leaver == Arriving) continue;
      const bool bLeftFirst = Moves[Leaver].Left < Moves[Arriving].Arrived;
      const int32 First = bLeftFirst ? Leaver : Arriving, Second = bLeftFirst ? Arriving : Leaver;
      After[First].Add(Second);
      ++Waiting[Second];
    }
  }
  std::priority_queue<int32, std::vector<int32>, std::greater<int32>> Ready;
  for (int32 Index = 0; Index < Moves.Num(); ++Index)
    if (Waiting[Index] == 0) Ready.push(Index);
  TArray<TPair<FString, FString>> Out;
  while (!Ready.empty()) {
    const int32 Index = Ready.top();
    Ready.pop();
    Out.Add(TPair<FString, FString>{Moves[Index].From, Moves[Index].To});
    for (int32 Next : After[Index])
      if (--Waiting[Next] == 0) Ready.push(Next);
  }
  if (Out.Num() == Moves.Num()) return Out;
  // Moves that wait on each other (a swap): report order.
  Out.Empty();
  for (const FFolded& Move : Moves) Out.Add(TPair<FString, FString>{Move.From, Move.To});
  return Out;
}

}  // namespace

void FNorvaneProvider::OnAssetRenamed(const FAssetData& Asset, const FString& OldObjectPath) {
  const FString OldPackage = FPackageName::ObjectPathToPackageName(OldObjectPath);
  const FString NewPackage = Asset.PackageName.ToString();
  if (OldPackage.IsEmpty() || NewPackage.IsEmpty() || OldPackage.Equals(NewPackage, ESearchCase::IgnoreCase)) return;
  FString OldFile, NewFile;
  if (!PackageFile(OldPackage, OldFile) || !PackageFile(NewPackage, NewFile)) return;
  // The old file is gone by now: it takes the new file's extension.
  OldFile = FPaths::GetPath(OldFile) / FPaths::GetBaseFilename(OldFile) + FPaths::GetExtension(NewFile, true);
  const FString OldPath = ToWorkspacePath(OldFile);
  const FString NewPath = ToWorkspacePath(NewFile);
  if (OldPath.IsEmpty() || NewPath.IsEmpty() || OldPath.Equals(NewPath, ESearchCase::IgnoreCase)) return;
  {
    // The rename leaves a redirector at the old path again.
    FScopeLock Lock(&StateCacheLock);
    SavedAtOldPaths.Remove(OldPath);
    RenamedAwayPaths.Add(OldPath);
  }
  FScopeLock Lock(&RenameLock);
  PendingRenames.Add(TPair<FString, FString>{OldPath, NewPath});
}

void FNorvaneProvider::FlushPendingRenames() {
  if (FPlatformAtomics::AtomicRead(&RecordingMoves) == 1) return;
  TArray<TPair<FString, FString>> Taken;
  {
    FScopeLock Lock(&RenameLock);
    Taken = std::exchange(PendingRenames, {});
  }
  if (Taken.IsEmpty()) return;
  const auto PutBack = [&] {
    FScopeLock Lock(&RenameLock);
    for (TPair<FString, FString>& Later : PendingRenames) Taken.Add(std::move(Later));
    PendingRenames = std::move(Taken);
  };
  if (ProjectOption().IsEmpty()) {
    PutBack();
    return;
  }
  FPlatformAtomics::InterlockedExchange(&RecordingMoves, 1);
  if (!StartTask([this, Taken] {
        RecordMoves(Taken);
        FPlatformAtomics::InterlockedExchange(&RecordingMoves, 0);
      })) {
    FPlatformAtomics::InterlockedExchange(&RecordingMoves, 0);
    PutBack();
  }
}

void FNorvaneProvider::RecordMoves(const TArray<TPair<FString, FString>>& Taken) {
  const FString Cli = FNorvaneBootstrap::FindCli();
  if (Cli.IsEmpty()) return;
  const TArray<TPair<FString, FString>> Renames = FoldChainedRenames(
      Taken, [this](const FString& Path) { return IFileManager::Get().FileExists(*ToAbsolutePath(Path)); });
  TArray<FString> Recorded;
  int32 Count = 0;
  // Closing ends the recording: the renames it did not come to go back to the front of the queue.
  const auto PutBackFrom = [&](int32 First) {
    FScopeLock Lock(&RenameLock);
    TArray<TPair<FString, FString>> Queue(Renames.GetData() + First, Renames.Num() - First);
    for (TPair<FString, FString>& Later : PendingRenames) Queue.Add(std::move(Later));
    PendingRenames = std::move(Queue);
  };
  for (int32 Index = 0; Index < Renames.Num(); ++Index) {
    const TPair<FString, FString>& Rename = Renames[Index];
    if (IsClosing()) {
      PutBackFrom(Index);
      break;
    }
    FString ListFile;
    if (!WritePathList(TEXT("move"), {Rename.Key}, ListFile)) {
      UE_LOG(LogNorvane, Warning, TEXT("could not write the path list to record the move of '%s'"), *Rename.Key);
      continue;
    }
    const FNorvaneRunOutcome Run =
        RunNorvane(Cli, TEXT("move --recorded --paths-from ") + NorvaneQuoteArgument(ListFile) + TEXT(" ") +
                            NorvaneQuoteArgument(TEXT("//") + Rename.Value) + TEXT(" --json") + ProjectOption());
    FNorvaneTempFiles::Remove(ListFile);
    if (!Run.bStarted && IsClosing()) {
      PutBackFrom(Index);
      break;
    }
    if (Run.Succeeded()) {
      ++Count;
      Recorded.Add(Rename.Key);
      Recorded.Add(Rename.Value);
      continue;
    }
    FString Error;
    if (Run.Answer.IsValid()) Run.Answer->TryGetStringField(TEXT("error"), Error);
    UE_LOG(LogNorvane, Warning, TEXT("could not record the move of '%s' to '%s'%s%s"), *Rename.Key, *Rename.Value,
           Error.IsEmpty() ? TEXT("") : TEXT(": "), *Error);
  }
  if (Count == 0) return;
  UE_LOG(LogNorvane, Display, TEXT("recorded %d rename(s) with Norvane"), Count);
  RefreshAndWait();
  RequestStates(Recorded);
}

TMap<FString, FString> FNorvaneProvider::MovedBackOf(const TSharedPtr<FJsonObject>& Data) {
  TMap<FString, FString> Out;
  const TArray<TSharedPtr<FJsonValue>>* Moves = nullptr;
  if (!Data.IsValid() || !Data->TryGetArrayField(TEXT("movedBack"), Moves)) return Out;
  for (const TSharedPtr<FJsonValue>& Value : *Moves) {
    const TSharedPtr<FJsonObject>* Move = nullptr;
    FString From, To;
    if (Value.IsValid() && Value->TryGetObject(Move) && Move->IsValid() &&
        (*Move)->TryGetStringField(TEXT("from"), From) && (*Move)->TryGetStringField(TEXT("to"), To))
      Out.Add(To, From);
  }
  return Out;
}

void FNorvaneProvider::RevertMoves(const TArray<FString>& Paths, const TSharedPtr<FJsonObject>& Answer) {
  // What the command line says it did with each move: moved back (new path -> old path), or kept
  // because it would have thrown changes away.
  TMap<FString, FString> MovedBack;
  TSet<FString> PutBackAt;  // old paths of moves that went back: each holds its file again
  TSet<FString> Skipped;
  const TSharedPtr<FJsonObject>* Data = nullptr;
  if (Answer.IsValid() && Answer->TryGetObjectField(TEXT("data"), Data) && Data->IsValid()) {
    MovedBack = MovedBackOf(*Data);
    for (const auto& Move : MovedBack) PutBackAt.Add(Move.Value);
    TArray<FString> Kept;
    (*Data)->TryGetStringArrayField(TEXT("skipped"), Kept);
    Skipped.Append(Kept);
  }

  int32 Deleted = 0;
  for (const FString& Path : Paths) {
    const FString File = ToAbsolutePath(Path);
    // In a chain (one asset moved off this path, another moved onto it) the file here now is the one
    // whose move went back to this path: not a leftover.
    if (!IFileManager::Get().FileExists(*File) || PutBackAt.Contains(Path)) continue;
    // The file at the new path goes only when the move went back and its old path holds the file again;
    // otherwise it may be the user's only copy.
    const FString* From = MovedBack.Find(Path);
    if (Skipped.Contains(Path) || From == nullptr || !IFileManager::Get().FileExists(*ToAbsolutePath(*From))) {
      UE_LOG(LogNorvane, Warning,
             TEXT("kept the file at '%s': Norvane did not move it back, so it may hold your only copy of it"), *Path);
      continue;
    }
    if (IFileManager::Get().Delete(*File, false, true, true))
      ++Deleted;
    else
      UE_LOG(LogNorvane, Warning,
             TEXT("reverted the move to '%s' but could not remove the file there; the move will stay staged until it "
                  "is deleted"),
             *Path);
  }
  if (Deleted == 0) return;
  const FString Cli = FNorvaneBootstrap::FindCli();
  if (Cli.IsEmpty()) return;
  RunNorvane(Cli, TEXT("status --json") + ProjectOption());
  UE_LOG(LogNorvane, Display, TEXT("finished reverting %d move(s)"), Deleted);
}

void FNorvaneProvider::FillSideLists(FNorvaneVerbJob& Job) const {
  FScopeLock Lock(&StateCacheLock);
  const auto FieldsOf = [this](const FString& Path) -> std::shared_ptr<const FNorvaneStateFields> {
    const FNorvaneStateRef* Found = StateCache.Find(Path);
    return Found ? (*Found)->Fields() : nullptr;
  };
  const auto NotMarkedForAdd = [&](const FString& Path) {
    const auto F = FieldsOf(Path);
    return !F || F->State != ENorvaneFileState::MarkedForAdd;
  };
  if (Job.operationName == FName(TEXT("Revert"))) {
    for (const FString& Path : Job.mappedFiles) {
      const auto F = FieldsOf(Path);
      if (F && F->State == ENorvaneFileState::MovedHere) Job.movesToPutBack.Add(Path);
    }
  } else if (Job.operationName == FName(TEXT("CheckIn"))) {
    TSet<FString> MovedFrom;
    for (const auto& Entry : StateCache) {
      const auto F = Entry.Value->Fields();
      if (F->State == ENorvaneFileState::MovedHere && !F->MovedFrom.IsEmpty()) MovedFrom.Add(F->MovedFrom);
    }
    for (const FString& Path : Job.verbFiles) {
      // An old path that another asset was moved onto since (a chain, a swap) holds that asset, which is
      // submitted as its own move.
      const auto F = FieldsOf(Path);
      if (F && F->State == ENorvaneFileState::MovedHere) continue;
      if (MovedFrom.Contains(Path) && NotMarkedForAdd(Path) && FPaths::FileExists(ToAbsolutePath(Path)))
        Job.redirectorsToAdd.Add(Path);
    }
  } else if (Job.operationName == FName(TEXT("Delete"))) {
    for (const FString& Path : Job.verbFiles) {
      const auto F = FieldsOf(Path);
      if (!F || F->State != ENorvaneFileState::MovedHere || !StaysInWorkspace(F->MovedFrom)) continue;
      // An old path that another asset was moved onto since (a chain, a swap) holds that asset, not a
      // redirector.
      const auto Old = FieldsOf(F->MovedFrom);
      if (Old && Old->State == ENorvaneFileState::MovedHere) continue;
      // An asset the user saved at the old path since the move replaced the redirector: it stays.
      if (SavedAtOldPaths.Contains(F->MovedFrom)) continue;
      const FString Redirector = ToAbsolutePath(F->MovedFrom);
      if (NotMarkedForAdd(F->MovedFrom) && FPaths::FileExists(Redirector)) Job.redirectorFilesToDelete.Add(Redirector);
    }
  }
}
