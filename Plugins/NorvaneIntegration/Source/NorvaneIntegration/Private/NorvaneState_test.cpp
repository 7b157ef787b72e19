// A file state's answers, names, tooltips and icons, state by state.
#include "NorvaneState.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using S = ENorvaneFileState;

// One row of the state table: the fields a state is built from and everything it must then answer.
// Rows are aggregate-initialised by position, so a new member belongs at the end with a default,
// as `who` has, or existing rows shift.
struct Case {
  const char* label;
  FNorvaneStateFields fields;
  // CanCheckIn CanCheckout IsCheckedOut IsCheckedOutOther IsCurrent IsSourceControlled CanEdit CanDelete
  // IsModified CanRevert IsAdded IsDeleted IsUnknown CanAdd, one digit each.
  const char* answers;
  const char* name_key;
  const char* name;
  const char* tooltip;  // null: the display name
  const char* icon;     // empty: no icon
  // Null means IsCheckedOutOther must be false and leave the caller's text alone. An empty string
  // means it must be true and write an empty holder, so the two are not interchangeable.
  const char* who = nullptr;
};

// The default file name is an ordinary asset outside the external actor and object folders, so no
// level paragraph joins the tooltip. The edit runs last and can therefore replace any default, the
// file name included.
FNorvaneStateFields With(S state, std::function<void(FNorvaneStateFields&)> edit = nullptr) {
  FNorvaneStateFields f;
  f.State = state;
  f.Filename = TEXT("/work/space/Game/Content/Props/Lamp.uasset");
  if (edit) edit(f);
  return f;
}

// The order of the calls is the order of the digits in Case::answers; changing one without the
// other shifts the meaning of every row. IsCheckedOutOther is asked here without a place for the
// holder, so its null default is exercised too.
std::string Answers(const FNorvaneState& s) {
  std::string out;
  for (bool b : {s.CanCheckIn(), s.CanCheckout(), s.IsCheckedOut(), s.IsCheckedOutOther(), s.IsCurrent(),
                 s.IsSourceControlled(), s.CanEdit(), s.CanDelete(), s.IsModified(), s.CanRevert(), s.IsAdded(),
                 s.IsDeleted(), s.IsUnknown(), s.CanAdd()})
    out += b ? '1' : '0';
  return out;
}

// Gives the table two real files, since the answers for a file moved here depend on whether the
// file on disk can be written. Each test gets its own folder, so parallel runs do not collide.
class StateTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/norvane-state-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    writable_ = folder_ / "writable.uasset";
    read_only_ = folder_ / "read-only.uasset";
    // The temporary stream closes at the end of its statement, so the file exists with its
    // contents before the mode below is changed.
    std::ofstream(writable_) << "w";
    std::ofstream(read_only_) << "r";
    ::chmod(read_only_.c_str(), 0444);
  }
  // Removing the read-only file works because POSIX asks for write permission on the folder, not
  // on the file being unlinked.
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_, writable_, read_only_;
};

