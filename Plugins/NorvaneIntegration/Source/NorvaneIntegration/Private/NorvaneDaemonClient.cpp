/*
 * Keeps one JSON-lines connection to the Norvane daemon alive and matches replies to requests by
 * id. The reader thread loops through Connect, Handshake and ReadLoop, while the writer thread
 * drains the queue that Send fills. Pending is the meeting point: a reply, a failed write, a
 * time-out and a disconnect each remove the entry under PendingLock before running its callback,
 * so the first to remove it wins. Locks guard short copies or swaps; blocking pipe calls and
 * callbacks run outside them. Start comes first, and a stop sets the flag before it closes the
 * pipes.
 */
#include "NorvaneDaemonClient.h"

#include <cmath>

#include "HAL/PlatformProcess.h"
#include "HAL/PlatformTime.h"
#include "Misc/FileHelper.h"
#include "Misc/ScopeLock.h"
#include "NorvaneBootstrap.h"
#include "NorvaneLog.h"
#include "Policies/CondensedJsonPrintPolicy.h"
#include "Serialization/JsonReader.h"
#include "Serialization/JsonSerializer.h"
#include "Serialization/JsonWriter.h"

namespace {

const TCHAR* const DroppedText = TEXT("the connection to Norvane dropped");
const TCHAR* const ShuttingDownText = TEXT("Norvane is shutting down");
const TCHAR* const NotConnectedText = TEXT("not connected to Norvane");
const TCHAR* const ConnectedText = TEXT("Connected to Norvane.");
// The largest id a JSON number carries exactly.
constexpr double MaxExactId = 9007199254740992.0;
const TCHAR* const SignedOutText = TEXT("Not signed in. Sign in with the Norvane app or 'norvane login'.");

// Builds the client's own failure reply, whose Data stays null. Executing an unbound delegate is
// an error, so the check comes first.
void Fail(const FNorvaneReplyCallback& Callback, const FString& Text) {
  if (!Callback.IsBound()) return;
  FNorvaneReply Reply;
  Reply.bOk = false;
  Reply.Error = Text;
  Callback.Execute(Reply);
}

}  // namespace

uint32 FNorvaneWriterRunnable::Run() {
  Client->WriterRun();
  return 0;
}

// Allocated once and never freed, so the reference stays valid even during static destruction.
// Callers read it afresh at each use, so a changed value takes effect at the next wait or sweep.
FNorvaneDaemonClient::FTimings& FNorvaneDaemonClient::Timings() {
  static FTimings* Values = new FTimings();
  return *Values;
}

// The event is auto-reset: one Trigger releases one Wait, and a Trigger that arrives while the
// writer is busy is kept for its next Wait.
FNorvaneDaemonClient::FNorvaneDaemonClient() : WakeEvent(FPlatformProcess::GetSynchEventFromPool(false)) {}

// The order matters. The flag is set before the pipes close, so the threads leave their loops
// instead of reconnecting, and closing ends a blocked read or write. The writer's runnable is
// freed after its thread has finished, and the event goes back to the pool last because WriterRun
// and Stop use it.
FNorvaneDaemonClient::~FNorvaneDaemonClient() {
  bStopping.exchange(true);
  WakeEvent->Trigger();
  ClosePipe();
  if (WriterThread.IsValid()) {
    WriterThread->WaitForCompletion();
    WriterThread.Reset();
  }
  WriterRunnable.Reset();
  if (ReaderThread.IsValid()) {
    ReaderThread->WaitForCompletion();
    ReaderThread.Reset();
  }
  FPlatformProcess::ReturnSynchEventToPool(WakeEvent);
}

