// The byte-level connection to the background service: one UTF-8 line per message in each direction.
// The service's pipe name is a local stream socket here, in the owner-only folder the service uses.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>

#include "CoreMinimal.h"

class INorvaneTransport {
 public:
  virtual ~INorvaneTransport() = default;
  // True when the whole line and its newline were written.
  virtual bool WriteLine(const FString& Line, FString& OutError) = 0;
  // True with one line; false at the end of the connection (OutError empty) or on failure.
  virtual bool ReadLine(FString& OutLine, FString& OutError) = 0;
  // Waits at most Seconds until ReadLine would not block (a line, the end of the connection, a failure
  // or a Close); false when the time ran out first.
  virtual bool WaitReadable(double Seconds) = 0;
  // Ends the connection; a read or write waiting on another thread returns false. Idempotent.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

class FNorvanePipe final : public INorvaneTransport {
 public:
  // Connects to the pipe name as the ensure answer gives it. The socket file must be a socket of this
  // user, and the process at the other end must run as this user (checked before anything is
  // written, so the workspace token never reaches anyone else). Null with OutError on failure.
  static TUniquePtr<FNorvanePipe> Open(const FString& Address, FString& OutError);
  // The same, for a peer of the given user id.
  static TUniquePtr<FNorvanePipe> Open(const FString& Address, FString& OutError, uid_t ExpectedUid);
  // The socket file of a pipe name; false with an errno value for a name that is not a pipe name.
  static bool SocketPathOf(const FString& Address, FString& OutPath, int32& OutErrno);

  ~FNorvanePipe() override;
  bool WriteLine(const FString& Line, FString& OutError) override;
  bool ReadLine(FString& OutLine, FString& OutError) override;
  bool WaitReadable(double Seconds) override;
  void Close() override;
  bool IsOpen() const override;

 private:
  explicit FNorvanePipe(int InHandle) : Handle(InHandle) {}
  // A call holds the descriptor between Enter and Leave; Close shuts the connection down at once (which
  // wakes a waiting call) but closes the descriptor only once no call holds it, so that its number
  // cannot be reused by another file under a call still running.
  bool Enter(int& OutFd);
  void Leave();
  bool TakeLine(FString& OutLine);

  int Handle;
  TArray<uint8> Pending;
  mutable std::mutex Mutex;
  std::condition_variable Idle;
  int32 Callers = 0;
  bool bClosed = false;
};
