/*
 * Holds what is known about one file under revision control and answers the editor's questions
 * about it: icon, texts, history and which actions are possible. The facts sit in a snapshot that
 * is replaced as a whole, and a method loads it once and answers from that, so one answer does not
 * mix two updates. ParseFileState turns the words of the `norvane` command into the enum on which
 * most answers switch. GetFilename and GetTimeStamp return references and therefore keep storage
 * of their own, because the snapshot behind them may go away.
 */
#include "NorvaneState.h"

#include <unordered_map>

#include "HAL/FileManager.h"
#include "ISourceControlRevision.h"
#include "Misc/Paths.h"
#include "RevisionControlStyle/RevisionControlStyle.h"

#define LOCTEXT_NAMESPACE "Norvane"

namespace {

using S = ENorvaneFileState;

// The wire words in the order they are compared; Untracked has none.
const TPair<const TCHAR*, ENorvaneFileState> WireWords[] = {
    {TEXT("unknown"), S::Unknown},
    {TEXT("upToDate"), S::UpToDate},
    {TEXT("modified"), S::Modified},
    {TEXT("outdated"), S::Outdated},
    {TEXT("checkedOutByMe"), S::CheckedOutByMe},
    {TEXT("lockedByOther"), S::LockedByOther},
    {TEXT("lockedByMeElsewhere"), S::LockedByMeElsewhere},
    {TEXT("markedForAdd"), S::MarkedForAdd},
    {TEXT("markedForDelete"), S::MarkedForDelete},
    {TEXT("notAdded"), S::NotAdded},
    {TEXT("namingIssue"), S::NamingIssue},
    {TEXT("movedHere"), S::MovedHere},
    {TEXT("movedAway"), S::MovedAway},
};

// Asks the disk at each call, so an answer built on it can change without any update of the state.
bool IsReadOnly(const FNorvaneStateFields& F) {
  return IFileManager::Get().IsReadOnly(*F.Filename);
}

bool SourceControlled(const FNorvaneStateFields& F) {
  switch (F.State) {
    case S::Unknown:
    case S::NotAdded:
    case S::NamingIssue:
    case S::Untracked:
      return false;
    // States not listed above count as controlled, so a new enum value that should not must be
    // added to the list.
    default:
      return true;
  }
}

// A lock the user holds on another device counts as someone else's, since the file cannot be
// worked on from here either.
bool CheckedOutOther(const FNorvaneStateFields& F) {
  return F.State == S::LockedByOther || F.State == S::LockedByMeElsewhere;
}

FText Plain(const FString& Text) {
  return FText::FromString(Text);
}

}  // namespace

// Ignores case, and reads a word that is not in the table as Unknown, so an unfamiliar answer does
// not fail.
ENorvaneFileState ParseFileState(const FString& Wire) {
  for (const auto& Word : WireWords)
    if (Wire.Equals(Word.Key, ESearchCase::IgnoreCase)) return Word.Value;
  return S::Unknown;
}

// Sets only the name and the time; the other fields keep the defaults of FNorvaneStateFields.
FNorvaneState::FNorvaneState(const FString& InFilename) {
  auto Initial = std::make_shared<FNorvaneStateFields>();
  Initial->Filename = InFilename;
  Initial->TimeStamp = FDateTime::Now();
  Current.store(std::move(Initial));
}

FNorvaneState::FNorvaneState(FNorvaneStateFields Fields) {
  // Must come before the next line, which moves Fields away.
  StateNow.store(Fields.State);
  Current.store(std::make_shared<const FNorvaneStateFields>(std::move(Fields)));
}

// Shares the other state's snapshot and does not copy its fields. StateNow is taken from that same
// snapshot, so the two agree even if Other is updated meanwhile. The names Other has handed out
// stay with it.
FNorvaneState::FNorvaneState(const FNorvaneState& Other) : ISourceControlState() {
  const auto Fields = Other.Current.load();
  StateNow.store(Fields->State);
  Current.store(Fields);
}

// ---- history ----

int32 FNorvaneState::GetHistorySize() const {
  return Fields()->History.Num();
}

FSourceControlRevisionPtr FNorvaneState::GetHistoryItem(int32 HistoryIndex) const {
  const auto F = Fields();
  // An index out of range gives null.
  return F->History.IsValidIndex(HistoryIndex) ? F->History[HistoryIndex] : nullptr;
}

// The snapshot is held for the whole search: an update on another thread may replace it meanwhile.
FSourceControlRevisionPtr FNorvaneState::FindHistoryRevision(int32 RevisionNumber) const {
  const auto F = Fields();
  for (const FSourceControlRevisionPtr& Revision : F->History)
    if (Revision.IsValid() && Revision->GetRevisionNumber() == RevisionNumber) return Revision;
  return nullptr;
}