void FNorvaneDaemonClient::Start(const FString& InProjectDir, const FString& InPluginRelease) {
  if (ReaderThread.IsValid()) return;
  // Both strings are written before either thread exists, which is why the reader can use them
  // without a lock.
  ProjectDir = InProjectDir;
  PluginRelease = InPluginRelease;
  SetState(ENorvaneConnectionState::Connecting, TEXT("Connecting to Norvane..."));
  ReaderThread.Reset(FRunnableThread::Create(this, TEXT("NorvaneDaemonClient"), 0, TPri_BelowNormal));
  WriterRunnable = MakeUnique<FNorvaneWriterRunnable>(this);
  WriterThread.Reset(FRunnableThread::Create(WriterRunnable.Get(), TEXT("NorvaneDaemonWriter"), 0, TPri_BelowNormal));
}

// ---- the reader thread ----

uint32 FNorvaneDaemonClient::Run() {
  // Failures counts attempts since the last good connection. With the default timings, failures 1
  // to 5 wait 2 seconds and the sixth onwards waits 30. A dropped connection resets the count to 0
  // and is then counted as 1, so it gets the short wait.
  int32 Failures = 0;
  while (!StopRequested()) {
    FString Error;
    if (Connect(Error)) {
      ReadLoop();
      if (StopRequested()) break;
      SetState(ENorvaneConnectionState::Connecting, TEXT("Reconnecting to Norvane..."));
      Failures = 0;
    } else {
      // An attempt that a stop cut short is no failure to report.
      if (StopRequested()) break;
      SetState(ENorvaneConnectionState::Failed, Error);
      UE_LOG(LogNorvaneClient, Error, TEXT("connect attempt %d failed: %s"), Failures + 1, *Error);
    }
    // Also reached after a failed attempt, so requests sent while there was no connection fail
    // here rather than wait for a later one.
    FailAllPending(DroppedText);
    ++Failures;
    const FTimings& T = Timings();
    const double Wait = Failures <= T.ShortRetries ? T.ShortRetrySeconds : T.LongRetrySeconds;
    // Sleeping in small steps lets a stop end even the long wait within about one step.
    const double From = FPlatformTime::Seconds();
    while (!StopRequested() && FPlatformTime::Seconds() - From < Wait) FPlatformProcess::Sleep(T.SleepStepSeconds);
  }
  FailAllPending(ShuttingDownText);
  return 0;
}

bool FNorvaneDaemonClient::Connect(FString& OutError) {
  // A known endpoint is tried first, which spares a reconnect the bootstrap. If that handshake
  // fails, the daemon is ensured again and the handshake is repeated with the fresh endpoint.
  if (bHaveEndpoint && Handshake(OutError)) return true;
  const FNorvaneEnsureResult Ensured = FNorvaneBootstrap::EnsureDaemon(ProjectDir, &bStopping);
  if (Ensured.Kind != ENorvaneEnsureKind::Ready) {
    bHaveEndpoint = false;
    OutError = Ensured.Message;
    return false;
  }
  {
    FScopeLock Lock(&StateLock);
    Address = Ensured.Address;
    TokenPath = Ensured.TokenPath;
    Workspace = Ensured.Workspace;
    DaemonVersion = Ensured.DaemonVersion;
    ConfigDir = Ensured.ConfigDir;
    Protocol = Ensured.Protocol;
    bSpawned = Ensured.bSpawned;
  }
  bHaveEndpoint = true;
  return Handshake(OutError);
}