// Builds a state from each row and compares all its answers with the row. For example
// "01001101000000" for an up-to-date file reads: CanCheckout, IsCurrent, IsSourceControlled and
// CanDelete are true and the other ten are false.
TEST_F(StateTable, EveryStateAnswersNamesAndShowsItself) {
  // Taken before the table because the rows for moved files capture these by reference; With runs
  // each edit at once, so the references are not used after the row is built.
  const FString ro = FString::FromUtf8(read_only_.string()), rw = FString::FromUtf8(writable_.string());
  const std::vector<Case> cases{
      {"unknown", With(S::Unknown), "00001000000010", "Norvane_Unknown", "Unknown",
       "Norvane has not reported on this file yet.", ""},
      {"up to date", With(S::UpToDate), "01001101000000", "Norvane_UpToDate", "Up to date", nullptr, ""},
      {"modified", With(S::Modified), "01001101100000", "Norvane_Modified", "Modified", nullptr,
       "RevisionControl.ModifiedLocally"},
      {"outdated", With(S::Outdated), "01000101000000", "Norvane_Outdated", "Outdated", nullptr,
       "RevisionControl.NotAtHeadRevision"},
      {"outdated with changes", With(S::Outdated, [](auto& f) { f.bWithChanges = true; }), "01000101100000",
       "Norvane_OutdatedChanged", "Outdated, with local changes", nullptr, "RevisionControl.NotAtHeadRevision"},
      {"checked out", With(S::CheckedOutByMe), "00101111010000", "Norvane_CheckedOut", "Checked out", nullptr,
       "RevisionControl.CheckedOut"},
      {"checked out, modified", With(S::CheckedOutByMe, [](auto& f) { f.bModified = true; }), "10101111110000",
       "Norvane_CheckedOutModified", "Checked out, modified", nullptr, "RevisionControl.CheckedOut"},
      // A level's other file has changes: the map counts as modified, any other file only can be checked in.
      {"checked-out map of a changed level",
       With(S::CheckedOutByMe,
            [](auto& f) {
              // Only IsModified separates this row from the next one: the ninth digit is 1 for the
              // map and 0 for the asset. The name stays "Checked out" in both, as the "modified"
              // wording follows bModified. The upper-case extension checks that a map is
              // recognised whatever its case.
              f.bLevelHasChanges = true;
              f.Filename = TEXT("/w/Game/Content/Maps/Arena.UMAP");
            }),
       "10101111110000", "Norvane_CheckedOut", "Checked out", nullptr, "RevisionControl.CheckedOut"},
      {"checked-out file of a changed level", With(S::CheckedOutByMe, [](auto& f) { f.bLevelHasChanges = true; }),
       "10101111010000", "Norvane_CheckedOut", "Checked out", nullptr, "RevisionControl.CheckedOut"},
      {"locked by another", With(S::LockedByOther, [](auto& f) { f.Holder = TEXT("@bo"); }), "00011100000000",
       "Norvane_LockedByOther", "Checked out by @bo", nullptr, "RevisionControl.CheckedOutByOtherUser", "@bo"},
      {"locked by another with no holder", With(S::LockedByOther), "00011100000000", "Norvane_LockedByOther",
       "Checked out by ", nullptr, "RevisionControl.CheckedOutByOtherUser", ""},
      {"locked by another on a device",
       With(S::LockedByOther,
            [](auto& f) {
              // The device name is what turns the tooltip into a full sentence; the row above with
              // a holder but no device shows just the display name.
              f.Holder = TEXT("@bo");
              f.DeviceName = TEXT("bo-pc");
            }),
       "00011100000000", "Norvane_LockedByOther", "Checked out by @bo",
       "Checked out by @bo on bo-pc. You cannot edit it until they submit or revert.",
       "RevisionControl.CheckedOutByOtherUser", "@bo"},
      {"mine elsewhere", With(S::LockedByMeElsewhere, [](auto& f) { f.DeviceName = TEXT("laptop"); }), "00011100000000",
       "Norvane_Elsewhere", "Checked out by you on laptop", nullptr, "RevisionControl.CheckedOutByOtherUser",
       "you (laptop)"},
      {"mine on an unnamed device", With(S::LockedByMeElsewhere), "00011100000000", "Norvane_ElsewhereNoDevice",
       "Checked out by you on another device", nullptr, "RevisionControl.CheckedOutByOtherUser",
       "you (another device)"},
      {"marked for add", With(S::MarkedForAdd), "10001111011000", "Norvane_MarkedForAdd", "Marked for add", nullptr,
       "RevisionControl.OpenForAdd"},
      {"marked for delete", With(S::MarkedForDelete), "10001101010100", "Norvane_MarkedForDelete", "Marked for delete",
       nullptr, "RevisionControl.MarkedForDelete"},
      {"not added", With(S::NotAdded), "00001000000001", "Norvane_NotAdded", "Not added", nullptr,
       "RevisionControl.NotInDepot"},
      {"naming issue", With(S::NamingIssue, [](auto& f) { f.Reason = TEXT("a name ends with a dot"); }),
       "00001000000000", "Norvane_NamingIssue", "Naming issue", "Naming issue: a name ends with a dot",
       "RevisionControl.NotInDepot"},
      {"naming issue without a reason", With(S::NamingIssue), "00001000000000", "Norvane_NamingIssue", "Naming issue",
       nullptr, "RevisionControl.NotInDepot"},
      {"untracked", With(S::Untracked), "00001000000000", "Norvane_Untracked", "Not in this workspace",
       "Outside the Norvane workspace, so Norvane does not track it.", ""},
      {"moved here, writable",
       With(S::MovedHere,
            [&](auto& f) {
              // The name shows the old file's base name, "Lamp", while the tooltip shows the whole
              // old path. Being writable decides two digits: here CanEdit is 1 and CanCheckout 0,
              // and in the read-only row below they are swapped.
              f.Filename = rw;
              f.MovedFrom = TEXT("Game/Content/Old/Lamp.uasset");
            }),
       "10001111110000", "Norvane_MovedFrom", "Moved from Lamp",
       "Moved from Game/Content/Old/Lamp.uasset. When you submit, the server moves the file and keeps its history, "
       "so everything that happened to it under its old name stays with it.",
       "RevisionControl.Branched"},
      {"moved here, read-only", With(S::MovedHere, [&](auto& f) { f.Filename = ro; }), "11001101110000",
       "Norvane_Moved", "Moved",
       "Moved from another path. When you submit, the server moves the file and keeps its history, so everything "
       "that happened to it under its old name stays with it.",
       "RevisionControl.Branched"},
      {"moved here, detected and blocked",
       With(S::MovedHere,
            [&](auto& f) {
              // Compared with the read-only row above, the blocker clears CanCheckIn and
              // CanCheckout, so 11001101110000 becomes 00001101110000. The tooltip adds the
              // detection paragraph first and the blocker's second. The icon is the one for
              // another user's checkout, yet IsCheckedOutOther stays false because the block is on
              // the original path.
              f.Filename = ro;
              f.bDetected = true;
              f.BlockedBy = TEXT("@bo");
            }),
       "00001101110000", "Norvane_MovedBlocked", "Moved, blocked by @bo",
       "Moved from another path. When you submit, the server moves the file and keeps its history, so everything "
       "that happened to it under its old name stays with it.\n\nNorvane worked this out by matching contents "
       "rather than being told. If the pairing is wrong, the Norvane app can treat it as a separate delete and "
       "add.\n\n@bo has the original checked out, so this move cannot be submitted until they release it.",
       "RevisionControl.CheckedOutByOtherUser"},
      {"moved away", With(S::MovedAway, [](auto& f) { f.MovedTo = TEXT("Game/Content/New/Lamp2.uasset"); }),
       "00001101010000", "Norvane_MovedTo", "Moved to Lamp2", nullptr, ""},
      {"moved away to nowhere known", With(S::MovedAway), "00001101010000", "Norvane_MovedAway", "Moved away", nullptr,
       ""},
  };
  for (const Case& c : cases) {
    // Puts the row's label in each failure message, as all rows share the same expectations below.
    SCOPED_TRACE(c.label);
    const FNorvaneState state(c.fields);
    EXPECT_EQ(Answers(state), c.answers);
    const FText name = state.GetDisplayName();
    EXPECT_EQ(name.ToString().ToUtf8(), c.name);
    EXPECT_EQ(name.GetNamespace().ToUtf8(), "Norvane");
    // The key is checked apart from the text because translations are looked up by namespace and
    // key: two states with similar English words still need their own keys.
    EXPECT_EQ(name.GetKey().ToUtf8(), c.name_key);
    EXPECT_EQ(state.GetDisplayTooltip().ToString().ToUtf8(), c.tooltip ? c.tooltip : c.name);
    const FSlateIcon icon = state.GetIcon();
    EXPECT_EQ(icon.GetStyleName().ToString().ToUtf8(), c.icon);
    if (icon.IsSet()) {
      EXPECT_EQ(icon.GetStyleSetName().ToString().ToUtf8(), "RevisionControlStyle");
    }
    // A marker no state would produce, so a write to the holder's text by a state that is not
    // checked out elsewhere shows up, even a write of an empty string.
    FString who = TEXT("untouched");
    const bool other = state.IsCheckedOutOther(&who);
    EXPECT_EQ(who.ToUtf8(), c.who ? c.who : "untouched");
    EXPECT_EQ(other, c.who != nullptr);
    EXPECT_FALSE(state.IsIgnored());
    EXPECT_FALSE(state.IsConflicted());
  }
}

