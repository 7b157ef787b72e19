// Threads, events, tasks, the clock, child processes and pipes, the environment and dates.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <random>

#include "HostState.h"

// Carries out the engine's platform calls on Linux, with std::thread for threads, posix_spawn and
// waitpid for child processes and a tick count for dates. AsyncTask sends work to the game-thread
// queue in the host state or to a pool of at most four detached workers. A child starts in
// CreateProc, has its exit status collected once by IsProcRunning or WaitForProc, which store it
// in the handle, and is let go by CloseProc. The host state can replace the clock, the sleep and
// the temp folder; these are copied under its lock and used after the lock is released.
extern char** environ;

namespace {

// One name per thread; it stays empty until SetCurrentThreadName runs on that thread, and
// CurrentThreadName then answers "unnamed".
thread_local FString ThreadName;

// A flag guarded by a mutex, with a condition variable to wake waiters. Because the flag is
// remembered, a Trigger that comes before the Wait is not lost.
class FEventImpl final : public FEvent {
 public:
  explicit FEventImpl(bool bManual) : bManual(bManual) {}
  void Trigger() override {
    {
      std::lock_guard Lock(Mutex);
      bSet = true;
    }
    // A manual event stays set, so all waiters may go on; an automatic one lets a single waiter
    // through, so waking one is enough.
    if (bManual)
      Cv.notify_all();
    else
      Cv.notify_one();
  }
  void Reset() override {
    std::lock_guard Lock(Mutex);
    bSet = false;
  }
  bool IsManualReset() const { return bManual; }
  // Returns true once the event is set and false when the time runs out. A time of 0 only polls,
  // and the largest uint32 waits without limit.
  bool Wait(uint32 WaitTimeMs) override {
    std::unique_lock Lock(Mutex);
    // Checked again after each wake-up, so a spurious wake-up does not end the wait.
    auto Ready = [&] { return bSet; };
    if (WaitTimeMs == ~uint32(0))
      Cv.wait(Lock, Ready);
    else if (!Cv.wait_for(Lock, std::chrono::milliseconds(WaitTimeMs), Ready))
      return false;
    // Still under the lock, so two waiters cannot both use up the same automatic trigger.
    if (!bManual) bSet = false;
    return true;
  }

 private:
  std::mutex Mutex;
  std::condition_variable Cv;
  bool bSet = false;
  bool bManual;
};

// The editor's background workers: a few threads taking tasks in order.
class FBackgroundPool {
 public:
  static FBackgroundPool& Get() {
    static FBackgroundPool* Pool = new FBackgroundPool();  // lives until the process ends
    return *Pool;
  }
  // Queues a task and starts a worker only when none is idle and fewer than four exist. A new
  // worker has to take Mutex before it looks at the queue, so it cannot run ahead of this block.
  void Add(TUniqueFunction<void()> Task) {
    {
      std::lock_guard Lock(Mutex);
      Tasks.push_back(std::move(Task));
      // Counts tasks both queued and running, which is what WaitIdle needs; an empty queue alone
      // would not show that the work is done.
      ++Outstanding;
      if (Workers.size() < 4 && Idle == 0) {
        const int N = static_cast<int>(Workers.size()) + 1;
        Workers.emplace_back([this, N] { Work(N); });
        // Detached because workers loop for good and are not joined; the vector then serves only
        // as a count of those started.
        Workers.back().detach();
      }
    }
    Cv.notify_one();
  }
  // Blocks until all added tasks have finished. A task must not call this: its own count would
  // keep Outstanding above zero.
  void WaitIdle() {
    std::unique_lock Lock(Mutex);
    Done.wait(Lock, [&] { return Outstanding == 0; });
  }

