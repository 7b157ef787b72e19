// Levels as units: the level a file belongs to, a level's files, growing an operation's list to whole
// levels, and the releases after a level submit and after a revert brought files back.
#include "HAL/PlatformAtomics.h"
#include "Misc/ScopeLock.h"
#include "NorvaneBootstrap.h"
#include "NorvaneLog.h"
#include "NorvaneProvider.h"
#include "NorvaneQuote.h"
#include "NorvaneTempFiles.h"

#define LOCTEXT_NAMESPACE "Norvane"

namespace {

// The level's name: the last segment of the key's level path.
FString LevelNameOfKey(const FString& Key) {
  // A key is the content root, a line break and the level path: "/Game/Content\nMaps/Town" gives
  // "Town". Text without the line break is no key and gives an empty name.
  FString Root, Level;
  if (!Key.Split(TEXT("\n"), &Root, &Level)) return FString();
  int32 Slash = -1;
  return Level.FindLastChar(U'/', Slash) ? Level.RightChop(Slash + 1) : Level;
}

// Paths that belong to no level are left out, so an empty set means that no level is involved.
TSet<FString> LevelKeysOf(const TArray<FString>& Paths) {
  TSet<FString> Keys;
  for (const FString& Path : Paths) {
    const FString Key = FNorvaneProvider::LevelKeyOf(Path);
    if (!Key.IsEmpty()) Keys.Add(Key);
  }
  return Keys;
}

// A null object or a missing field gives an empty list, so callers need no check of their own.
TArray<FString> StringsOf(const TSharedPtr<FJsonObject>& Data, const TCHAR* Key) {
  TArray<FString> Out;
  if (Data.IsValid()) Data->TryGetStringArrayField(Key, Out);
  return Out;
}

}  // namespace

// The searches look for markers that start with a slash. With this, the relative
// "Content/Maps/Town.umap" matches as well.
FString FNorvaneProvider::WithLeadingSlash(const FString& Text) {
  return Text.StartsWith(TEXT("/")) ? Text : TEXT("/") + Text;
}

// The outputs are set only when the result is true.
// "Game/Content/__ExternalActors__/Maps/Town/A/BC/X.uasset" gives the root "/Game/Content" and the
// level "Maps/Town".
bool FNorvaneProvider::LevelKeyOfExternalFile(const FString& Path, FString& OutContentRoot, FString& OutLevelPath) {
  const FString S = WithLeadingSlash(Path);
  for (const TCHAR* Marker : {TEXT("/Content/__ExternalActors__/"), TEXT("/Content/__ExternalObjects__/")}) {
    const int32 At = S.Find(Marker, ESearchCase::IgnoreCase);
    if (At < 0) continue;
    TArray<FString> Parts;
    S.RightChop(At + FCString::Strlen(Marker)).ParseIntoArray(Parts, TEXT("/"), true);
    // The last three parts are two hash folders and the file name, so a level needs at least one
    // part before them.
    if (Parts.Num() <= 3) continue;
    Parts.SetNum(Parts.Num() - 3);
    OutContentRoot = S.Left(At) + TEXT("/Content");
    OutLevelPath = FString::Join(Parts, TEXT("/"));
    return true;
  }
  return false;
}

FString FNorvaneProvider::LevelKeyOf(const FString& Path) {
  FString ContentRoot, LevelPath;
  if (LevelKeyOfExternalFile(Path, ContentRoot, LevelPath)) return ContentRoot + TEXT("\n") + LevelPath;
  if (!Path.EndsWith(TEXT(".umap"), ESearchCase::IgnoreCase)) return FString();
  const FString S = WithLeadingSlash(Path);
  const int32 At = S.Find(TEXT("/Content/"), ESearchCase::IgnoreCase);
  if (At < 0) return FString();
  // 9 is the length of "/Content/" and 5 that of ".umap": "Game/Content/Maps/Town.umap" gives
  // "/Game/Content\nMaps/Town", the same key as the level's external files.
  const FString Level = S.RightChop(At + 9).LeftChop(5);
  return Level.IsEmpty() ? FString() : S.Left(At) + TEXT("/Content\n") + Level;
}

void FNorvaneProvider::ExpandLevelFiles(const FString& Key, TArray<FString>& InOut) {
  FString ContentRoot, LevelPath;
  if (!Key.Split(TEXT("\n"), &ContentRoot, &LevelPath)) return;
  // LevelKeyOf put a slash in front of relative paths. It comes off again so that the results are
  // relative.
  if (ContentRoot.StartsWith(TEXT("/"))) ContentRoot.RightChopInline(1);
  // The order matters: the map file comes first and the two folders after it, and callers pick out
  // the folders by starting at index 1.
  InOut.Add(ContentRoot + TEXT("/") + LevelPath + TEXT(".umap"));
  InOut.Add(ContentRoot + TEXT("/__ExternalActors__/") + LevelPath);
  InOut.Add(ContentRoot + TEXT("/__ExternalObjects__/") + LevelPath);
}