// The last rows pin the fallback: "untracked" parses to Unknown although the enum has an Untracked
// value, so that state cannot come from the service's word.
TEST(FileState, WireWordsParseWithoutRegardToCase) {
  const std::vector<std::pair<const TCHAR*, S>> words{
      {TEXT("UPTODATE"), S::UpToDate},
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
      {TEXT("movedaway"), S::MovedAway},
      {TEXT("unknown"), S::Unknown},
      {TEXT(""), S::Unknown},
      {TEXT("untracked"), S::Unknown},
      {TEXT("ignored"), S::Unknown},
  };
  for (const auto& [word, state] : words) EXPECT_EQ(ParseFileState(word), state) << FString(word).ToUtf8();
}

// For a level's file the tooltip starts from the display name in each of these states. Unknown
// shows the difference: its own sentence from the table gives way to "Unknown" followed by the
// level paragraph.
TEST(FileState, AFileOfALevelSaysSoWhateverItsState) {
  for (S state : {S::UpToDate, S::Unknown, S::CheckedOutByMe}) {
    const FNorvaneState s(With(
        state, [](auto& f) { f.Filename = TEXT("/w/Game/Content/__ExternalActors__/Maps/Arena/A/BC/XYZ.uasset"); }));
    const FText tip = s.GetDisplayTooltip();
    EXPECT_EQ(tip.GetKey().ToUtf8(), "Norvane_TipInLevel");
    EXPECT_EQ(tip.ToString().ToUtf8(), s.GetDisplayName().ToString().ToUtf8() +
                                           "\n\nPart of level Arena. Norvane checks a level out as a unit, so this "
                                           "file follows the level.");
  }
  // The level is the folder left after dropping the file and the two folders above it.
  // Maps/Arena/A/BC/XYZ.uasset gives Arena, Maps/Arena/A/X.uasset gives Maps, and Arena/A/X.uasset
  // leaves nothing, hence the empty name.
  EXPECT_EQ(FNorvaneState::LevelOfFile(TEXT("/w/Content/__ExternalObjects__/Maps/Arena/A/X.uasset")), TEXT("Maps"));
  EXPECT_TRUE(FNorvaneState::LevelOfFile(TEXT("/w/Content/__ExternalActors__/Arena/A/X.uasset")).IsEmpty());
}

