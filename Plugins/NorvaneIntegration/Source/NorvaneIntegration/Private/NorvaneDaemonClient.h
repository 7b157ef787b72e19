// The plug-in's one connection to the background service (protocol 1): a reader thread that ensures the
// service, connects, handshakes, reads replies and events and reconnects with back-off, and a writer
// thread that sends queued request lines. Every bound reply callback runs exactly once: with the
// service's reply, a time-out or a failure.
#pragma once

#include <atomic>

#include "CoreMinimal.h"
#include "Dom/JsonObject.h"
#include "HAL/CriticalSection.h"
#include "HAL/Event.h"
#include "HAL/Runnable.h"
#include "HAL/RunnableThread.h"
#include "NorvanePipe.h"

enum class ENorvaneConnectionState : uint8 { Idle = 0, Connecting = 1, Connected = 2, SignedOut = 3, Failed = 4 };

// One answer to a request; a failure made by the client itself has no data.
struct FNorvaneReply {
  bool bOk = false;
  TSharedPtr<FJsonObject> Data;
  FString Error;
};

DECLARE_DELEGATE_OneParam(FNorvaneReplyCallback, const FNorvaneReply&);
DECLARE_MULTICAST_DELEGATE_TwoParams(FOnNorvaneEvent, const FString&, const TSharedPtr<FJsonObject>&);

class FNorvaneDaemonClient;

class FNorvaneWriterRunnable final : public FRunnable {
 public:
  explicit FNorvaneWriterRunnable(FNorvaneDaemonClient* InClient) : Client(InClient) {}
  bool Init() override { return true; }
  uint32 Run() override;
  void Stop() override {}
  void Exit() override {}
  FSingleThreadRunnable* GetSingleThreadInterface() override { return nullptr; }

 private:
  FNorvaneDaemonClient* Client;
};

class FNorvaneDaemonClient final : public FRunnable {
 public:
  FNorvaneDaemonClient();
  ~FNorvaneDaemonClient() override;

  bool Init() override { return true; }
  uint32 Run() override;
  void Stop() override;
  void Exit() override;
  FSingleThreadRunnable* GetSingleThreadInterface() override { return nullptr; }

  // Starts both threads (once); the release text goes into the hello.
  void Start(const FString& InProjectDir, const FString& InPluginRelease);
  // Queues one request; never waits for the pipe.
  void Send(const FString& Op, TSharedPtr<FJsonObject> Params, const FNorvaneReplyCallback& Callback);
  // Fails requests that waited too long (10 s; 30 s for "refresh"), on the calling thread.
  void SweepTimeouts();

  ENorvaneConnectionState GetState() const;
  FString GetStatusText() const;
  void GetWelcomeInfo(FString& OutProject, FString& OutHost, FString& OutUser) const;
  FString GetWorkspace() const;
  // How many handshakes the service accepted in this client's life: a change means a new connection,
  // which heard nothing of what changed while there was none.
  uint64 GetConnectionCount() const { return Connections.load(); }
  // Blocks until connected (true), signed out or failed (false), the time is up or the client stops.
  bool WaitForConnected(float Seconds);

  FOnNorvaneEvent OnEvent;

  // How long the reader waits between attempts, in seconds of the editor's clock. Tests shorten them.
  struct FTimings {
    double ShortRetrySeconds = 2;
    double LongRetrySeconds = 30;
    int32 ShortRetries = 5;
    float SleepStepSeconds = 0.1f;
    double RequestTimeoutSeconds = 10;
    double RefreshTimeoutSeconds = 30;
    // How long a new connection waits for the service to answer its hello.
    double HandshakeTimeoutSeconds = 10;
  };
  static FTimings& Timings();

  static FString ToJsonLine(const TSharedRef<FJsonObject>& Object);
  static TSharedPtr<FJsonObject> ParseJsonLine(const FString& Line);

 private:
  friend class FNorvaneWriterRunnable;

  struct FOutgoing {
    uint64 Id;
    FString Line;
  };
  struct FDeadline {
    double SentAt;
    FString Op;
  };

  bool Connect(FString& OutError);
  bool Handshake(FString& OutError);
  void ReadLoop();
  void WriterRun();
  void FailRequest(uint64 Id, const FString& Text);
  void FailAllPending(const FString& Text);
  void SetState(ENorvaneConnectionState NewState, const FString& Text);
  // The installed pipe, shared so that a write, a read or a close can run without PipeLock.
  TSharedPtr<INorvaneTransport> CurrentPipe();
  // Closes the installed pipe outside PipeLock: a write blocked on a full socket never holds up a stop.
  void ClosePipe();
  void DeletePipe();
  bool StopRequested() const { return bStopping.load(); }

  bool bHaveEndpoint = false;
  TUniquePtr<FNorvaneWriterRunnable> WriterRunnable;
  TUniquePtr<FRunnableThread> WriterThread;
  TArray<FOutgoing> Outgoing;
  FCriticalSection QueueLock;
  FEvent* WakeEvent;
  FString ProjectDir;
  FString PluginRelease;
  FString Address, TokenPath, Workspace, DaemonVersion, ConfigDir;
  int32 Protocol = 0;
  bool bSpawned = false;
  TSharedPtr<INorvaneTransport> Pipe;
  // A pipe still in its handshake: not installed yet, but a stop closes it too.
  TSharedPtr<INorvaneTransport> Opening;
  TUniquePtr<FRunnableThread> ReaderThread;
  std::atomic<bool> bStopping{false};
  std::atomic<uint64> Connections{0};
  FCriticalSection PipeLock;
  TMap<uint64, FNorvaneReplyCallback> Pending;
  TMap<uint64, FDeadline> Deadlines;
  FCriticalSection PendingLock;
  uint64 NextId = 1;
  mutable FCriticalSection StateLock;
  ENorvaneConnectionState State = ENorvaneConnectionState::Idle;
  FString Project, Host, User;
  FString StatusText;
};