// Compares the revision's text, which FromLogEntry makes from the number, so "7" finds revision 7.
FSourceControlRevisionPtr FNorvaneState::FindHistoryRevision(const FString& InRevision) const {
  const auto F = Fields();
  for (const FSourceControlRevisionPtr& Revision : F->History)
    if (Revision.IsValid() && Revision->GetRevision().Equals(InRevision, ESearchCase::IgnoreCase)) return Revision;
  return nullptr;
}

// The first item is the newest one, by the order FetchHistory sorts in. It says nothing about
// which revision is on disk, and is null until a history has been fetched.
FSourceControlRevisionPtr FNorvaneState::GetCurrentRevision() const {
  const auto F = Fields();
  return F->History.IsEmpty() ? nullptr : F->History[0];
}

// ---- presentation ----

FSlateIcon FNorvaneState::GetIcon() const {
  const auto F = Fields();
  const TCHAR* Style = nullptr;
  switch (F->State) {
    case S::Modified:
      Style = TEXT("RevisionControl.ModifiedLocally");
      break;
    case S::Outdated:
      Style = TEXT("RevisionControl.NotAtHeadRevision");
      break;
    case S::CheckedOutByMe:
      Style = TEXT("RevisionControl.CheckedOut");
      break;
    case S::LockedByOther:
    case S::LockedByMeElsewhere:
      Style = TEXT("RevisionControl.CheckedOutByOtherUser");
      break;
    case S::MarkedForAdd:
      Style = TEXT("RevisionControl.OpenForAdd");
      break;
    case S::MarkedForDelete:
      Style = TEXT("RevisionControl.MarkedForDelete");
      break;
    case S::NotAdded:
    case S::NamingIssue:
      Style = TEXT("RevisionControl.NotInDepot");
      break;
    case S::MovedHere:
      // A blocked move borrows the icon of a file someone else has checked out, because it cannot
      // be submitted for the same reason.
      Style = F->BlockedBy.IsEmpty() ? TEXT("RevisionControl.Branched") : TEXT("RevisionControl.CheckedOutByOtherUser");
      break;
    default:
      // Files that are up to date, untracked, moved away or unknown land here and show no icon.
      return FSlateIcon();
  }
  return FSlateIcon(FRevisionControlStyleManager::GetStyleSetName(), FName(Style));
}

// Works on a snapshot handed in, so GetDisplayTooltip can take the name and the rest of its text
// from the same one.
FText FNorvaneState::DisplayName(const FNorvaneStateFields& F) {
  switch (F.State) {
    case S::UpToDate:
      return LOCTEXT("Norvane_UpToDate", "Up to date");
    case S::Modified:
      return LOCTEXT("Norvane_Modified", "Modified");
    case S::Outdated:
      return F.bWithChanges ? LOCTEXT("Norvane_OutdatedChanged", "Outdated, with local changes")
                            : LOCTEXT("Norvane_Outdated", "Outdated");
    case S::CheckedOutByMe:
      return F.bModified ? LOCTEXT("Norvane_CheckedOutModified", "Checked out, modified")
                         : LOCTEXT("Norvane_CheckedOut", "Checked out");
    case S::LockedByOther:
      return FText::Format(LOCTEXT("Norvane_LockedByOther", "Checked out by {0}"), Plain(F.Holder));
    case S::LockedByMeElsewhere:
      if (!F.DeviceName.IsEmpty())
        return FText::Format(LOCTEXT("Norvane_Elsewhere", "Checked out by you on {0}"), Plain(F.DeviceName));
      return LOCTEXT("Norvane_ElsewhereNoDevice", "Checked out by you on another device");
    case S::MarkedForAdd:
      return LOCTEXT("Norvane_MarkedForAdd", "Marked for add");
    case S::MarkedForDelete:
      return LOCTEXT("Norvane_MarkedForDelete", "Marked for delete");
    case S::NotAdded:
      return LOCTEXT("Norvane_NotAdded", "Not added");
    case S::NamingIssue:
      return LOCTEXT("Norvane_NamingIssue", "Naming issue");
    case S::Untracked:
      return LOCTEXT("Norvane_Untracked", "Not in this workspace");
    case S::MovedHere:
      // The blocker comes before the origin, since it is what keeps the user from submitting; the
      // tooltip has room for both.
      if (!F.BlockedBy.IsEmpty())
        return FText::Format(LOCTEXT("Norvane_MovedBlocked", "Moved, blocked by {0}"), Plain(F.BlockedBy));
      // Only the base name is shown: "Content/Old/Rock.uasset" reads "Moved from Rock". The
      // tooltip gives the path in full.
      if (!F.MovedFrom.IsEmpty())
        return FText::Format(LOCTEXT("Norvane_MovedFrom", "Moved from {0}"),
                             Plain(FPaths::GetBaseFilename(F.MovedFrom)));
      return LOCTEXT("Norvane_Moved", "Moved");
    case S::MovedAway:
      if (!F.MovedTo.IsEmpty())
        return FText::Format(LOCTEXT("Norvane_MovedTo", "Moved to {0}"), Plain(FPaths::GetBaseFilename(F.MovedTo)));
      return LOCTEXT("Norvane_MovedAway", "Moved away");
    case S::Unknown:
    default:
      return LOCTEXT("Norvane_Unknown", "Unknown");
  }
}

