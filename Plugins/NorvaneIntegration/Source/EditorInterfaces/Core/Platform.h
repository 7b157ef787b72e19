// The editor's platform services as the plug-in uses them: threads, events, locks, the many-producer
// queue, tasks, the clock, child processes with pipes, the environment, files, paths, package names,
// unique ids and dates. Our own stand-in of those interfaces.
#pragma once

#include "Core/Core.h"

// ---- threads ----

class FSingleThreadRunnable;

class EDITOR_API FRunnable {
 public:
  virtual bool Init() { return true; }
  virtual uint32 Run() = 0;
  virtual void Stop() {}
  virtual void Exit() {}
  virtual FSingleThreadRunnable* GetSingleThreadInterface() { return nullptr; }
  virtual ~FRunnable() = default;
};

enum EThreadPriority { TPri_Normal, TPri_AboveNormal, TPri_BelowNormal, TPri_Highest, TPri_Lowest };
enum class EThreadCreateFlags : int8 { None = 0 };

// A thread running one runnable: Init, then Run when Init answered true, then Exit.
class EDITOR_API FRunnableThread {
 public:
  static FRunnableThread* Create(FRunnable* Runnable, const TCHAR* ThreadName, uint32 StackSize = 0,
                                 EThreadPriority Priority = TPri_Normal, uint64 AffinityMask = ~uint64(0),
                                 EThreadCreateFlags Flags = EThreadCreateFlags::None);
  virtual ~FRunnableThread();  // waits for the thread
  void WaitForCompletion();
  // Calls the runnable's Stop, and waits for the thread when asked.
  void Kill(bool bShouldWait = true);
  const FString& GetThreadName() const { return Name; }
  EThreadPriority GetThreadPriority() const { return Priority; }

 private:
  FRunnableThread() = default;
  struct FImpl;
  FImpl* Impl = nullptr;
  FString Name;
  EThreadPriority Priority = TPri_Normal;
  FRunnable* Runnable = nullptr;
};

// A synchronisation event: auto-reset ones wake one waiter and reset, manual-reset ones stay set.
class EDITOR_API FEvent {
 public:
  virtual ~FEvent() = default;
  virtual void Trigger() = 0;
  virtual void Reset() = 0;
  // False when the time passed first; MAX_uint32 waits for ever.
  virtual bool Wait(uint32 WaitTimeMs) = 0;
  bool Wait() { return Wait(~uint32(0)); }
};

// The editor's lock: recursive, like the editor's.
class EDITOR_API FCriticalSection {
 public:
  void Lock() { Mutex.lock(); }
  bool TryLock() { return Mutex.try_lock(); }
  void Unlock() { Mutex.unlock(); }

 private:
  std::recursive_mutex Mutex;
};

class FScopeLock {
 public:
  explicit FScopeLock(FCriticalSection* Section) : Section(Section) { Section->Lock(); }
  ~FScopeLock() { Section->Unlock(); }
  FScopeLock(const FScopeLock&) = delete;
  FScopeLock& operator=(const FScopeLock&) = delete;

 private:
  FCriticalSection* Section;
};

enum class EQueueMode { Mpsc, Spsc };

// An unbounded lock-free queue: each producer links a new node with one atomic exchange of the head,
// then links the previous head to it; only one consumer takes nodes off.
template <typename T, EQueueMode Mode = EQueueMode::Spsc>
class TQueue {
 public:
  TQueue() : Head(new FNode()), Tail(Head.load()) {}
  ~TQueue() {
    T Ignored;
    while (Dequeue(Ignored)) {}
    delete Tail;
  }
  TQueue(const TQueue&) = delete;
  TQueue& operator=(const TQueue&) = delete;

