// The provider's state traffic with the service: states, status and refresh requests, the merging of
// their answers into the cache, the service's events and the waits of callers that block.
#include "Dom/JsonValue.h"
#include "HAL/PlatformAtomics.h"
#include "HAL/PlatformProcess.h"
#include "HAL/PlatformTime.h"
#include "Misc/ScopeLock.h"
#include "NorvaneLog.h"
#include "NorvaneProvider.h"
#include "NorvaneRevision.h"

namespace {

// One wait for one reply: its own event and result, shared by the waiter and the reply callback, so a
// callback that comes after the waiter gave up touches only this record, never an event the pool has
// since handed to another waiter.
struct FNorvaneWait {
  FNorvaneWait() : Event(FPlatformProcess::GetSynchEventFromPool(false)) {}
  ~FNorvaneWait() { FPlatformProcess::ReturnSynchEventToPool(Event); }
  FNorvaneWait(const FNorvaneWait&) = delete;
  FNorvaneWait& operator=(const FNorvaneWait&) = delete;
  void Finish(bool bResult) {
    bOk.exchange(bResult);
    Event->Trigger();
  }
  FEvent* Event;
  std::atomic<bool> bOk{false};
};

uint32 Milliseconds(double Seconds) {
  return static_cast<uint32>(std::max(0.0, Seconds * 1000.0));
}

}  // namespace

void FNorvaneProvider::RequestStates(const TArray<FString>& Paths, TFunction<void(bool)> OnDone) {
  FNorvaneDaemonClient* Client = nullptr;
  uint64 AskedAfter = 0;
  {
    FScopeLock Lock(&StateCacheLock);
    Client = DaemonClient.Get();
    AskedAfter = VerbAnswersApplied;
  }
  if (Client == nullptr || Paths.IsEmpty()) {
    if (OnDone) OnDone(false);
    return;
  }
  TArray<TSharedPtr<FJsonValue>> List;
  List.Reserve(Paths.Num());
  for (const FString& Path : Paths) List.Add(MakeShared<FJsonValueString>(Path));
  TSharedPtr<FJsonObject> Params = MakeShared<FJsonObject>();
  Params->SetArrayField(TEXT("paths"), List);
  Client->Send(TEXT("states"), Params,
               FNorvaneReplyCallback::CreateLambda([this, Paths, OnDone, AskedAfter](const FNorvaneReply& Reply) {
                 bool bResult = false;
                 {
                   FScopeLock Lock(&StateCacheLock);
                   for (const FString& Path : Paths) InFlightPaths.Remove(Path);
                   bResult = ApplyStates(Reply, AskedAfter);
                 }
                 if (OnDone) OnDone(bResult);
               }));
}

bool FNorvaneProvider::ApplyStates(const FNorvaneReply& Reply, uint64 AskedAfter) {
  const TSharedPtr<FJsonObject>* States = nullptr;
  if (!Reply.bOk || !Reply.Data.IsValid() || !Reply.Data->TryGetObjectField(TEXT("states"), States) ||
      !States->IsValid())
    return false;
  FScopeLock Lock(&StateCacheLock);
  double ConfirmedRefreshStart = 0;
  {
    FScopeLock Refresh(&RefreshLock);
    ConfirmedRefreshStart = LastCompletedRefreshStart;
  }
  const FDateTime Now = FDateTime::Now();
  for (const auto& Entry : (*States)->Values) {
    const TSharedPtr<FJsonObject>* Found = nullptr;
    if (!Entry.Value.IsValid() || !Entry.Value->TryGetObject(Found) || !Found->IsValid()) continue;
    const FJsonObject& Value = **Found;
    const FNorvaneStateRef State = FindOrAddState(Entry.Key);
    FString Status;
    Value.TryGetStringField(TEXT("status"), Status);
    if (State->Fields()->SettledByAnswer > AskedAfter) {
      UE_LOG(LogNorvane, Verbose, TEXT("daemon says %s is %s, but a verb settled it after the question"), *Entry.Key,
             *Status);
      continue;
    }
    UE_LOG(LogNorvane, Verbose, TEXT("daemon says %s is %s (cache had %d)"), *Entry.Key, *Status,
           static_cast<int32>(State->GetFileState()));
    State->Update([&](FNorvaneStateFields& F) {
      const ENorvaneFileState Before = F.State;
      const FString HolderBefore = F.Holder;
      F.State = ParseFileState(Status);
      Value.TryGetStringField(TEXT("holder"), F.Holder);
      // A device name comes with this user's own check-out elsewhere, or from a refusal naming the
      // holder's device: one kept from before belongs to that lock, not to a later one of another.
      if (!Value.TryGetStringField(TEXT("deviceName"), F.DeviceName) &&
          (F.State != Before || !F.Holder.Equals(HolderBefore, ESearchCase::IgnoreCase)))
        F.DeviceName.Empty();
      Value.TryGetStringField(TEXT("reason"), F.Reason);
      F.MovedFrom.Empty();
      F.MovedTo.Empty();
      F.BlockedBy.Empty();
      F.bDetected = false;
      Value.TryGetStringField(TEXT("from"), F.MovedFrom);
      Value.TryGetStringField(TEXT("to"), F.MovedTo);
      Value.TryGetStringField(TEXT("blockedBy"), F.BlockedBy);
      Value.TryGetBoolField(TEXT("detected"), F.bDetected);
      bool bModified = false;
      Value.TryGetBoolField(TEXT("modified"), bModified);
      // A save in the editor newer than the last confirmed refresh keeps the file marked.
      if (bModified)
        F.bModified = true;
      else if (ConfirmedRefreshStart > F.LocalModifiedAt)
        F.bModified = false;
      Value.TryGetBoolField(TEXT("withChanges"), F.bWithChanges);
      double Head = 0;
      if (Value.TryGetNumberField(TEXT("headRevision"), Head)) F.HeadRevision = FNorvaneRevision::ClampedInt32(Head);
      F.TimeStamp = Now;
    });
  }
  FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
  return true;
}