TArray<FString> FNorvaneProvider::AddLevelFiles(const TArray<FString>& Paths, TSet<FString>& OutLevelNames) {
  TArray<FString> Out;
  TSet<FString> Seen;
  for (const FString& Path : Paths) {
    Seen.Add(Path);
    Out.Add(Path);
  }
  TArray<FString> Keys;
  // Keys are taken from the caller's paths alone, never from the added folders, because a deep
  // level's folder can read as a file of a level above it.
  for (const FString& Path : Paths) {
    const FString Key = LevelKeyOf(Path);
    if (!Key.IsEmpty()) Keys.AddUnique(Key);
  }
  for (const FString& Key : Keys) {
    TArray<FString> Level;
    ExpandLevelFiles(Key, Level);
    for (const FString& Path : Level) {
      if (Seen.Contains(Path)) continue;
      Seen.Add(Path);
      Out.Add(Path);
    }
    // The name is reported even when all of the level's files were in the list already.
    OutLevelNames.Add(LevelNameOfKey(Key));
  }
  return Out;
}

// A level "Maps/Town" and a level "Maps/Town/Night" share a folder tree, so an operation on Town's
// folder would reach Night's files too. Such a folder is replaced by the files in the cache that
// belong to Town itself.
void FNorvaneProvider::KeepLowerLevelsOut(TArray<FString>& VerbFiles) const {
  // The external folders the expansion added, each with its level's key.
  TMap<FString, FString> Folders;
  for (const FString& Path : VerbFiles) {
    const FString Key = LevelKeyOf(Path);
    if (Key.IsEmpty()) continue;
    TArray<FString> Level;
    ExpandLevelFiles(Key, Level);
    for (int32 Index = 1; Index < Level.Num(); ++Index)
      if (VerbFiles.Contains(Level[Index])) Folders.Add(Level[Index], Key);
  }
  if (Folders.IsEmpty()) return;
  TSet<FString> Crowded;  // folders that also hold the folders of a level below theirs
  for (const auto& Entry : StateCache) {
    const FString Key = LevelKeyOf(Entry.Key);
    if (Key.IsEmpty()) continue;
    // The added slash limits the match to levels below this one: "Maps/Town/Night" matches
    // "Maps/Town", but "Maps/Town2" does not.
    for (const auto& Folder : Folders)
      if (Key.StartsWith(Folder.Value + TEXT("/"), ESearchCase::IgnoreCase)) Crowded.Add(Folder.Key);
  }
  if (Crowded.IsEmpty()) return;
  TArray<FString> Out;
  for (const FString& Path : VerbFiles) {
    if (!Crowded.Contains(Path)) {
      Out.Add(Path);
      continue;
    }
    UE_LOG(LogNorvane, Verbose, TEXT("'%s' also holds a level below its own: its level's files go one by one"), *Path);
    const FString& Key = Folders[Path];
    const FString Inside = WithLeadingSlash(Path) + TEXT("/");
    // A file must lie in the folder and also have this level's key, which leaves out the files of
    // the lower level.
    for (const auto& Entry : StateCache)
      if (WithLeadingSlash(Entry.Key).StartsWith(Inside, ESearchCase::IgnoreCase) &&
          LevelKeyOf(Entry.Key).Equals(Key, ESearchCase::IgnoreCase) && !VerbFiles.Contains(Entry.Key) &&
          !Out.Contains(Entry.Key))
        Out.Add(Entry.Key);
  }
  VerbFiles = std::move(Out);
}

// When the command line tool is not found or the list cannot be written, OutOutput is left
// untouched. SubmitLevel passes an empty string and picks its warning by whether it is still
// empty.
bool FNorvaneProvider::RunRelease(const TArray<FString>& Paths, FString& OutOutput) {
  const FString Cli = FNorvaneBootstrap::FindCli();
  FString ListFile;
  if (Cli.IsEmpty() || !WritePathList(TEXT("release"), Paths, ListFile)) return false;
  const FNorvaneRunOutcome Run = RunNorvane(
      Cli, TEXT("revert --paths-from ") + NorvaneQuoteArgument(ListFile) + TEXT(" --json") + ProjectOption());
  // Removed only after the run, which reads the list, and whether or not it succeeded.
  FNorvaneTempFiles::Remove(ListFile);
  OutOutput = Run.OutputForLog();
  return Run.Succeeded();
}