  bool Enqueue(T Item) {
    FNode* Node = new FNode(std::move(Item));
    FNode* Previous = Head.exchange(Node, std::memory_order_acq_rel);
    Previous->Next.store(Node, std::memory_order_release);
    return true;
  }
  bool Dequeue(T& Out) {
    FNode* Next = Tail->Next.load(std::memory_order_acquire);
    if (!Next) return false;
    Out = std::move(Next->Item);
    delete Tail;
    Tail = Next;
    return true;
  }
  bool IsEmpty() const { return Tail->Next.load(std::memory_order_acquire) == nullptr; }
  const T* Peek() const {
    FNode* Next = Tail->Next.load(std::memory_order_acquire);
    return Next ? &Next->Item : nullptr;
  }

 private:
  struct FNode {
    FNode() = default;
    explicit FNode(T Item) : Item(std::move(Item)) {}
    std::atomic<FNode*> Next{nullptr};
    T Item{};
  };
  std::atomic<FNode*> Head;
  FNode* Tail;
};

namespace ENamedThreads {
enum Type {
  GameThread,
  AnyThread,
  AnyBackgroundThreadNormalTask,
  AnyBackgroundHiPriTask,
  AnyHiPriThreadNormalTask,
  AnyNormalThreadNormalTask,
};
}

// Runs a function as a task: on the game thread (the editor's tick drains them) or on a background
// worker of the editor's pool.
EDITOR_API void AsyncTask(ENamedThreads::Type Thread, TUniqueFunction<void()> Function);
EDITOR_API bool IsInGameThread();

struct EDITOR_API FPlatformTLS {
  static uint32 GetCurrentThreadId();
};

struct EDITOR_API FPlatformAtomics {
  static int32 InterlockedExchange(volatile int32* Value, int32 Exchange) {
    return __atomic_exchange_n(Value, Exchange, __ATOMIC_SEQ_CST);
  }
  static int32 InterlockedCompareExchange(volatile int32* Value, int32 Exchange, int32 Comparand) {
    __atomic_compare_exchange_n(Value, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
  }
  static int32 InterlockedIncrement(volatile int32* Value) { return __atomic_add_fetch(Value, 1, __ATOMIC_SEQ_CST); }
  static int32 InterlockedDecrement(volatile int32* Value) { return __atomic_sub_fetch(Value, 1, __ATOMIC_SEQ_CST); }
  static int32 AtomicRead(const volatile int32* Value) { return __atomic_load_n(Value, __ATOMIC_SEQ_CST); }
};

// The editor's monotonic clock, in seconds.
struct EDITOR_API FPlatformTime {
  static double Seconds();
  static uint64 Cycles64();
  static double GetSecondsPerCycle64();
};

// ---- processes ----

// A started child process.
class EDITOR_API FProcHandle {
 public:
  FProcHandle() = default;
  explicit FProcHandle(int32 Pid) : Pid(Pid) {}
  bool IsValid() const { return Pid > 0; }
  void Reset() { *this = FProcHandle(); }
  int32 Pid = 0;
  bool bEnded = false;
  bool bHaveCode = false;
  int32 Code = 0;
};

struct EDITOR_API FPlatformProcess {
  // An anonymous pipe; the child's end is inherited by a started child, the other is read (or written)
  // without blocking.
  static bool CreatePipe(void*& ReadPipe, void*& WritePipe, bool bWritePipeLocal = false);
  static void ClosePipe(void* ReadPipe, void* WritePipe);
  // What the pipe holds now, decoded from UTF-8 piece by piece (a character split between two reads is
  // damaged: callers that need exact text read bytes).
  static FString ReadPipe(void* ReadPipe);
  // What the pipe holds now (at most 1 MiB a call), as bytes appended to Output; false when nothing was
  // read.
  static bool ReadPipeToArray(void* ReadPipe, TArray<uint8>& Output);
  static bool WritePipe(void* WritePipe, const FString& Message, FString* OutWritten = nullptr);