bool FNorvaneDaemonClient::Handshake(FString& OutError) {
  FString PipeName, TokenFile, WorkspaceText;
  {
    FScopeLock Lock(&StateLock);
    PipeName = Address;
    TokenFile = TokenPath;
    WorkspaceText = Workspace;
  }
  FString Token;
  // The token is read again for each handshake, so a token file rewritten since the last
  // connection is picked up.
  if (!FFileHelper::LoadFileToString(Token, *TokenFile)) {
    OutError = TEXT("Could not read Norvane's daemon token. Is Norvane still running?");
    return false;
  }
  Token.TrimStartAndEndInline();

  TUniquePtr<FNorvanePipe> Opened = FNorvanePipe::Open(PipeName, OutError);
  if (!Opened.IsValid()) return false;
  TSharedPtr<INorvaneTransport> NewPipe(std::shared_ptr<INorvaneTransport>(Opened.release()));
  {
    // Publishing the pipe before testing the stop flag closes a gap: a stop either finds it in
    // Opening, or set the flag early enough for the test that follows.
    FScopeLock Lock(&PipeLock);
    Opening = NewPipe;
  }
  // A stop that came before the pipe was reachable for it closes it here.
  if (StopRequested()) NewPipe->Close();
  // Shared exit for failures after the pipe is open. It returns false so callers can return its
  // result directly; OutError must already be set.
  auto Abandon = [&] {
    {
      FScopeLock Lock(&PipeLock);
      Opening.Reset();
    }
    NewPipe->Close();
    return false;
  };

  TSharedRef<FJsonObject> Hello = MakeShared<FJsonObject>();
  Hello->SetNumberField(TEXT("protocol"), 1);
  Hello->SetStringField(TEXT("clientVersion"), PluginRelease);
  // Atoi keeps the leading whole number: "12-beta" gives 12, and text that starts with no digits
  // gives 0.
  Hello->SetNumberField(TEXT("pluginRelease"), FCString::Atoi(*PluginRelease));
  Hello->SetStringField(TEXT("clientKind"), TEXT("unreal"));
  Hello->SetStringField(TEXT("token"), Token);
  // Written directly, not through the queue. The writer cannot see this pipe until it is installed
  // below, so no request can go out ahead of the hello.
  if (!NewPipe->WriteLine(ToJsonLine(Hello), OutError)) return Abandon();

  // A service that took the hello but never answers it would hold this attempt for ever: it fails at
  // its time limit and is retried like any other.
  if (!NewPipe->WaitReadable(Timings().HandshakeTimeoutSeconds)) {
    OutError = TEXT("Norvane did not answer the handshake in time.");
    return Abandon();
  }
  FString Line;
  if (!NewPipe->ReadLine(Line, OutError)) {
    if (OutError.IsEmpty()) OutError = TEXT("Norvane closed the connection during the handshake.");
    return Abandon();
  }
  const TSharedPtr<FJsonObject> Answer = ParseJsonLine(Line);
  if (!Answer.IsValid()) {
    OutError = TEXT("Norvane sent a handshake this plugin could not read.");
    return Abandon();
  }
  // Starts false, so an answer without an "ok" field counts as a refusal.
  bool bOk = false;
  Answer->TryGetBoolField(TEXT("ok"), bOk);
  if (!bOk) {
    FString Refusal;
    Answer->TryGetStringField(TEXT("error"), Refusal);
    OutError = Refusal.IsEmpty() ? FString(TEXT("Norvane refused the connection.")) : Refusal;
    return Abandon();
  }
  {
    // A field missing from the answer leaves its member as it was, so after a reconnect the
    // earlier value remains.
    FScopeLock Lock(&StateLock);
    Answer->TryGetStringField(TEXT("project"), Project);
    Answer->TryGetStringField(TEXT("host"), Host);
    Answer->TryGetStringField(TEXT("user"), User);
  }
  TSharedPtr<INorvaneTransport> Previous;
  {
    // Installing the pipe makes it visible to the writer. Both pointers change under one lock, so
    // ClosePipe finds the new pipe in one place or the other.
    FScopeLock Lock(&PipeLock);
    Previous = std::exchange(Pipe, NewPipe);
    Opening.Reset();
  }
  if (Previous.IsValid()) Previous->Close();
  // Counted before the state says so: whoever sees Connected sees this connection counted.
  Connections.fetch_add(1);
  SetState(ENorvaneConnectionState::Connected, ConnectedText);
  UE_LOG(LogNorvaneClient, Display, TEXT("connected to the Norvane daemon for %s"), *WorkspaceText);
  return true;
}