 private:
  void Work(int N) {
    EditorHost::Detail::SetCurrentThreadName(FString::Printf(TEXT("BackgroundWorker #%d"), N));
    std::unique_lock Lock(Mutex);
    while (true) {
      ++Idle;
      Cv.wait(Lock, [&] { return !Tasks.empty(); });
      --Idle;
      TUniqueFunction<void()> Task = std::move(Tasks.front());
      Tasks.pop_front();
      // The task runs without the lock, so it may add further tasks and other workers can go on.
      Lock.unlock();
      Task();
      // Destroys the task and what it captured before it is counted as done, so after WaitIdle no
      // captured object is still held here.
      Task = nullptr;
      Lock.lock();
      if (--Outstanding == 0) Done.notify_all();
    }
  }
  std::mutex Mutex;
  std::condition_variable Cv, Done;
  std::deque<TUniqueFunction<void()>> Tasks;
  std::vector<std::thread> Workers;
  int Idle = 0;
  int Outstanding = 0;
};

// What the void* pipe handles point to. CreatePipe allocates one for each end and ClosePipe frees
// it.
struct FPipeEnd {
  int Fd = -1;
};

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so a
// leap day falls at the end of the year. For 1970-01-01, Y becomes 1969, Era 4, Yoe 369, Doy 306
// and Doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
int DaysFromCivil(int64 Y, unsigned M, unsigned D) {
  Y -= M <= 2;
  // Rounds down for negative years too, which keeps Yoe within 0 to 399.
  const int64 Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return static_cast<int>(Era * 146097 + static_cast<int64>(Doe) - 719468);
}

// The inverse of DaysFromCivil. Day 0 gives Era 4, Doe 135080, Yoe 369, Doy 306 and Mp 10, hence
// day 1, month 1 and, with the year moved on for January and February, 1970.
void CivilFromDays(int64 Z, int32& Y, int32& M, int32& D) {
  Z += 719468;
  const int64 Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the right year up to the
  // last day of the 400-year era.
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = static_cast<int32>(Doy - (153 * Mp + 2) / 5 + 1);
  M = static_cast<int32>(Mp < 10 ? Mp + 3 : Mp - 9);
  Y = static_cast<int32>(static_cast<int64>(Yoe) + Era * 400 + (M <= 2));
}

// Ticks from 0001-01-01 to 1970-01-01.
constexpr int64 UnixEpochTicks = 621355968000000000LL;

// A tick is 100 nanoseconds, so a second holds 10000000 and any remainder below 100 ns is dropped.
FDateTime FromUnixSeconds(int64 Seconds, int64 Nanos) {
  return FDateTime(UnixEpochTicks + Seconds * 10000000LL + Nanos / 100);
}

}  // namespace

namespace EditorHost {
namespace Detail {
void SetCurrentThreadName(const FString& Name) {
  ThreadName = Name;
}
}  // namespace Detail

FString CurrentThreadName() {
  return ThreadName.IsEmpty() ? FString(TEXT("unnamed")) : ThreadName;
}

void WaitForBackgroundTasks() {
  FBackgroundPool::Get().WaitIdle();
}
}  // namespace EditorHost

// ---- threads ----

struct FRunnableThread::FImpl {
  std::thread Thread;
};

// Starts the thread at once; Create can return before Init has run. The priority is only stored,
// and the runnable must outlive the thread, which uses the bare pointer.
FRunnableThread* FRunnableThread::Create(FRunnable* Runnable, const TCHAR* Name, uint32, EThreadPriority Priority,
                                         uint64, EThreadCreateFlags) {
  auto* Thread = new FRunnableThread();
  Thread->Name = Name;
  Thread->Priority = Priority;
  Thread->Runnable = Runnable;
  Thread->Impl = new FImpl();
  // The lambda needs its own copy, since the caller's Name buffer may be gone by the time the
  // thread reads it.
  const FString ThreadNameCopy = Name;
  Thread->Impl->Thread = std::thread([Runnable, ThreadNameCopy] {
    EditorHost::Detail::SetCurrentThreadName(ThreadNameCopy);
    // Linux takes at most 15 bytes and a terminator here and refuses longer names, hence the cut.
    // The full name remains in ThreadName.
    pthread_setname_np(pthread_self(), ThreadNameCopy.ToUtf8().substr(0, 15).c_str());
    // Run is skipped when Init fails, but Exit is called either way.
    if (Runnable->Init()) Runnable->Run();
    Runnable->Exit();
  });
  return Thread;
}

