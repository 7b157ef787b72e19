/*
 * Carries text lines over a local stream socket whose file is derived from a pipe name. Open turns
 * the name into a path, checks the file and then the process behind it, and only after that hands
 * out a connected object. Reads gather bytes in Pending until a newline completes a line;
 * WaitReadable fills the same buffer, so what it takes in is there for the next ReadLine. Pending
 * is used without Mutex, so both belong on one reading thread, while Close may come from another.
 */
#include "NorvanePipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "HAL/PlatformMisc.h"

namespace {

const FString PipePrefix(TEXT("\\\\.\\pipe\\"));

// The name becomes the last part of a file path, so slashes and backslashes are refused, and so is
// a leading dot, which rules out "..". The empty check comes first because Name[0] needs a
// character.
bool PlainName(const FString& Name) {
  if (Name.IsEmpty() || Name.Len() > 80 || Name[0] == U'.') return false;
  for (TCHAR C : Name) {
    const bool bOk = (C >= U'a' && C <= U'z') || (C >= U'A' && C <= U'Z') || (C >= U'0' && C <= U'9') || C == U'-' ||
                     C == U'_' || C == U'.';
    if (!bOk) return false;
  }
  return true;
}

FString OpenError(const FString& Address, int Error) {
  return FString::Printf(TEXT("could not open %s (%lu)"), *Address, static_cast<unsigned long>(Error));
}

}  // namespace

bool FNorvanePipe::SocketPathOf(const FString& Address, FString& OutPath, int32& OutErrno) {
  if (!Address.StartsWith(PipePrefix, ESearchCase::CaseSensitive) || !PlainName(Address.RightChop(PipePrefix.Len()))) {
    OutErrno = EINVAL;
    return false;
  }
  // The service's folder of socket files: $XDG_RUNTIME_DIR/norvane, else /tmp/norvane-<uid>.
  const FString Runtime = FPlatformMisc::GetEnvironmentVariable(TEXT("XDG_RUNTIME_DIR"));
  // A value that is not an absolute path counts as unset. With /run/user/1000, the name \\.\pipe\x
  // gives /run/user/1000/norvane/x; without it, user 1000 gets /tmp/norvane-1000/x.
  const FString Folder = Runtime.StartsWith(TEXT("/")) ? Runtime + TEXT("/norvane")
                                                       : FString::Printf(TEXT("/tmp/norvane-%u"), ::geteuid());
  OutPath = Folder + TEXT("/") + Address.RightChop(PipePrefix.Len());
  return true;
}

TUniquePtr<FNorvanePipe> FNorvanePipe::Open(const FString& Address, FString& OutError) {
  return Open(Address, OutError, ::geteuid());
}

TUniquePtr<FNorvanePipe> FNorvanePipe::Open(const FString& Address, FString& OutError, uid_t ExpectedUid) {
  FString Path;
  int32 Error = 0;
  if (!SocketPathOf(Address, Path, Error)) {
    OutError = OpenError(Address, Error);
    return nullptr;
  }
  const std::string File = Path.ToUtf8();
  struct stat St {};
  // lstat does not follow a symbolic link, so a link at this path fails the socket test below even
  // when it leads to a socket.
  if (::lstat(File.c_str(), &St) != 0) {
    OutError = OpenError(Address, errno);
    return nullptr;
  }
  if (!S_ISSOCK(St.st_mode) || St.st_uid != ExpectedUid) {
    OutError = OpenError(Address, EACCES);
    return nullptr;
  }
  sockaddr_un Where{};
  Where.sun_family = AF_UNIX;
  // The path needs room for its closing zero, which the copy below takes along: with Linux's
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (File.size() >= sizeof Where.sun_path) {
    OutError = OpenError(Address, ENAMETOOLONG);
    return nullptr;
  }
  std::memcpy(Where.sun_path, File.c_str(), File.size() + 1);
  const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    OutError = OpenError(Address, errno);
    return nullptr;
  }
  // Without waiting: a full queue is a busy pipe, which the client's reconnect loop waits out.
  const int Flags = ::fcntl(Fd, F_GETFL);
  ::fcntl(Fd, F_SETFL, Flags | O_NONBLOCK);
  while (::connect(Fd, reinterpret_cast<const sockaddr*>(&Where), sizeof Where) != 0) {
    if (errno == EINTR) continue;
    OutError = OpenError(Address, errno);
    ::close(Fd);
    return nullptr;
  }
  ::fcntl(Fd, F_SETFL, Flags);
  // The file's owner does not tell who is listening, and the file can change between lstat and
  // connect, so the kernel is asked for the peer's user.
  ucred Peer{};
  socklen_t Size = sizeof Peer;
  if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &Size) != 0 || Peer.uid != ExpectedUid) {
    OutError = OpenError(Address, EACCES);
    ::close(Fd);
    return nullptr;
  }
  return TUniquePtr<FNorvanePipe>(new FNorvanePipe(Fd));
}

FNorvanePipe::~FNorvanePipe() {
  Close();
}

bool FNorvanePipe::IsOpen() const {
  std::lock_guard Lock(Mutex);
  return !bClosed;
}