// With no history, an index on either side of the range and the current revision all give an
// invalid pointer, which callers must check before use.
TEST(FileState, HistoryIsLookedUpWithinItsBounds) {
  const FNorvaneState empty(With(S::UpToDate));
  EXPECT_EQ(empty.GetHistorySize(), 0);
  EXPECT_FALSE(empty.GetHistoryItem(-1).IsValid());
  EXPECT_FALSE(empty.GetHistoryItem(0).IsValid());
  EXPECT_FALSE(empty.GetCurrentRevision().IsValid());
  const ISourceControlState::FResolveInfo info = empty.GetResolveInfo();
  EXPECT_TRUE(info.BaseFile.IsEmpty() && info.RemoteRevision.IsEmpty());
}

// A revision that, when asked who it is, has the state's fields replaced (as the service client's
// thread does at any moment) and notes whether the snapshot being searched still existed then.
class FReplacingRevision final : public ISourceControlRevision {
 public:
  // Keeps references, not copies, so the state and the weak pointer must outlive any call to the
  // revision. The weak pointer is by reference because it can be set only after the snapshot
  // holding this revision exists.
  FReplacingRevision(FNorvaneState& InState, std::weak_ptr<const FNorvaneStateFields>& InSearched)
      : State(InState), Searched(InSearched) {}
  bool Get(FString&, EConcurrency::Type) const override { return false; }
  bool GetAnnotated(TArray<FAnnotationLine>&) const override { return false; }
  bool GetAnnotated(FString&) const override { return false; }
  const FString& GetFilename() const override { return Text; }
  int32 GetRevisionNumber() const override {
    Replace();
    return 1;
  }
  const FString& GetRevision() const override {
    Replace();
    return Text;
  }
  const FString& GetDescription() const override { return Text; }
  const FString& GetUserName() const override { return Text; }
  const FString& GetClientSpec() const override { return Text; }
  const FString& GetAction() const override { return Text; }
  TSharedPtr<ISourceControlRevision, ESPMode::ThreadSafe> GetBranchSource() const override { return nullptr; }
  const FDateTime& GetDate() const override { return Date; }
  int32 GetCheckInIdentifier() const override { return 1; }
  int32 GetFileSize() const override { return 0; }
  // Mutable because the interface's getters are const, and it is in those that the replacement
  // happens.
  mutable bool bSearchedWasGone = false;