// Releases the checkouts that a level submit left on unchanged files. The cached paths of the
// level are collected, their states are asked for again, and only then is it decided what to
// release.
void FNorvaneProvider::SubmitLevel(const TArray<FString>& VerbFiles) {
  // The external folders the expansion added name their level through its map file; read as a file,
  // a deep level's folder would name a level above it.
  TSet<FString> Folders;
  for (const FString& Path : VerbFiles) {
    if (!Path.EndsWith(TEXT(".umap"), ESearchCase::IgnoreCase)) continue;
    TArray<FString> Level;
    ExpandLevelFiles(LevelKeyOf(Path), Level);
    for (int32 Index = 1; Index < Level.Num(); ++Index) Folders.Add(Level[Index]);
  }
  const TSet<FString> Keys =
      LevelKeysOf(VerbFiles.FilterByPredicate([&](const FString& Path) { return !Folders.Contains(Path); }));
  if (Keys.IsEmpty()) return;
  TArray<FString> Candidates;
  {
    // The lock covers just the collecting and is given up before the wait for the states below.
    FScopeLock Lock(&StateCacheLock);
    for (const auto& Entry : StateCache)
      if (Keys.Contains(LevelKeyOf(Entry.Key))) Candidates.Add(Entry.Key);
  }
  if (Candidates.IsEmpty()) return;
  if (!QueryStatesAndWait(Candidates, 10)) {
    UE_LOG(LogNorvane, Warning, TEXT("could not read level state after the submit; retrying once"));
    if (!QueryStatesAndWait(Candidates, 10)) {
      TArray<FString> Names;
      for (const FString& Key : Keys) Names.AddUnique(LevelNameOfKey(Key));
      Names.Sort([](const FString& A, const FString& B) { return A.Compare(B, ESearchCase::IgnoreCase) < 0; });
      const FString Joined = FString::Join(Names, TEXT(", "));
      UE_LOG(LogNorvane, Warning,
             TEXT("submitted, but Norvane could not confirm which of the level's files are still checked out, so none "
                  "were released. Still held for: %s. Revert the level to release them."),
             *Joined);
      ShowToast(FText::Format(LOCTEXT("Norvane_LevelLocksUnreleased",
                                      "Submitted, but Norvane could not release the level's remaining checkouts ({0}). "
                                      "They are still checked out to you - see the Output Log."),
                              FText::FromString(Joined)),
                false, 8.0f);
      // Without fresh states an edited file could pass for an unchanged one, so nothing is
      // released.
      return;
    }
  }
  TArray<FString> Release;
  {
    FScopeLock Lock(&StateCacheLock);
    for (const FString& Path : Candidates) {
      // The cache was unlocked during the query, so each path is looked up again and one that is
      // gone is skipped.
      const FNorvaneStateRef* Found = StateCache.Find(Path);
      if (!Found) continue;
      const auto F = (*Found)->Fields();
      // The release is a `revert`, which would discard edits, so only unmodified files checked out
      // by this user qualify.
      if (F->State == ENorvaneFileState::CheckedOutByMe && !F->bModified) Release.Add(Path);
    }
  }
  if (Release.IsEmpty()) return;
  if (FNorvaneBootstrap::FindCli().IsEmpty()) {
    UE_LOG(LogNorvane, Warning, TEXT("submitted, but could not release %d unchanged lock(s) on the level"),
           Release.Num());
    return;
  }
  FString Output;
  if (!RunRelease(Release, Output)) {
    if (Output.IsEmpty())
      UE_LOG(LogNorvane, Warning, TEXT("submitted, but could not release %d unchanged lock(s) on the level"),
             Release.Num());
    else
      UE_LOG(LogNorvane, Warning,
             TEXT("submitted, but releasing %d unchanged lock(s) on the level did not succeed: %s"), Release.Num(),
             *Output);
    return;
  }
  UE_LOG(LogNorvane, Display, TEXT("released %d unchanged lock(s) left over from the level submit"), Release.Num());
  // The release changed the states just read, so they are fetched anew before the flag is raised.
  RefreshAndWait();
  QueryStatesAndWait(Release, 10);
  FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
}

void FNorvaneProvider::ReleaseRestored(const TSharedPtr<FJsonObject>& Answer) {
  const TSharedPtr<FJsonObject>* Data = nullptr;
  if (!Answer.IsValid() || !Answer->TryGetObjectField(TEXT("data"), Data) || !Data->IsValid()) return;
  TSet<FString> Released;
  Released.Append(StringsOf(*Data, TEXT("released")));
  TArray<FString> ToRelease;
  // Only what was restored and not yet released remains: restored a and b with a released leaves
  // b.
  for (const FString& Path : StringsOf(*Data, TEXT("restored")))
    if (!Released.Contains(Path)) ToRelease.AddUnique(Path);
  if (ToRelease.IsEmpty()) return;
  FString Output;
  if (RunRelease(ToRelease, Output))
    UE_LOG(LogNorvane, Display, TEXT("released the lock on %d restored file(s)"), ToRelease.Num());
}

#undef LOCTEXT_NAMESPACE