FText FNorvaneState::GetDisplayName() const {
  return DisplayName(*Fields());
}

// Finds the level a file belongs to from its place under one of the two external folders, or
// returns an empty text when it is under neither.
FString FNorvaneState::LevelOfFile(const FString& Filename) {
  for (const TCHAR* Marker : {TEXT("/__ExternalActors__/"), TEXT("/__ExternalObjects__/")}) {
    const int32 At = Filename.Find(Marker, ESearchCase::IgnoreCase);
    if (At < 0) continue;
    TArray<FString> Parts;
    Filename.RightChop(At + FCString::Strlen(Marker)).ParseIntoArray(Parts, TEXT("/"), true);
    // The last three parts are two folders and the file, and the one before them is the level.
    // After the marker, "Maps/Town/0/AB/X.uasset" has five parts, so index 5 - 4 = 1 gives "Town".
    // With fewer than four parts the next marker is tried.
    if (Parts.Num() >= 4) return Parts[Parts.Num() - 4];
  }
  return FString();
}

FText FNorvaneState::GetDisplayTooltip() const {
  const auto F = Fields();
  const FText Name = DisplayName(*F);
  const FString Level = LevelOfFile(F->Filename);
  // Checked before the state, so a file inside a level gets this text whatever its state; the name
  // in front still tells who holds it.
  if (!Level.IsEmpty())
    return FText::Format(LOCTEXT("Norvane_TipInLevel",
                                 "{0}\n\nPart of level {1}. Norvane checks a level out as a unit, so this file follows "
                                 "the level."),
                         Name, Plain(Level));
  switch (F->State) {
    case S::Unknown:
      return LOCTEXT("Norvane_TipUnknown", "Norvane has not reported on this file yet.");
    case S::LockedByOther:
      if (F->DeviceName.IsEmpty()) return Name;
      return FText::Format(
          LOCTEXT("Norvane_TipLocked", "Checked out by {0} on {1}. You cannot edit it until they submit or revert."),
          Plain(F->Holder), Plain(F->DeviceName));
    case S::NamingIssue:
      if (F->Reason.IsEmpty()) return Name;
      return FText::Format(LOCTEXT("Norvane_TipNaming", "Naming issue: {0}"), Plain(F->Reason));
    case S::Untracked:
      return LOCTEXT("Norvane_TipUntracked", "Outside the Norvane workspace, so Norvane does not track it.");
    case S::MovedHere: {
      FText Tip = FText::Format(LOCTEXT("Norvane_TipMoved",
                                        "Moved from {0}. When you submit, the server moves the file and keeps its "
                                        "history, so everything that happened to it under its old name stays with it."),
                                Plain(F->MovedFrom.IsEmpty() ? FString(TEXT("another path")) : F->MovedFrom));
      // Each addition takes the text so far as {0}, so a move that was both detected and blocked
      // shows three paragraphs in this order.
      if (F->bDetected)
        Tip = FText::Format(LOCTEXT("Norvane_TipMovedDetected",
                                    "{0}\n\nNorvane worked this out by matching contents rather than being told. If "
                                    "the pairing is wrong, the Norvane app can treat it as a separate delete and add."),
                            Tip);
      if (!F->BlockedBy.IsEmpty())
        Tip = FText::Format(LOCTEXT("Norvane_TipMovedBlocked",
                                    "{0}\n\n{1} has the original checked out, so this move cannot be submitted until "
                                    "they release it."),
                            Tip, Plain(F->BlockedBy));
      return Tip;
    }
    default:
      return Name;
  }
}

// A reference into a list that only grows (by the few spellings callers use): a name handed out is
// never overwritten, neither by another state's name nor by a later change of this one.
const FString& FNorvaneState::GetFilename() const {
  const auto F = Fields();
  std::lock_guard Lock(NamesMutex);
  // Looks from the newest name back, as the current spelling is usually the last one added. The
  // comparison is case-sensitive, so a spelling that differs only in case gets an entry of its
  // own.
  for (auto Name = HandedOutNames.rbegin(); Name != HandedOutNames.rend(); ++Name)
    if (Name->Equals(F->Filename)) return *Name;
  // HandedOutNames must be a container that leaves its elements in place when it grows. A vector
  // would move them and break the references already returned.
  return HandedOutNames.emplace_back(F->Filename);
}