 private:
  // The new snapshot copies the history's pointers, so this revision lives on in it, but the state
  // drops the old snapshot. That one survives only if the running search holds its own shared
  // pointer; otherwise the weak pointer has expired here.
  void Replace() const {
    State.Update([](FNorvaneStateFields& f) { f.Holder = TEXT("@someone"); });
    bSearchedWasGone = Searched.expired();
  }
  FNorvaneState& State;
  std::weak_ptr<const FNorvaneStateFields>& Searched;
  // Like the revision number 1, this does not match the 7 the test looks for.
  FString Text = TEXT("1");
  FDateTime Date;
};

TEST(FileState, AHistorySearchKeepsItsSnapshotWhileTheFieldsAreReplaced) {
  struct Lookup {
    const char* label;
    std::function<void(const FNorvaneState&)> find;
  };
  const Lookup lookups[] = {
      {"by number", [](const FNorvaneState& s) { s.FindHistoryRevision(7); }},
      {"by text", [](const FNorvaneState& s) { s.FindHistoryRevision(FString(TEXT("7"))); }},
  };
  for (const Lookup& lookup : lookups) {
    FNorvaneState state(With(S::UpToDate));
    std::weak_ptr<const FNorvaneStateFields> searched;
    const auto revision = MakeShared<FReplacingRevision, ESPMode::ThreadSafe>(state, searched);
    state.Update([&](FNorvaneStateFields& f) { f.History.Add(revision); });
    // The shared pointer returned here is a temporary and is gone after this statement. Keeping it
    // in a local would hold the snapshot alive and the test could no longer fail.
    searched = state.Fields();
    lookup.find(state);
    EXPECT_FALSE(revision->bSearchedWasGone) << lookup.label;
  }
}

// The editor holds the names of several states at once (comparing two, sorting a list by name): each
// name it was handed stays that state's own, and stays valid when the state's name changes later.
TEST(FileState, FileNamesHandedOutStayEachStatesOwn) {
  TArray<FSourceControlStateRef> states;
  for (const TCHAR* name : {TEXT("/w/Content/C.uasset"), TEXT("/w/Content/A.uasset"), TEXT("/w/Content/B.uasset")})
    states.Add(MakeShared<FNorvaneState>(name));
  // Bound as references on purpose: a copy would hide a name being overwritten when the next state
  // is asked for its own.
  const FString& first = states[0]->GetFilename();
  const FString& second = states[1]->GetFilename();
  EXPECT_EQ(first.ToUtf8(), "/w/Content/C.uasset");
  EXPECT_EQ(second.ToUtf8(), "/w/Content/A.uasset");
  states.Sort([](const FSourceControlStateRef& a, const FSourceControlStateRef& b) {
    return a->GetFilename().Compare(b->GetFilename(), ESearchCase::CaseSensitive) < 0;
  });
  std::vector<std::string> sorted;
  for (const FSourceControlStateRef& s : states) sorted.push_back(s->GetFilename().ToUtf8());
  EXPECT_EQ(sorted, (std::vector<std::string>{"/w/Content/A.uasset", "/w/Content/B.uasset", "/w/Content/C.uasset"}));

  auto state = MakeShared<FNorvaneState>(TEXT("/w/Content/A.uasset"));
  const FString& before = state->GetFilename();
  // The new name differs only in case, which Update counts as a change since Equals is
  // case-sensitive by default. The earlier reference must go on showing the old spelling.
  state->Update([](FNorvaneStateFields& f) { f.Filename = TEXT("/w/content/a.uasset"); });
  EXPECT_EQ(state->GetFilename().ToUtf8(), "/w/content/a.uasset");
  EXPECT_EQ(before.ToUtf8(), "/w/Content/A.uasset");
}