  // Starts URL (a path, or a bare name looked for in the current folder and then PATH, as the system's
  // program search does) with the argument text Parms
  // split into arguments by the Windows command-line rules (the exact inverse of quoting each argument
  // in double quotes with a backslash before an inner quote and doubled backslashes before a quote or
  // at the end). PipeWriteChild becomes the child's standard output; standard input is the null device
  // unless PipeReadChild is given. The child runs in a process group of its own. An invalid handle on
  // failure.
  static FProcHandle CreateProc(const TCHAR* URL, const TCHAR* Parms, bool bLaunchDetached, bool bLaunchHidden,
                                bool bLaunchReallyHidden, uint32* OutProcessID, int32 PriorityModifier,
                                const TCHAR* OptionalWorkingDirectory, void* PipeWriteChild,
                                void* PipeReadChild = nullptr);
  static bool IsProcRunning(FProcHandle& Handle);
  // The exit code; false when the child has not ended or ended without one (killed by a signal).
  static bool GetProcReturnCode(FProcHandle& Handle, int32* ReturnCode);
  static void WaitForProc(FProcHandle& Handle);
  // Ends the child (and, with KillTree, its process group).
  static void TerminateProc(FProcHandle& Handle, bool KillTree = false);
  static void CloseProc(FProcHandle& Handle);

  static uint32 GetCurrentProcessId();
  static void Sleep(float Seconds);
  static FEvent* GetSynchEventFromPool(bool bIsManualReset = false);
  static void ReturnSynchEventToPool(FEvent* Event);
  // The user's temporary folder, with a trailing "/".
  static const TCHAR* UserTempDir();
};

// The argument text of a command line split by the Windows command-line rules (see CreateProc).
EDITOR_API TArray<FString> SplitCommandLineArguments(const FString& Parms);

struct EDITOR_API FPlatformMisc {
  static FString GetEnvironmentVariable(const TCHAR* Name);
  static void SetEnvironmentVar(const TCHAR* Name, const TCHAR* Value);
};

// ---- dates ----

class EDITOR_API FTimespan {
 public:
  FTimespan() = default;
  explicit FTimespan(int64 Ticks) : Ticks(Ticks) {}
  static FTimespan FromSeconds(double S) { return FTimespan(static_cast<int64>(S * 1e7)); }
  int64 GetTicks() const { return Ticks; }
  double GetTotalSeconds() const { return Ticks / 1e7; }
  friend bool operator<(FTimespan A, FTimespan B) { return A.Ticks < B.Ticks; }
  friend bool operator>(FTimespan A, FTimespan B) { return A.Ticks > B.Ticks; }

 private:
  int64 Ticks = 0;
};

// A moment in 100 ns ticks since 0001-01-01 00:00.
class EDITOR_API FDateTime {
 public:
  FDateTime() = default;
  explicit FDateTime(int64 Ticks) : Ticks(Ticks) {}
  FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour = 0, int32 Minute = 0, int32 Second = 0,
            int32 Millisecond = 0);
  static FDateTime Now();
  static FDateTime UtcNow();
  static bool Validate(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second, int32 Millisecond);
  // RFC 3339 / ISO 8601 ("2026-06-03T14:05:09Z", fractions and offsets allowed); false when unreadable.
  static bool ParseIso8601(const TCHAR* Text, FDateTime& Out);
  int64 GetTicks() const { return Ticks; }
  FString ToString() const;  // "2026.06.03-14.05.09"
  FString ToIso8601() const;
  void GetDate(int32& Year, int32& Month, int32& Day) const;
  friend FTimespan operator-(const FDateTime& A, const FDateTime& B) { return FTimespan(A.Ticks - B.Ticks); }
  friend bool operator==(const FDateTime& A, const FDateTime& B) { return A.Ticks == B.Ticks; }
  friend bool operator<(const FDateTime& A, const FDateTime& B) { return A.Ticks < B.Ticks; }
  friend bool operator>(const FDateTime& A, const FDateTime& B) { return A.Ticks > B.Ticks; }

 private:
  int64 Ticks = 0;
};

// ---- unique ids ----

namespace EGuidFormats {
enum Type { Digits, DigitsWithHyphens };
}
class EDITOR_API FGuid {
 public:
  static FGuid NewGuid();
  FString ToString(EGuidFormats::Type Format = EGuidFormats::Digits) const;
  uint32 A = 0, B = 0, C = 0, D = 0;
};

// ---- files and paths ----