// A copy of this thread's own for each state: an update on another thread never writes what a caller
// reads, and the stamps of two states held at once (compared, sorted by) stay each state's own. A
// copy stays valid until this thread asks the same state again.
const FDateTime& FNorvaneState::GetTimeStamp() const {
  thread_local std::unordered_map<const FNorvaneState*, FDateTime> Copies;
  // References to elements of an unordered_map survive a rehash, so adding another state's copy
  // does not disturb this one.
  FDateTime& Copy = Copies[this];
  Copy = Fields()->TimeStamp;
  return Copy;
}

// ---- answers per state ----

bool FNorvaneState::CanCheckIn(const FNorvaneStateFields& F) {
  switch (F.State) {
    case S::CheckedOutByMe:
      // A checked-out file without changes of its own can still go in when its level has changes,
      // because a level is handled as a unit.
      return F.bModified || F.bLevelHasChanges;
    case S::MarkedForAdd:
    case S::MarkedForDelete:
      return true;
    case S::MovedHere:
      // A move can be submitted unless someone has the original checked out.
      return F.BlockedBy.IsEmpty();
    default:
      return false;
  }
}

bool FNorvaneState::CanCheckIn() const {
  return CanCheckIn(*Fields());
}

bool FNorvaneState::CanCheckout() const {
  const auto F = Fields();
  switch (F->State) {
    case S::UpToDate:
    case S::Modified:
    case S::Outdated:
      return true;
    case S::MovedHere:
      // A moved file needs a check-out only while it is read-only on disk. Once it is writable,
      // CanEdit answers true for it instead.
      return F->BlockedBy.IsEmpty() && IsReadOnly(*F);
    default:
      return false;
  }
}

bool FNorvaneState::IsCheckedOut() const {
  return Fields()->State == S::CheckedOutByMe;
}

// Who may be null, and is written only when the answer is true. For the user's own lock elsewhere
// it names the device, so "Studio" gives "you (Studio)".
bool FNorvaneState::IsCheckedOutOther(FString* Who) const {
  const auto F = Fields();
  if (!CheckedOutOther(*F)) return false;
  if (Who) {
    if (F->State == S::LockedByOther)
      *Who = F->Holder;
    else
      *Who = F->DeviceName.IsEmpty() ? FString(TEXT("you (another device)"))
                                     : FString::Printf(TEXT("you (%s)"), *F->DeviceName);
  }
  return true;
}

// Only Outdated counts as behind, so a file with an unknown state is reported as current.
bool FNorvaneState::IsCurrent() const {
  return Fields()->State != S::Outdated;
}

bool FNorvaneState::IsSourceControlled() const {
  return SourceControlled(*Fields());
}

bool FNorvaneState::IsAdded() const {
  return Fields()->State == S::MarkedForAdd;
}

bool FNorvaneState::IsDeleted() const {
  return Fields()->State == S::MarkedForDelete;
}

// A file that is up to date or modified is not editable here until it has been checked out;
// CanCheckout offers that step.
bool FNorvaneState::CanEdit() const {
  const auto F = Fields();
  switch (F->State) {
    case S::CheckedOutByMe:
    case S::MarkedForAdd:
      return true;
    case S::MovedHere:
      return !IsReadOnly(*F);
    default:
      return false;
  }
}

bool FNorvaneState::CanDelete() const {
  const auto F = Fields();
  // Leaves out files that Norvane does not control and files locked elsewhere, by the user or by
  // others.
  return SourceControlled(*F) && !CheckedOutOther(*F);
}

bool FNorvaneState::IsUnknown() const {
  return Fields()->State == S::Unknown;
}

bool FNorvaneState::IsModified() const {
  const auto F = Fields();
  switch (F->State) {
    case S::Modified:
    // A moved file counts as changed even when its contents are the same, since the move itself is
    // waiting to be submitted.
    case S::MovedHere:
      return true;
    case S::Outdated:
      return F->bWithChanges;
    case S::CheckedOutByMe:
      // Changes somewhere in a level are shown on its .umap file only, so its other files are not
      // all marked as modified. CanCheckIn has no such limit.
      return F->bModified || (F->bLevelHasChanges && F->Filename.EndsWith(TEXT(".umap"), ESearchCase::IgnoreCase));
    default:
      return false;
  }
}

bool FNorvaneState::CanAdd() const {
  // A file with a naming issue is not offered for adding, although it is not controlled either.
  return Fields()->State == S::NotAdded;
}

// Covers files with a pending action. A file modified without a check-out is not among them, while
// a moved one is, even when its submission is blocked.
bool FNorvaneState::CanRevert() const {
  switch (Fields()->State) {
    case S::CheckedOutByMe:
    case S::MarkedForAdd:
    case S::MarkedForDelete:
    case S::MovedHere:
    case S::MovedAway:
      return true;
    default:
      return false;
  }
}

#undef LOCTEXT_NAMESPACE
