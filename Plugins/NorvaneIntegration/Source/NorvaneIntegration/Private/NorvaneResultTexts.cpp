// The texts that tell the user how a verb went: the success text, which counts files and names
// levels, and the failure text, which turns the command line's sentence for a terminal into one for
// the editor, with the editor's own advice.
#include "NorvaneProvider.h"

#define LOCTEXT_NAMESPACE "Norvane"

// Picks the sentence by operation name, and by the number of levels for check-out and revert. An
// operation with no sentence here gets an unset result.
TOptional<FText> FNorvaneProvider::DescribeSuccess(const FName& OperationName, const TSharedPtr<FJsonObject>& Answer,
                                                   int32 FilesGiven, const TSet<FString>& LevelNames) {
  int32 Count = FilesGiven;
  const TSharedPtr<FJsonObject>* Data = nullptr;
  const TArray<TSharedPtr<FJsonValue>>* Paths = nullptr;
  // The files reported under data.paths win over the number given. When data is itself an array
  // the count is 0, and in any other case, a null answer included, FilesGiven stands.
  if (Answer.IsValid() && Answer->TryGetObjectField(TEXT("data"), Data) && Data->IsValid() &&
      (*Data)->TryGetArrayField(TEXT("paths"), Paths))
    Count = Paths->Num();
  else if (Answer.IsValid() && Answer->TryGetArrayField(TEXT("data"), Paths))
    Count = 0;  // the command found nothing to act on
  const int32 Levels = LevelNames.Num();
  // The name is filled in only for exactly one level. Without a level the texts count files, and
  // with several they give the number of levels.
  const FText LevelName = Levels == 1 ? FText::FromString(LevelNames.Array()[0]) : FText();
  const auto Is = [&](const TCHAR* Name) { return OperationName == FName(Name); };
  if (Is(TEXT("CheckOut"))) {
    if (Levels == 1)
      return FText::Format(LOCTEXT("Norvane_DidCheckOutLevel", "Checked out level {0} - {1} file(s)."), LevelName,
                           Count);
    if (Levels == 0) return FText::Format(LOCTEXT("Norvane_DidCheckOut", "Checked out {0} file(s)."), Count);
    return FText::Format(LOCTEXT("Norvane_DidCheckOutLevels", "Checked out {0} levels - {1} file(s)."), Levels, Count);
  }
  if (Is(TEXT("CheckIn"))) return FText::Format(LOCTEXT("Norvane_DidSubmit", "Submitted {0} file(s)."), Count);
  if (Is(TEXT("Revert"))) {
    if (Levels == 1) return FText::Format(LOCTEXT("Norvane_DidRevertLevel", "Reverted level {0}."), LevelName);
    if (Levels == 0) return FText::Format(LOCTEXT("Norvane_DidRevert", "Reverted {0} file(s)."), Count);
    return FText::Format(LOCTEXT("Norvane_DidRevertLevels", "Reverted {0} levels."), Levels);
  }
  if (Is(TEXT("MarkForAdd"))) return FText::Format(LOCTEXT("Norvane_DidAdd", "Marked {0} file(s) to be added."), Count);
  if (Is(TEXT("Delete")))
    return FText::Format(LOCTEXT("Norvane_DidDelete", "Marked {0} file(s) to be deleted."), Count);
  if (Is(TEXT("Sync"))) return FText::Format(LOCTEXT("Norvane_DidSync", "Updated {0} file(s)."), Count);
  return {};
}

// Keeps the first Cut characters, drops blanks, semicolons and commas from the end, and closes
// with a full stop. "File is locked; run x" cut at 14 gives "File is locked."; an empty rest stays
// empty.
FString FNorvaneProvider::TrimCliHint(const FString& Text, int32 Cut) {
  FString Out = Text.Left(Cut).TrimEnd();
  while (Out.EndsWith(TEXT(";")) || Out.EndsWith(TEXT(","))) Out = Out.LeftChop(1).TrimEnd();
  if (!Out.IsEmpty() && !Out.EndsWith(TEXT("."))) Out += TEXT(".");
  return Out;
}

FText FNorvaneProvider::DescribeFailure(const FString& Error, int32 Code, const FString& Needs,
                                        const FName& OperationName) {
  FString T = Error;
  // Only a plain a to z is raised, by its offset from 'a'. The emptiness test must come first,
  // because T[0] is read.
  if (!T.IsEmpty() && T[0] >= U'a' && T[0] <= U'z') T[0] = T[0] - U'a' + U'A';
  const int32 Run = T.Find(TEXT("; run "), ESearchCase::CaseSensitive);
  const int32 Pass = T.Find(TEXT("; pass "), ESearchCase::CaseSensitive);
  // Cuts at whichever hint comes first. A hint that is absent has a negative position, which
  // std::min would pick, so that case is sorted out before: Run 20 and Pass -1 cut at 20.
  if (Run >= 0 || Pass >= 0) T = TrimCliHint(T, Run < 0 ? Pass : Pass < 0 ? Run : std::min(Run, Pass));

  const bool bForce = Needs.Equals(TEXT("force"), ESearchCase::IgnoreCase);
  // Advice for "force" depends on the operation and is tried before the exit code. A "force" on
  // another operation still falls through to the texts for codes 3 and 5.
  const TCHAR* Advice = nullptr;
  if (bForce && OperationName == FName(TEXT("Revert")))
    Advice = TEXT(
        "Nothing was discarded. Norvane found changes the editor had not seen yet - choose Revision Control > "
        "Refresh, then Revert again to discard them.");
  else if (bForce && OperationName == FName(TEXT("Sync")))
    Advice = TEXT(
        "Nothing was downloaded. To take the server's version, Revert those files first - that discards "
        "your changes to them.");
  else if (Code == 3)
    Advice = TEXT("Sign in from the Norvane app.");
  else if (Code == 5)
    Advice = TEXT("Link this folder from the Norvane app.");
  return FText::FromString(Advice ? T + TEXT(" ") + Advice : T);
}

#undef LOCTEXT_NAMESPACE