// Time stamps too: the editor compares those of two states, or sorts a list by them.
TEST(FileState, TimeStampsHandedOutStayEachStatesOwn) {
  TArray<FSourceControlStateRef> states;
  // Added out of order, with the day in the file name as well, so that the sorted names reveal the
  // order of the stamps.
  for (int32 day : {3, 1, 2}) {
    FNorvaneStateFields fields;
    fields.Filename = FString::Printf(TEXT("/w/Content/%d.uasset"), day);
    fields.TimeStamp = FDateTime(2026, 6, day);
    states.Add(MakeShared<FNorvaneState>(std::move(fields)));
  }
  const FDateTime& first = states[0]->GetTimeStamp();
  const FDateTime& second = states[1]->GetTimeStamp();
  EXPECT_EQ(first, FDateTime(2026, 6, 3));
  EXPECT_EQ(second, FDateTime(2026, 6, 1));
  EXPECT_TRUE(states[1]->GetTimeStamp() < states[0]->GetTimeStamp());
  states.Sort([](const FSourceControlStateRef& a, const FSourceControlStateRef& b) {
    return a->GetTimeStamp() < b->GetTimeStamp();
  });
  std::vector<std::string> sorted;
  for (const FSourceControlStateRef& s : states) sorted.push_back(s->GetFilename().ToUtf8());
  EXPECT_EQ(sorted, (std::vector<std::string>{"/w/Content/1.uasset", "/w/Content/2.uasset", "/w/Content/3.uasset"}));
}

TEST(FileState, AHandedOutStateSeesLaterUpdatesAndEachReadIsOneSnapshot) {
  auto state = MakeShared<FNorvaneState>(TEXT("/w/a.uasset"));
  // Shares the object with `state`, so updates made through one are seen through the other without
  // handing the state out again.
  const FSourceControlStateRef handed = state;
  EXPECT_TRUE(handed->IsUnknown());
  // The reader runs while another thread replaces the fields over and over: each answer sees one
  // whole snapshot (holder and device always of the same update).
  std::atomic<int> updates{0};
  // The sole writer, which stands in for the provider's lock: Update loads, edits and stores in
  // separate steps, so two writers could lose each other's changes.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      state->Update([&](FNorvaneStateFields& f) {
        f.State = S::LockedByOther;
        f.Holder = FString::Printf(TEXT("@user%d"), i);
        f.DeviceName = FString::Printf(TEXT("device%d"), i);
      });
      // Counted after the update is published, so when the reader sees 20000 the last fields are
      // already in place.
      updates.store(i + 1);
    }
  });
  while (updates.load() < 20000) {
    const auto f = state->Fields();
    // Until the first update the snapshot is still Unknown, with no holder or device to compare.
    if (f->State != S::LockedByOther) continue;
    // Drops "@user" (5 characters) and "device" (6), leaving the update's number: "@user123" and
    // "device123" both give "123". Different numbers would mean fields of two updates were mixed.
    ASSERT_EQ(f->Holder.RightChop(5), f->DeviceName.RightChop(6));
    // This call takes a snapshot of its own, possibly newer than `f`, so only the part common to
    // all updates is compared.
    const FString tip = handed->GetDisplayTooltip().ToString();
    ASSERT_TRUE(tip.StartsWith(TEXT("Checked out by @user"))) << tip.ToUtf8();
  }
  // Joined before the copy, so that the copy and the original are compared with no update landing
  // in between.
  writer.join();
  EXPECT_TRUE(handed->GetDisplayName().ToString().StartsWith(TEXT("Checked out by @user")));
  const FNorvaneState copy(*state);
  EXPECT_TRUE(copy.GetDisplayName().EqualTo(state->GetDisplayName()));
}

}  // namespace