void FNorvaneDaemonClient::ReadLoop() {
  // One pipe is held for the whole loop, so it stays alive while being read even if another thread
  // drops the member.
  const TSharedPtr<INorvaneTransport> Reading = CurrentPipe();
  while (Reading.IsValid() && !StopRequested()) {
    FString Line, Error;
    if (!Reading->ReadLine(Line, Error)) {
      if (!Error.IsEmpty()) UE_LOG(LogNorvaneClient, Warning, TEXT("read failed: %s"), *Error);
      break;
    }
    if (Line.IsEmpty()) continue;
    const TSharedPtr<FJsonObject> Object = ParseJsonLine(Line);
    if (!Object.IsValid()) {
      UE_LOG(LogNorvaneClient, Warning, TEXT("unreadable line from the daemon: %s"), *Line);
      continue;
    }
    double IdNumber = 0;
    // An "id" marks a reply. Such a line never reaches the event code below, even if it also has
    // an "event" field.
    if (Object->TryGetNumberField(TEXT("id"), IdNumber)) {
      // Ids are whole numbers from 1 up; any other number names no request (0 is never given out), so
      // a reply carrying it is dropped rather than handed to the request its truncation would name.
      const bool bWhole = IdNumber >= 1 && IdNumber <= MaxExactId && std::floor(IdNumber) == IdNumber;
      // For example, 7 stays 7, while 7.5 becomes 0 and matches nothing because ids start at 1.
      const uint64 Id = bWhole ? static_cast<uint64>(IdNumber) : 0;
      FNorvaneReplyCallback Callback;
      bool bFound = false;
      {
        FScopeLock Lock(&PendingLock);
        // Lookup and removal are one step, so a second reply with the same id, or one that arrives
        // after a time-out, finds nothing and is dropped.
        bFound = Pending.RemoveAndCopyValue(Id, Callback);
      }
      if (bFound && Callback.IsBound()) {
        FNorvaneReply Reply;
        Object->TryGetBoolField(TEXT("ok"), Reply.bOk);
        Object->TryGetStringField(TEXT("error"), Reply.Error);
        const TSharedPtr<FJsonObject>* Data = nullptr;
        if (Object->TryGetObjectField(TEXT("data"), Data)) Reply.Data = *Data;
        // Runs on the reader thread without PendingLock, so the callback may call Send, but a slow
        // one delays the lines that follow.
        Callback.Execute(Reply);
      }
      continue;
    }
    FString EventName;
    if (!Object->TryGetStringField(TEXT("event"), EventName)) continue;
    // The state changes before the broadcast, so a handler that asks for it sees the new value. A
    // missing "signedIn" counts as signed out.
    if (EventName.Equals(TEXT("authChanged"), ESearchCase::IgnoreCase)) {
      bool bSignedIn = false;
      Object->TryGetBoolField(TEXT("signedIn"), bSignedIn);
      if (bSignedIn)
        SetState(ENorvaneConnectionState::Connected, ConnectedText);
      else
        SetState(ENorvaneConnectionState::SignedOut, SignedOutText);
    }
    OnEvent.Broadcast(EventName, Object);
  }
  // Clears the member so that the writer fails later requests at once instead of writing to a
  // finished connection.
  DeletePipe();
}

// ---- the writer thread ----

void FNorvaneDaemonClient::WriterRun() {
  while (!StopRequested()) {
    // The 200 ms limit makes the loop look at the stop flag and the queue again even without a
    // trigger.
    WakeEvent->Wait(200);
    while (!StopRequested()) {
      FOutgoing Next;
      {
        FScopeLock Lock(&QueueLock);
        if (Outgoing.IsEmpty()) break;
        // Taken from the front, so lines go out in the order they were queued.
        Next = std::move(Outgoing[0]);
        Outgoing.RemoveAt(0);
      }
      // The write runs without PipeLock: it may block while the service works through earlier
      // requests, and a stop must still be able to close the pipe.
      const TSharedPtr<INorvaneTransport> Writing = CurrentPipe();
      FString Error;
      bool bWritten = false;
      if (Writing.IsValid() && Writing->IsOpen())
        bWritten = Writing->WriteLine(Next.Line, Error);
      else
        Error = NotConnectedText;
      // A failed write is not retried. For a request sent without a callback this does nothing,
      // since it was never in Pending.
      if (!bWritten) FailRequest(Next.Id, Error);
    }
  }
  TArray<FOutgoing> Left;
  {
    FScopeLock Lock(&QueueLock);
    // Requests still queued at a stop are failed here instead of being sent.
    Left = std::exchange(Outgoing, {});
  }
  for (const FOutgoing& Entry : Left) FailRequest(Entry.Id, NotConnectedText);
}