// Joins before deleting, because destroying a joinable std::thread ends the program. It does not
// call Stop, so it blocks until Run returns by itself.
FRunnableThread::~FRunnableThread() {
  WaitForCompletion();
  delete Impl;
}

void FRunnableThread::WaitForCompletion() {
  // A joined thread is no longer joinable, so calling this again, as the destructor does after
  // Kill, has no effect.
  if (Impl && Impl->Thread.joinable()) Impl->Thread.join();
}

// Stop is only a request made from the calling thread; Run has to notice it and return.
void FRunnableThread::Kill(bool bShouldWait) {
  if (Runnable) Runnable->Stop();
  if (bShouldWait) WaitForCompletion();
}

// Game-thread tasks are only queued here, to be run by whoever drains GameTasks. All other thread
// types go to the background pool.
void AsyncTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Function) {
  if (Thread == ENamedThreads::GameThread) {
    auto& S = EditorHost::Detail::State();
    std::lock_guard Lock(S.Mutex);
    S.GameTasks.push_back(std::move(Function));
    return;
  }
  FBackgroundPool::Get().Add(std::move(Function));
}

bool IsInGameThread() {
  auto& S = EditorHost::Detail::State();
  std::lock_guard Lock(S.Mutex);
  return S.GameThread == std::this_thread::get_id();
}

uint32 FPlatformTLS::GetCurrentThreadId() {
  return static_cast<uint32>(::gettid());
}