bool FNorvaneProvider::QueryStatesAndWait(const TArray<FString>& Paths, double Seconds) {
  if (!DaemonClient.IsValid() || Paths.IsEmpty()) return false;
  bool bResult = true;
  for (int32 Start = 0; Start < Paths.Num(); Start += StatesBatch) {
    const int32 Count = std::min(StatesBatch, Paths.Num() - Start);
    const TArray<FString> Batch(Paths.GetData() + Start, Count);
    const TSharedPtr<FNorvaneWait> Wait = MakeShared<FNorvaneWait>();
    RequestStates(Batch, [Wait](bool bOk) { Wait->Finish(bOk); });
    const bool bTriggered = Wait->Event->Wait(Milliseconds(Seconds));
    if (!bTriggered)
      UE_LOG(LogNorvane, Warning, TEXT("the daemon did not answer a status query within %.0fs"), Seconds);
    bResult = bResult && bTriggered && Wait->bOk.load();
  }
  return bResult;
}

void FNorvaneProvider::RefreshAndWait() {
  FNorvaneDaemonClient* Client = nullptr;
  {
    FScopeLock Lock(&StateCacheLock);
    Client = DaemonClient.Get();
  }
  if (Client == nullptr) return;
  const double Start = FPlatformTime::Seconds();
  const TSharedPtr<FNorvaneWait> Wait = MakeShared<FNorvaneWait>();
  TSharedPtr<FJsonObject> Params = MakeShared<FJsonObject>();
  Params->SetBoolField(TEXT("wait"), true);
  // Only a rescan the service says it completed confirms the states it answers from then on; one it
  // has only started does not, nor one that failed (its answers still come from the scan before).
  Client->Send(TEXT("refresh"), Params, FNorvaneReplyCallback::CreateLambda([Wait](const FNorvaneReply& Reply) {
                 bool bCompleted = false;
                 FString Failure;
                 if (Reply.bOk && Reply.Data.IsValid()) {
                   Reply.Data->TryGetBoolField(TEXT("completed"), bCompleted);
                   Reply.Data->TryGetStringField(TEXT("error"), Failure);
                 }
                 Wait->Finish(bCompleted && Failure.IsEmpty());
               }));
  const double WaitFrom = FPlatformTime::Seconds();
  const bool bTriggered = Wait->Event->Wait(15000);
  const double Waited = FPlatformTime::Seconds() - WaitFrom;
  {
    FScopeLock Lock(&RefreshLock);
    LastRefreshAttempt = FPlatformTime::Seconds();
    if (bTriggered && Wait->bOk.load()) LastCompletedRefreshStart = std::max(LastCompletedRefreshStart, Start);
  }
  if (!bTriggered)
    UE_LOG(LogNorvane, Warning, TEXT("the daemon did not finish a refresh within %.0fs; working from what we have"),
           15.0);
  else if (Waited > 0.25)
    UE_LOG(LogNorvane, Display, TEXT("workspace rescan took %.2fs"), Waited);
  else
    UE_LOG(LogNorvane, Verbose, TEXT("workspace rescan took %.2fs"), Waited);
}

void FNorvaneProvider::RefreshIfStale(double Seconds) {
  if (!DaemonClient.IsValid()) return;
  {
    FScopeLock Lock(&RefreshLock);
    const double Now = FPlatformTime::Seconds();
    if (Now - LastRefreshAttempt < Seconds) return;
    LastRefreshAttempt = Now;
  }
  RefreshAndWait();
}

void FNorvaneProvider::RequestStatus() {
  FNorvaneDaemonClient* Client = nullptr;
  {
    FScopeLock Lock(&StateCacheLock);
    Client = DaemonClient.Get();
  }
  if (Client == nullptr) return;
  Client->Send(TEXT("status"), nullptr,
               FNorvaneReplyCallback::CreateLambda([this](const FNorvaneReply& Reply) { ApplyStatus(Reply); }));
}

void FNorvaneProvider::ApplyStatus(const FNorvaneReply& Reply) {
  if (!Reply.bOk || !Reply.Data.IsValid()) return;
  double Count = 0;
  if (!Reply.Data->TryGetNumberField(TEXT("pendingSubmitCount"), Count)) {
    UE_LOG(LogNorvane, Verbose, TEXT("the daemon did not report a pending submit count; Submit Content stays enabled"));
    return;
  }
  // The service counts in 64 bits; a count past the 32-bit range is held at its end.
  const int32 Now = FNorvaneRevision::ClampedInt32(Count);
  if (FPlatformAtomics::InterlockedExchange(&PendingSubmitCount, Now) != Now)
    UE_LOG(LogNorvane, Verbose, TEXT("%d file(s) pending submit"), Now);
}

void FNorvaneProvider::OnDaemonEvent(const FString& EventName, const TSharedPtr<FJsonObject>&) {
  if (!EventName.Equals(TEXT("stateChanged"), ESearchCase::IgnoreCase) &&
      !EventName.Equals(TEXT("authChanged"), ESearchCase::IgnoreCase))
    return;
  AskAgainForEveryCachedPath();
}

void FNorvaneProvider::AskAgainForEveryCachedPath() {
  {
    FScopeLock Lock(&StateCacheLock);
    for (const auto& Entry : StateCache) WantedPaths.Add(Entry.Key);
    FPlatformAtomics::InterlockedExchange(&StatesDirty, 1);
  }
  RequestStatus();
}