class IFileManager;

struct EDITOR_API FFileHelper {
  enum class EEncodingOptions { AutoDetect, ForceAnsi, ForceUnicode, ForceUTF8, ForceUTF8WithoutBOM };
  // The file's text: UTF-8 (a byte-order mark is skipped) or UTF-16 with its mark.
  static bool LoadFileToString(FString& Result, const TCHAR* Filename);
  static bool LoadFileToArray(TArray<uint8>& Result, const TCHAR* Filename);
  // AutoDetect writes plain ASCII as is and any other text as UTF-16 with a byte-order mark, as the
  // editor does; ForceUTF8WithoutBOM writes UTF-8 without a mark. Replaces the file.
  static bool SaveStringToFile(const FString& Text, const TCHAR* Filename,
                               EEncodingOptions Encoding = EEncodingOptions::AutoDetect,
                               IFileManager* FileManager = nullptr, uint32 WriteFlags = 0);
  static bool SaveArrayToFile(const TArray<uint8>& Bytes, const TCHAR* Filename);
};

class EDITOR_API IFileManager {
 public:
  static IFileManager& Get();
  bool FileExists(const TCHAR* Filename);
  bool DirectoryExists(const TCHAR* Path);
  // True when the file has no write permission bit.
  bool IsReadOnly(const TCHAR* Filename);
  bool Delete(const TCHAR* Filename, bool RequireExists = false, bool EvenReadOnly = false, bool Quiet = false);
  bool Move(const TCHAR* Dest, const TCHAR* Src, bool Replace = true, bool EvenIfReadOnly = false,
            bool Attributes = false, bool bDoNotRetryOrError = false);
  bool Copy(const TCHAR* Dest, const TCHAR* Src);
  bool MakeDirectory(const TCHAR* Path, bool Tree = false);
  int64 FileSize(const TCHAR* Filename);
};

class EDITOR_API FPaths {
 public:
  // The open project's folder, absolute, ending in "/".
  static FString ProjectDir();
  static FString ProjectSavedDir();
  static FString DiffDir();
  // Relative names are taken from the editor's base folder (the folder the editor runs in); "." and
  // ".." parts are resolved, "\" becomes "/".
  static FString ConvertRelativePathToFull(const FString& Path);
  static FString ConvertRelativePathToFull(const FString& BasePath, const FString& Path);
  static void NormalizeFilename(FString& Path);
  static void NormalizeDirectoryName(FString& Path);
  static bool CollapseRelativeDirectories(FString& Path);
  static bool IsRelative(const FString& Path);
  static FString GetExtension(const FString& Path, bool bIncludeDot = false);
  static FString GetCleanFilename(const FString& Path);
  static FString GetBaseFilename(const FString& Path, bool bRemovePath = true);
  static FString GetPath(const FString& Path);
  static bool FileExists(const FString& Path);
  static bool DirectoryExists(const FString& Path);
  // A name in Path, not yet in use, of Prefix, a unique part and Extension.
  static FString CreateTempFilename(const TCHAR* Path, const TCHAR* Prefix = TEXT(""),
                                    const TCHAR* Extension = TEXT(".tmp"));
  template <typename... P>
  static FString Combine(const FString& First, const P&... Rest) {
    FString Out = First;
    (Append(Out, FString(Rest)), ...);
    return Out;
  }

 private:
  static void Append(FString& Out, const FString& Part);
};

class EDITOR_API FPackageName {
 public:
  // "/Game/Maps/Arena.Arena" -> "/Game/Maps/Arena".
  static FString ObjectPathToPackageName(const FString& ObjectPath);
  // Through the editor's mount table ("/Game/" -> the project's Content folder); false for a package
  // under no mount point.
  static bool TryConvertLongPackageNameToFilename(const FString& LongPackageName, FString& OutFilename,
                                                  const FString& Extension = FString());
  static bool TryConvertFilenameToLongPackageName(const FString& Filename, FString& OutPackageName);
  static const FString& GetAssetPackageExtension();
  static const FString& GetMapPackageExtension();
};