// ---- requests ----

void FNorvaneDaemonClient::Send(const FString& Op, TSharedPtr<FJsonObject> Params,
                                const FNorvaneReplyCallback& Callback) {
  // The caller's object is changed in place: "op" and "id" are written into it, replacing fields
  // of those names.
  if (!Params.IsValid()) Params = MakeShared<FJsonObject>();
  Params->SetStringField(TEXT("op"), Op);
  uint64 Id = 0;
  {
    FScopeLock Lock(&PendingLock);
    Id = NextId++;
    Params->SetNumberField(TEXT("id"), static_cast<double>(Id));
    // Registered before the line is queued, so even an immediate reply finds its callback. A
    // request without a callback is not tracked, and its reply is dropped.
    if (Callback.IsBound()) {
      Pending.Add(Id, Callback);
      Deadlines.Add(Id, FDeadline{FPlatformTime::Seconds(), Op});
    }
  }
  FString Line = ToJsonLine(Params.ToSharedRef());
  if (!StopRequested()) {
    {
      FScopeLock Lock(&QueueLock);
      Outgoing.Add(FOutgoing{Id, std::move(Line)});
    }
    WakeEvent->Trigger();
  } else {
    FailRequest(Id, NotConnectedText);
  }
}

// Neither thread calls this, so a time-out takes effect at the next call. The clock starts in
// Send, so time spent in the queue counts.
void FNorvaneDaemonClient::SweepTimeouts() {
  const double Now = FPlatformTime::Seconds();
  TArray<TPair<uint64, FString>> Overdue;
  {
    FScopeLock Lock(&PendingLock);
    TArray<uint64> Gone;
    for (const auto& Entry : Deadlines) {
      // Answering or failing a request removes it from Pending alone; its leftover deadline is
      // cleared here. Keys are gathered first because the map must not change while it is being
      // iterated.
      if (!Pending.Contains(Entry.Key)) {
        Gone.Add(Entry.Key);
        continue;
      }
      const bool bRefresh = Entry.Value.Op.Equals(TEXT("refresh"), ESearchCase::IgnoreCase);
      const double Limit = bRefresh ? Timings().RefreshTimeoutSeconds : Timings().RequestTimeoutSeconds;
      // With the defaults, a request sent at second 100 is overdue from 110, and a "refresh" from
      // 130.
      if (Now - Entry.Value.SentAt >= Limit) {
        Overdue.Add({Entry.Key, Entry.Value.Op});
        Gone.Add(Entry.Key);
      }
    }
    for (uint64 Id : Gone) Deadlines.Remove(Id);
  }
  for (const auto& Entry : Overdue) {
    UE_LOG(LogNorvaneClient, Warning, TEXT("the Norvane daemon did not answer '%s' in time; carrying on without it"),
           *Entry.Value);
    // The lock was released in between, so a reply may have claimed the request already;
    // FailRequest then does nothing.
    FailRequest(Entry.Key, TEXT("The Norvane daemon did not answer in time."));
  }
}

void FNorvaneDaemonClient::FailRequest(uint64 Id, const FString& Text) {
  FNorvaneReplyCallback Callback;
  bool bFound = false;
  {
    FScopeLock Lock(&PendingLock);
    bFound = Pending.RemoveAndCopyValue(Id, Callback);
  }
  if (bFound) Fail(Callback, Text);
}

