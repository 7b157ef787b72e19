// One file's revision-control state as the editor sees it: what the service last reported, the
// provider's own local marks and the file's history, and every answer, name, tooltip and icon the
// editor asks of it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "CoreMinimal.h"
#include "ISourceControlState.h"

enum class ENorvaneFileState : uint8 {
  Unknown = 0,
  UpToDate = 1,
  Modified = 2,
  Outdated = 3,
  CheckedOutByMe = 4,
  LockedByOther = 5,
  LockedByMeElsewhere = 6,
  MarkedForAdd = 7,
  MarkedForDelete = 8,
  NotAdded = 9,
  NamingIssue = 10,
  Untracked = 11,
  MovedHere = 12,
  MovedAway = 13,
};

// The service's "status" word, compared without regard to case; anything unlisted is Unknown.
ENorvaneFileState ParseFileState(const FString& Wire);

// Every field of a state at one moment.
struct FNorvaneStateFields {
  ENorvaneFileState State = ENorvaneFileState::Unknown;
  FString Filename;
  FString Holder;
  FString DeviceName;
  FString Reason;
  FString MovedFrom;
  FString MovedTo;
  FString BlockedBy;
  bool bDetected = false;
  int32 HeadRevision = 0;
  bool bWithChanges = false;
  bool bModified = false;
  double LocalModifiedAt = 0;
  bool bLevelHasChanges = false;
  FDateTime TimeStamp;
  // Which verb answer last settled the file (the provider's count of them); 0 for none.
  uint64 SettledByAnswer = 0;
  TArray<FSourceControlRevisionPtr> History;
};

// The fields are published as one immutable snapshot, replaced whole by each update: the editor reads
// a state it was handed without the provider's lock while the service client's thread updates it, and
// each answer reads one snapshot, never a half-written text.
class FNorvaneState final : public ISourceControlState {
 public:
  explicit FNorvaneState(const FString& InFilename);
  explicit FNorvaneState(FNorvaneStateFields Fields);
  FNorvaneState(const FNorvaneState& Other);

  // The fields as they are now.
  std::shared_ptr<const FNorvaneStateFields> Fields() const { return Current.load(); }
  // Publishes changed fields (the provider calls it under its cache lock, so updates never race).
  template <typename F>
  void Update(F&& Edit) {
    const std::shared_ptr<const FNorvaneStateFields> Before = Current.load();
    auto Next = std::make_shared<FNorvaneStateFields>(*Before);
    Edit(*Next);
    if (!Next->Filename.Equals(Before->Filename)) FilenameChanges.fetch_add(1);
    StateNow.store(Next->State);
    Current.store(std::move(Next));
  }
  // The state and how often the file name changed, read without taking a snapshot (the cache's
  // lookups, made for every file the editor draws).
  ENorvaneFileState GetFileState() const { return StateNow.load(); }
  uint32 GetFilenameChanges() const { return FilenameChanges.load(); }

  int32 GetHistorySize() const override;
  FSourceControlRevisionPtr GetHistoryItem(int32 HistoryIndex) const override;
  FSourceControlRevisionPtr FindHistoryRevision(int32 RevisionNumber) const override;
  FSourceControlRevisionPtr FindHistoryRevision(const FString& InRevision) const override;
  FResolveInfo GetResolveInfo() const override { return FResolveInfo(); }
  FSourceControlRevisionPtr GetCurrentRevision() const override;
  FSlateIcon GetIcon() const override;
  FText GetDisplayName() const override;
  FText GetDisplayTooltip() const override;
  // The file name stays valid as long as the state: a caller may hold the names of several states at once.
  const FString& GetFilename() const override;
  // The time stamp stays valid until the calling thread's next call of this operation.
  const FDateTime& GetTimeStamp() const override;
  bool CanCheckIn() const override;
  bool CanCheckout() const override;
  bool IsCheckedOut() const override;
  bool IsCheckedOutOther(FString* Who = nullptr) const override;
  bool IsCheckedOutInOtherBranch(const FString& CurrentBranch = FString()) const override { return false; }
  bool IsModifiedInOtherBranch(const FString& CurrentBranch = FString()) const override { return false; }
  bool IsCheckedOutOrModifiedInOtherBranch(const FString& CurrentBranch = FString()) const override { return false; }
  TArray<FString> GetCheckedOutBranches() const override { return {}; }
  FString GetOtherUserBranchCheckedOuts() const override { return FString(); }
  bool GetOtherBranchHeadModification(FString& HeadBranchOut, FString& ActionOut,
                                      int32& HeadChangeListOut) const override {
    return false;
  }
  bool IsCurrent() const override;
  bool IsSourceControlled() const override;
  bool IsAdded() const override;
  bool IsDeleted() const override;
  bool IsIgnored() const override { return false; }
  bool CanEdit() const override;
  bool CanDelete() const override;
  bool IsUnknown() const override;
  bool IsModified() const override;
  bool CanAdd() const override;
  bool IsConflicted() const override { return false; }
  bool CanRevert() const override;

  // The answers for one snapshot.
  static bool CanCheckIn(const FNorvaneStateFields& F);
  static FText DisplayName(const FNorvaneStateFields& F);
  // The name of the level an external actor or object file belongs to, or empty.
  static FString LevelOfFile(const FString& Filename);

 private:
  std::atomic<std::shared_ptr<const FNorvaneStateFields>> Current;
  std::atomic<ENorvaneFileState> StateNow{ENorvaneFileState::Unknown};
  std::atomic<uint32> FilenameChanges{0};
  // Every spelling of the file name handed out by reference, each kept once for the state's life.
  mutable std::mutex NamesMutex;
  mutable std::deque<FString> HandedOutNames;
};

using FNorvaneStateRef = TSharedRef<FNorvaneState, ESPMode::ThreadSafe>;