// The closed check and the count happen under one lock, so once Close has set the flag no further
// call gets the descriptor.
bool FNorvanePipe::Enter(int& OutFd) {
  std::lock_guard Lock(Mutex);
  if (bClosed) return false;
  ++Callers;
  OutFd = Handle;
  return true;
}

void FNorvanePipe::Leave() {
  std::lock_guard Lock(Mutex);
  // Notified with Mutex still held, so a waiting Close cannot go on, and the object cannot be
  // destroyed after it, while Idle is in use.
  if (--Callers == 0) Idle.notify_all();
}

void FNorvanePipe::Close() {
  std::unique_lock Lock(Mutex);
  if (bClosed) return;
  // Set before the shutdown, so that a read woken by it finds the pipe closed and reports no
  // error.
  bClosed = true;
  ::shutdown(Handle, SHUT_RDWR);
  Idle.wait(Lock, [&] { return Callers == 0; });
  ::close(Handle);
  Handle = -1;
}

bool FNorvanePipe::TakeLine(FString& OutLine) {
  const uint8* Start = Pending.GetData();
  const uint8* End = Start + Pending.Num();
  const uint8* Newline = std::find(Start, End, uint8('\n'));
  if (Newline == End) return false;
  // Decoded only as a whole line, so a character split between two reads arrives whole; trailing white
  // space (a carriage return included) is dropped.
  OutLine = FString::FromUtf8(std::string_view(reinterpret_cast<const char*>(Start), Newline - Start)).TrimEnd();
  // Removes the newline too: after "first" 5 + 1 bytes go, and what follows stays for a later
  // call.
  Pending.RemoveAt(0, static_cast<int32>(Newline - Start) + 1);
  return true;
}

bool FNorvanePipe::ReadLine(FString& OutLine, FString& OutError) {
  OutError.Empty();
  if (TakeLine(OutLine)) return true;
  int Fd = -1;
  if (!Enter(Fd)) return false;
  uint8 Buffer[4096];
  while (true) {
    const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      const int Error = errno;
      Leave();
      // The service going away, or a Close on another thread, is an orderly end.
      if (Error != ECONNRESET && Error != EPIPE && IsOpen())
        OutError = FString::Printf(TEXT("pipe read failed (%lu)"), static_cast<unsigned long>(Error));
      return false;
    }
    if (N == 0) {
      Leave();
      return false;
    }
    Pending.Append(Buffer, static_cast<int32>(N));
    if (TakeLine(OutLine)) {
      Leave();
      return true;
    }
    // Bytes that arrived before a shutdown can still be read after it; ending here keeps Close
    // from waiting until they run out.
    if (!IsOpen()) {
      Leave();
      return false;
    }
  }
}

bool FNorvanePipe::WaitReadable(double Seconds) {
  const auto HasLine = [this] {
    const uint8* Start = Pending.GetData();
    return std::find(Start, Start + Pending.Num(), uint8('\n')) != Start + Pending.Num();
  };
  if (HasLine()) return true;
  int Fd = -1;
  // True on a closed pipe, because ReadLine then returns false without blocking.
  if (!Enter(Fd)) return true;
  // A Close shuts the connection down, which ends the wait at once. Bytes that come are taken in as
  // they come: the start of a line is no line, and ReadLine would still wait for the rest of it.
  const auto Until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, Seconds));
  bool bReady = false;
  while (true) {
    // Rounded up, since poll counts whole milliseconds: with 0.4 ms left it waits 1 ms instead of
    // ending early. With no time left, poll still looks once.
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now());
    pollfd Watch{Fd, POLLIN, 0};
    const int Ready = ::poll(&Watch, 1, static_cast<int>(std::max<int64_t>(0, Left.count())));
    if (Ready < 0 && errno == EINTR) continue;
    if (Ready == 0) break;
    if (Ready < 0) {
      bReady = true;
      break;
    }
    uint8 Buffer[4096];
    const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT);
    if (N < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // The end of the connection or a failure: ReadLine answers it without waiting.
    if (N <= 0) {
      bReady = true;
      break;
    }
    Pending.Append(Buffer, static_cast<int32>(N));
    if (HasLine()) {
      bReady = true;
      break;
    }
  }
  Leave();
  return bReady;
}

bool FNorvanePipe::WriteLine(const FString& Line, FString& OutError) {
  int Fd = -1;
  if (!Enter(Fd)) {
    OutError = TEXT("not connected");
    return false;
  }
  const std::string Bytes = Line.ToUtf8() + '\n';
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    // send may take only part of the line, so Done marks where the next call starts. MSG_NOSIGNAL
    // turns a vanished peer into EPIPE, where SIGPIPE would by default end the process.
    const ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      OutError = FString::Printf(TEXT("pipe write failed (%lu)"), static_cast<unsigned long>(errno));
      Leave();
      return false;
    }
    if (N == 0) {
      OutError = TEXT("pipe write wrote nothing");
      Leave();
      return false;
    }
    Done += static_cast<std::size_t>(N);
  }
  Leave();
  return true;
}