void FNorvaneDaemonClient::FailAllPending(const FString& Text) {
  TMap<uint64, FNorvaneReplyCallback> Taken;
  {
    FScopeLock Lock(&PendingLock);
    // Swapping the whole map out first means a request sent from one of these callbacks lands in
    // the new map and is not failed by this pass.
    Taken = std::exchange(Pending, {});
  }
  for (const auto& Entry : Taken) Fail(Entry.Value, Text);
}

// ---- state ----

void FNorvaneDaemonClient::SetState(ENorvaneConnectionState NewState, const FString& Text) {
  FScopeLock Lock(&StateLock);
  State = NewState;
  StatusText = Text;
}

ENorvaneConnectionState FNorvaneDaemonClient::GetState() const {
  FScopeLock Lock(&StateLock);
  return State;
}

FString FNorvaneDaemonClient::GetStatusText() const {
  FScopeLock Lock(&StateLock);
  return StatusText;
}

void FNorvaneDaemonClient::GetWelcomeInfo(FString& OutProject, FString& OutHost, FString& OutUser) const {
  FScopeLock Lock(&StateLock);
  OutProject = Project;
  OutHost = Host;
  OutUser = User;
}

FString FNorvaneDaemonClient::GetWorkspace() const {
  FScopeLock Lock(&StateLock);
  return Workspace;
}

// Polls every 50 ms. Failed ends the wait even though the reader goes on retrying, and the state
// keeps that value until an attempt succeeds. The last check catches a connection made during the
// final sleep, and with zero seconds it is the whole test.
bool FNorvaneDaemonClient::WaitForConnected(float Seconds) {
  const double From = FPlatformTime::Seconds();
  while (!StopRequested() && FPlatformTime::Seconds() - From < Seconds) {
    const ENorvaneConnectionState Now = GetState();
    if (Now == ENorvaneConnectionState::Connected) return true;
    if (Now == ENorvaneConnectionState::SignedOut || Now == ENorvaneConnectionState::Failed) return false;
    FPlatformProcess::Sleep(0.05f);
  }
  return GetState() == ENorvaneConnectionState::Connected;
}

// ---- stopping and the pipe ----

void FNorvaneDaemonClient::Stop() {
  bStopping.exchange(true);
  WakeEvent->Trigger();
  ClosePipe();
}

// Runs on the reader thread after Run returns. It finds nothing to do if ReadLoop has already
// dropped the pipe.
void FNorvaneDaemonClient::Exit() {
  DeletePipe();
}

TSharedPtr<INorvaneTransport> FNorvaneDaemonClient::CurrentPipe() {
  FScopeLock Lock(&PipeLock);
  return Pipe;
}

// Closes without clearing either pointer; dropping them is left to the reader thread.
void FNorvaneDaemonClient::ClosePipe() {
  TSharedPtr<INorvaneTransport> Installed, Handshaking;
  {
    FScopeLock Lock(&PipeLock);
    Installed = Pipe;
    Handshaking = Opening;
  }
  if (Installed.IsValid()) Installed->Close();
  if (Handshaking.IsValid()) Handshaking->Close();
}

void FNorvaneDaemonClient::DeletePipe() {
  TSharedPtr<INorvaneTransport> Taken;
  {
    FScopeLock Lock(&PipeLock);
    Taken = std::exchange(Pipe, nullptr);
  }
  if (Taken.IsValid()) Taken->Close();
}

// ---- JSON lines ----

FString FNorvaneDaemonClient::ToJsonLine(const TSharedRef<FJsonObject>& Object) {
  FString Line;
  const auto Writer = TJsonWriterFactory<TCHAR, TCondensedJsonPrintPolicy<TCHAR>>::Create(&Line);
  FJsonSerializer::Serialize(Object, Writer);
  Writer->Close();
  return Line;
}

// Returns null for malformed text and for JSON that is not an object, so callers must check the
// result.
TSharedPtr<FJsonObject> FNorvaneDaemonClient::ParseJsonLine(const FString& Line) {
  TSharedPtr<FJsonObject> Object;
  if (!FJsonSerializer::Deserialize(TJsonReaderFactory<>::Create(Line), Object)) return nullptr;
  return Object;
}