// Seconds from the host's replacement clock if one is set, otherwise from the steady clock. Only
// differences between two readings mean anything.
double FPlatformTime::Seconds() {
  TFunction<double()> Clock;
  {
    auto& S = EditorHost::Detail::State();
    std::lock_guard Lock(S.Mutex);
    Clock = S.Clock;
  }
  if (Clock) return Clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the steady clock directly, so a replacement clock that changes Seconds does not change
// this.
uint64 FPlatformTime::Cycles64() {
  return static_cast<uint64>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The length of one Cycles64 step. With a nanosecond clock it is 1/1000000000, so 2500000 cycles
// make 0.0025 seconds.
double FPlatformTime::GetSecondsPerCycle64() {
  return static_cast<double>(std::chrono::steady_clock::period::num) / std::chrono::steady_clock::period::den;
}

// ---- processes ----

bool FPlatformProcess::CreatePipe(void*& ReadPipe, void*& WritePipe, bool bWritePipeLocal) {
  int Fds[2];
  // Close-on-exec keeps both descriptors out of spawned programs; a child gets only the copies
  // CreateProc makes as its standard input or output. A stray copy of the write end would keep the
  // reader from ever seeing the end of the data.
  if (::pipe2(Fds, O_CLOEXEC) != 0) return false;
  // The side this process keeps is read (or written) without blocking.
  const int Local = bWritePipeLocal ? Fds[1] : Fds[0];
  ::fcntl(Local, F_SETFL, ::fcntl(Local, F_GETFL) | O_NONBLOCK);
  ReadPipe = new FPipeEnd{Fds[0]};
  WritePipe = new FPipeEnd{Fds[1]};
  return true;
}

// Closes and frees each end given; null skips one, so the ends can be closed at different times.
// The pointers are dead afterwards.
void FPlatformProcess::ClosePipe(void* ReadPipe, void* WritePipe) {
  for (void* End : {ReadPipe, WritePipe}) {
    if (!End) continue;
    auto* P = static_cast<FPipeEnd*>(End);
    if (P->Fd >= 0) ::close(P->Fd);
    delete P;
  }
}

// Appends to Output without clearing it. False covers an empty pipe, a closed one and a read error
// alike, so it does not by itself mean that the child has ended.
bool FPlatformProcess::ReadPipeToArray(void* ReadPipe, TArray<uint8>& Output) {
  if (!ReadPipe) return false;
  const int Fd = static_cast<FPipeEnd*>(ReadPipe)->Fd;
  // What the pipe holds now, at most one full pipe's worth a call: a writer that keeps the pipe full
  // does not keep the caller here.
  bool bRead = false;
  uint8 Buffer[4096];
  // At most 256 reads of 4096 bytes, so 1 MiB a call. Interrupted reads are retried without being
  // counted.
  for (int32 Reads = 0; Reads < 256;) {
    const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
    if (N > 0) {
      Output.Append(Buffer, static_cast<int32>(N));
      bRead = true;
      ++Reads;
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    break;
  }
  return bRead;
}

// Each call decodes the bytes it took by itself and carries nothing over to the next;
// ReadPipeToArray hands out the raw bytes.
FString FPlatformProcess::ReadPipe(void* ReadPipe) {
  TArray<uint8> Bytes;
  ReadPipeToArray(ReadPipe, Bytes);
  return FString::FromUtf8(std::string_view(reinterpret_cast<const char*>(Bytes.GetData()), Bytes.Num()));
}

// Sends the message and a newline in a single write. On a non-blocking end a full pipe can take
// part of it or nothing, and both give false.
bool FPlatformProcess::WritePipe(void* WritePipe, const FString& Message, FString* OutWritten) {
  if (!WritePipe) return false;
  const std::string Bytes = (Message + TEXT("\n")).ToUtf8();
  const ssize_t N = ::write(static_cast<FPipeEnd*>(WritePipe)->Fd, Bytes.data(), Bytes.size());
  if (OutWritten) *OutWritten = Message;
  return N == static_cast<ssize_t>(Bytes.size());
}

// Splits by the quoting rules of Windows command lines. The text a "b c" \"d gives three
// arguments: a, then b c, then "d. A pair of quotes with nothing inside gives an empty argument,
// and an open quote runs to the end of the text.
TArray<FString> SplitCommandLineArguments(const FString& Parms) {
  TArray<FString> Out;
  const std::u32string& S = Parms.Std();
  std::size_t I = 0;
  while (true) {
    while (I < S.size() && (S[I] == U' ' || S[I] == U'\t')) ++I;
    if (I >= S.size()) break;
    std::u32string Arg;
    bool bQuoted = false;
    while (I < S.size()) {
      const char32_t C = S[I];
      if (!bQuoted && (C == U' ' || C == U'\t')) break;
      if (C == U'\\') {
        std::size_t Slashes = 0;
        while (I < S.size() && S[I] == U'\\') ++Slashes, ++I;
        // Backslashes matter only in front of a quote; elsewhere, as in C:\x, they are kept as
        // they are.
        if (I < S.size() && S[I] == U'"') {
          // 2n backslashes and a quote: n backslashes, the quote toggles; 2n+1: n and a literal quote.
          Arg.append(Slashes / 2, U'\\');
          // Three backslashes and a quote give one backslash and a literal quote. After an even
          // count the quote is left in place, and the next turn of the loop toggles bQuoted with
          // it.
          if (Slashes % 2) {
            Arg += U'"';
            ++I;
          }
        } else {
          Arg.append(Slashes, U'\\');
        }
        continue;
      }
      if (C == U'"') {
        bQuoted = !bQuoted;
        ++I;
        continue;
      }
      Arg += C;
      ++I;
    }
    Out.Add(FString(std::move(Arg)));
  }
  return Out;
}

// Starts a program and returns an invalid handle if it is not found or cannot be spawned. The
// three bool flags and the priority are ignored. Standard error is not redirected, so the child
// shares this process's.
FProcHandle FPlatformProcess::CreateProc(const TCHAR* URL, const TCHAR* Parms, bool, bool, bool, uint32* OutProcessID,
                                         int32, const TCHAR* OptionalWorkingDirectory, void* PipeWriteChild,
                                         void* PipeReadChild) {
  std::string Program = FString(URL).ToUtf8();
  if (Program.empty()) return FProcHandle();
  if (Program.find('/') == std::string::npos) {
    // A bare name is looked for as the system's program search does: the current folder first, then
    // each PATH entry, relative entries taken from the current folder.
    std::string Found;
    const char* Path = std::getenv("PATH");
    std::string Entries = std::string(".:") + (Path ? Path : "");
    std::size_t Start = 0;
    // Equality lets an empty last entry be tried, which stands for the current folder. With
    // ".:/bin" the entries are "." and "/bin"; Start then becomes 7, past the size of 6, and the
    // loop ends.
    while (Found.empty() && Start <= Entries.size()) {
      const std::size_t End = std::min(Entries.find(':', Start), Entries.size());
      const std::string Entry = Entries.substr(Start, End - Start);
      const std::string Candidate = (Entry.empty() ? std::string(".") : Entry) + "/" + Program;
      if (::access(Candidate.c_str(), X_OK) == 0) Found = Candidate;
      Start = End + 1;
    }
    if (Found.empty()) return FProcHandle();
    Program = Found;
  }
  // By convention the first argument is the program itself, here with the path that was found.
  std::vector<std::string> Args{Program};
  for (const FString& A : SplitCommandLineArguments(FString(Parms ? Parms : U""))) Args.push_back(A.ToUtf8());
  // These pointers lead into the strings of Args, so Args must not grow or change from here until
  // the spawn is done.
  std::vector<char*> Argv;
  for (std::string& A : Args) Argv.push_back(A.data());
  // posix_spawn finds the end of the list by this null.
  Argv.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (PipeReadChild)
    posix_spawn_file_actions_adddup2(&Actions, static_cast<FPipeEnd*>(PipeReadChild)->Fd, 0);
  else
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives into the new
  // program. Without a pipe the child writes to this process's own output.
  if (PipeWriteChild) posix_spawn_file_actions_adddup2(&Actions, static_cast<FPipeEnd*>(PipeWriteChild)->Fd, 1);
  const std::string Folder = OptionalWorkingDirectory ? FString(OptionalWorkingDirectory).ToUtf8() : std::string();
  if (!Folder.empty()) posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  // The child leads a new process group, which is what lets TerminateProc reach its descendants.
  // Signal mask and SIGPIPE are set back because a child would otherwise inherit a blocked or
  // ignored signal from this process.
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&Attr, 0);
  sigset_t None, Defaults;
  sigemptyset(&None);
  sigemptyset(&Defaults);
  sigaddset(&Defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&Attr, &None);
  posix_spawnattr_setsigdefault(&Attr, &Defaults);
  pid_t Pid = 0;
  // Reports failure through its return value, not errno. Passing environ means that variables set
  // with SetEnvironmentVar reach the child.
  const int Error = ::posix_spawn(&Pid, Program.c_str(), &Actions, &Attr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  if (Error != 0) return FProcHandle();
  if (OutProcessID) *OutProcessID = static_cast<uint32>(Pid);
  return FProcHandle(Pid);
}

namespace {
// Only a normal exit has a code. A child ended by a signal is marked as ended with bHaveCode
// false.
void NoteStatus(FProcHandle& Handle, int Status) {
  Handle.bEnded = true;
  Handle.bHaveCode = WIFEXITED(Status);
  Handle.Code = Handle.bHaveCode ? WEXITSTATUS(Status) : 0;
}
}  // namespace

// Polls the child, and reaps it if it has ended. The kernel gives out a status only once, so it is
// kept in the handle and later calls answer from there.
bool FPlatformProcess::IsProcRunning(FProcHandle& Handle) {
  if (!Handle.IsValid() || Handle.bEnded) return false;
  int Status = 0;
  pid_t R;
  // With WNOHANG a result of 0 means still running. An interrupted call is repeated, not taken for
  // an error.
  while ((R = ::waitpid(Handle.Pid, &Status, WNOHANG)) < 0 && errno == EINTR) {}
  if (R == Handle.Pid)
    NoteStatus(Handle, Status);
  else if (R < 0)
    Handle.bEnded = true;
  return !Handle.bEnded;
}

// IsProcRunning comes first because it collects the status. A child that exits with 3 gives true
// and 3; one killed by a signal, or still running, gives false and leaves ReturnCode alone.
bool FPlatformProcess::GetProcReturnCode(FProcHandle& Handle, int32* ReturnCode) {
  if (IsProcRunning(Handle) || !Handle.bHaveCode) return false;
  if (ReturnCode) *ReturnCode = Handle.Code;
  return true;
}

// Blocks without a time limit. If waitpid fails, the handle counts as ended but has no code.
void FPlatformProcess::WaitForProc(FProcHandle& Handle) {
  if (!Handle.IsValid() || Handle.bEnded) return;
  int Status = 0;
  pid_t R;
  while ((R = ::waitpid(Handle.Pid, &Status, 0)) < 0 && errno == EINTR) {}
  if (R == Handle.Pid)
    NoteStatus(Handle, Status);
  else
    Handle.bEnded = true;
}

void FPlatformProcess::TerminateProc(FProcHandle& Handle, bool KillTree) {
  // After the child is reaped its number may belong to another process, so an ended handle must
  // not be signalled.
  if (!Handle.IsValid() || Handle.bEnded) return;
  ::kill(KillTree ? -Handle.Pid : Handle.Pid, SIGKILL);
}

// Gives up the handle without stopping the child. The call to IsProcRunning already reaps a child
// that has ended; only a live one needs the waiting thread.
void FPlatformProcess::CloseProc(FProcHandle& Handle) {
  if (Handle.IsValid() && IsProcRunning(Handle)) {
    // Still running: reap it when it ends, so that it leaves no zombie.
    const pid_t Pid = Handle.Pid;
    // Captures the number by value, since the handle is reset while this thread is still waiting.
    std::thread([Pid] {
      int Status;
      while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {}
    }).detach();
  }
  Handle.Reset();
}

uint32 FPlatformProcess::GetCurrentProcessId() {
  return static_cast<uint32>(::getpid());
}

// Uses the host's replacement if one is set, so that waiting code need not spend real time.
void FPlatformProcess::Sleep(float Seconds) {
  TFunction<void(float)> Sleeper;
  {
    auto& S = EditorHost::Detail::State();
    std::lock_guard Lock(S.Mutex);
    Sleeper = S.Sleep;
  }
  if (Sleeper) return Sleeper(Seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
}

namespace {
// Returned events are kept and handed out again, as the editor's pool does: an event given back while
// something may still trigger it wakes its next owner.
struct FEventPool {
  std::mutex Mutex;
  // Index 0 holds automatic events, index 1 manual ones; the kind of an event is fixed when it is
  // made.
  std::vector<FEventImpl*> Free[2];
  static FEventPool& Get() {
    static FEventPool* Pool = new FEventPool();
    return *Pool;
  }
};
}  // namespace

// Hands out the event returned last, or makes a new one when none of that kind is free.
FEvent* FPlatformProcess::GetSynchEventFromPool(bool bIsManualReset) {
  auto& Pool = FEventPool::Get();
  {
    std::lock_guard Lock(Pool.Mutex);
    auto& Free = Pool.Free[bIsManualReset ? 1 : 0];
    if (!Free.empty()) {
      FEventImpl* Event = Free.back();
      Free.pop_back();
      return Event;
    }
  }
  return new FEventImpl(bIsManualReset);
}

void FPlatformProcess::ReturnSynchEventToPool(FEvent* Event) {
  if (!Event) return;
  // The cast holds only for events that came from GetSynchEventFromPool.
  auto* Impl = static_cast<FEventImpl*>(Event);
  // Clears the flag before the event can be handed out, so an earlier trigger does not carry over.
  Impl->Reset();
  auto& Pool = FEventPool::Get();
  std::lock_guard Lock(Pool.Mutex);
  Pool.Free[Impl->IsManualReset() ? 1 : 0].push_back(Impl);
}

const TCHAR* FPlatformProcess::UserTempDir() {
  // One buffer per thread keeps the returned pointer valid until the same thread calls again; copy
  // the text to keep it longer.
  thread_local FString Folder;
  {
    auto& S = EditorHost::Detail::State();
    std::lock_guard Lock(S.Mutex);
    Folder = S.UserTempDir;
  }
  if (Folder.IsEmpty()) {
    const char* Tmp = std::getenv("TMPDIR");
    // A TMPDIR that is unset or not absolute is passed over for /tmp.
    Folder = FString::FromUtf8(Tmp && Tmp[0] == '/' ? Tmp : "/tmp");
  }
  if (!Folder.EndsWith(TEXT("/"))) Folder += TEXT("/");
  return *Folder;
}

// An unset variable and an empty one both give an empty text.
FString FPlatformMisc::GetEnvironmentVariable(const TCHAR* Name) {
  const char* Value = std::getenv(FString(Name).ToUtf8().c_str());
  return Value ? FString::FromUtf8(Value) : FString();
}

void FPlatformMisc::SetEnvironmentVar(const TCHAR* Name, const TCHAR* Value) {
  const std::string N = FString(Name).ToUtf8();
  // A null or empty value removes the variable instead of storing an empty one.
  if (!Value || !*Value)
    ::unsetenv(N.c_str());
  else
    ::setenv(N.c_str(), FString(Value).ToUtf8().c_str(), 1);
}

// ---- dates and ids ----

FDateTime::FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second, int32 Millisecond) {
  const int64 Days = DaysFromCivil(Year, Month, Day) + UnixEpochTicks / 864000000000LL;
  Ticks = Days * 864000000000LL + (static_cast<int64>(Hour) * 3600 + Minute * 60 + Second) * 10000000LL +
          static_cast<int64>(Millisecond) * 10000;
}

FDateTime FDateTime::UtcNow() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return FromUnixSeconds(Now.tv_sec, Now.tv_nsec);
}

// Local wall-clock time: the zone's offset is added to the ticks and not stored, so the value no
// longer tells which zone it is in.
FDateTime FDateTime::Now() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  tm Local{};
  localtime_r(&Now.tv_sec, &Local);
  return FromUnixSeconds(Now.tv_sec + Local.tm_gmtoff, Now.tv_nsec);
}

bool FDateTime::Validate(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second,
                         int32 Millisecond) {
  // The month must be checked before it is used as an index into Lengths.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return false;
  static const int Lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // So 2000 and 2024 are leap years, while 1900 is not.
  const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  const int Length = Lengths[Month - 1] + (Month == 2 && Leap ? 1 : 0);
  return Day <= Length && Hour >= 0 && Hour < 24 && Minute >= 0 && Minute < 60 && Second >= 0 && Second < 60 &&
         Millisecond >= 0 && Millisecond < 1000;
}

// Takes a date alone or a date with hours and minutes, then optional seconds, fraction and zone. A
// time without a zone is taken as UTC. Out is written only on success.
bool FDateTime::ParseIso8601(const TCHAR* Text, FDateTime& Out) {
  const std::u32string S(Text);
  std::size_t I = 0;
  auto Number = [&](int Digits, int32& Value) {
    Value = 0;
    for (int K = 0; K < Digits; ++K) {
      if (I >= S.size() || !FChar::IsDigit(S[I])) return false;
      Value = Value * 10 + (S[I++] - U'0');
    }
    return true;
  };
  int32 Y, Mo, D, H = 0, Mi = 0, Se = 0, Ms = 0;
  if (!Number(4, Y) || I >= S.size() || S[I++] != U'-' || !Number(2, Mo) || I >= S.size() || S[I++] != U'-' ||
      !Number(2, D))
    return false;
  int64 OffsetMinutes = 0;
  if (I < S.size()) {
    if (S[I] != U'T' && S[I] != U't') return false;
    ++I;
    if (!Number(2, H) || I >= S.size() || S[I++] != U':' || !Number(2, Mi)) return false;
    if (I < S.size() && S[I] == U':') {
      ++I;
      if (!Number(2, Se)) return false;
      if (I < S.size() && S[I] == U'.') {
        ++I;
        int Scale = 100;
        if (I >= S.size() || !FChar::IsDigit(S[I])) return false;
        while (I < S.size() && FChar::IsDigit(S[I])) {
          // Scale falls from 100 to 10, 1 and then 0, so ".5" gives 500 and ".1239" gives 123,
          // with digits after the third read but dropped.
          Ms += (S[I++] - U'0') * Scale;
          Scale /= 10;
        }
      }
    }
    if (I < S.size()) {
      if (S[I] == U'Z' || S[I] == U'z') {
        ++I;
      } else if (S[I] == U'+' || S[I] == U'-') {
        const int Sign = S[I++] == U'-' ? -1 : 1;
        int32 OH, OM = 0;
        if (!Number(2, OH)) return false;
        // The colon and the minutes are optional: +05:30, +0530 and +05 are all read.
        if (I < S.size() && S[I] == U':') ++I;
        if (I < S.size() && !Number(2, OM)) return false;
        // The sign covers the minutes too, so -03:30 is -210.
        OffsetMinutes = Sign * (OH * 60 + OM);
      } else {
        return false;
      }
    }
    if (I != S.size()) return false;
  }
  // Checks the fields as written, before the zone can move them to another day.
  if (!Validate(Y, Mo, D, H, Mi, Se, Ms)) return false;
  // A zone ahead of UTC is taken off: 10:00+02:00 has an offset of 120 minutes and becomes 08:00.
  Out = FDateTime(FDateTime(Y, Mo, D, H, Mi, Se, Ms).GetTicks() - OffsetMinutes * 600000000LL);
  return true;
}

void FDateTime::GetDate(int32& Year, int32& Month, int32& Day) const {
  CivilFromDays(Ticks / 864000000000LL - UnixEpochTicks / 864000000000LL, Year, Month, Day);
}

FString FDateTime::ToString() const {
  int32 Y, M, D;
  GetDate(Y, M, D);
  // Whole seconds since midnight; the fraction is dropped.
  const int64 InDay = (Ticks % 864000000000LL) / 10000000LL;
  return FString::Printf(TEXT("%04d.%02d.%02d-%02d.%02d.%02d"), Y, M, D, static_cast<int32>(InDay / 3600),
                         static_cast<int32>(InDay / 60 % 60), static_cast<int32>(InDay % 60));
}

// Writes the Z without converting anything, so the value must already hold UTC.
FString FDateTime::ToIso8601() const {
  int32 Y, M, D;
  GetDate(Y, M, D);
  // Milliseconds since midnight: 3723004 is written as 01:02:03.004.
  const int64 InDay = (Ticks % 864000000000LL) / 10000LL;
  return FString::Printf(TEXT("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"), Y, M, D, static_cast<int32>(InDay / 3600000),
                         static_cast<int32>(InDay / 60000 % 60), static_cast<int32>(InDay / 1000 % 60),
                         static_cast<int32>(InDay % 1000));
}

// Fills all 128 bits from one generator seeded at first use. The lock is needed because the
// generator changes its state on each draw.
FGuid FGuid::NewGuid() {
  static std::mutex Mutex;
  static std::mt19937_64 Random{std::random_device{}()};
  std::lock_guard Lock(Mutex);
  FGuid G;
  G.A = static_cast<uint32>(Random());
  G.B = static_cast<uint32>(Random());
  G.C = static_cast<uint32>(Random());
  G.D = static_cast<uint32>(Random());
  return G;
}

FString FGuid::ToString(EGuidFormats::Type Format) const {
  // B and C are cut into halves to make the 8-4-4-4-12 grouping: a B of 0x12345678 is written as
  // 1234-5678.
  if (Format == EGuidFormats::DigitsWithHyphens)
    return FString::Printf(TEXT("%08X-%04X-%04X-%04X-%04X%08X"), A, B >> 16, B & 0xFFFF, C >> 16, C & 0xFFFF, D);
  return FString::Printf(TEXT("%08X%08X%08X%08X"), A, B, C, D);
}
