#include "NorvaneBootstrap.h"

#include <unistd.h>

#include <filesystem>

#include "Dom/JsonObject.h"
#include "HAL/FileManager.h"
#include "HAL/PlatformMisc.h"
#include "HAL/PlatformProcess.h"
#include "HAL/PlatformTime.h"
#include "Misc/Paths.h"
#include "Misc/ScopeLock.h"
#include "NorvaneLog.h"
#include "NorvaneQuote.h"
#include "Serialization/JsonReader.h"
#include "Serialization/JsonSerializer.h"

const TCHAR* const FNorvaneBootstrap::CliFileName = TEXT("norvane");

namespace {

// Every child the plug-in starts runs under this lock, whatever thread asks.
FCriticalSection& RunLock() {
  static FCriticalSection* Lock = new FCriticalSection();
  return *Lock;
}

// The Verbose line when the exit status is unknown; the Error line when the run failed or said nothing.
void ReportRun(const FString& Args, bool bGotExitCode, int32 ExitCode, const FString& Stdout) {
  if (!bGotExitCode)
    UE_LOG(LogNorvaneBootstrap, Verbose, TEXT("`norvane %s` finished but its exit status was not available"), *Args);
  if ((bGotExitCode && ExitCode != 0) || Stdout.IsEmpty()) {
    const FString Code = bGotExitCode ? FString::FromInt(ExitCode) : FString(TEXT("(status unavailable)"));
    UE_LOG(LogNorvaneBootstrap, Error, TEXT("`norvane %s` exited %s; stdout was %d bytes"), *Args, *Code, Stdout.Len());
  }
}

// PATH's entries, the absolute ones only: a relative entry names a folder of whatever the editor's
// current folder is, where anyone may have put a program of that name.
TArray<FString> AbsolutePathEntries() {
  TArray<FString> Entries;
  FPlatformMisc::GetEnvironmentVariable(TEXT("PATH")).ParseIntoArray(Entries, TEXT(":"), true);
  return Entries.FilterByPredicate([](const FString& Entry) { return Entry.StartsWith(TEXT("/")); });
}

// A name as the system reads it: relative names from the current folder, a backslash an ordinary
// character. The file checked is the file that runs.
FString FromCurrentFolder(const FString& Name) {
  std::error_code Ignored;
  const std::filesystem::path Full = std::filesystem::absolute(std::filesystem::path(Name.ToUtf8()), Ignored);
  return Full.empty() ? FString() : FString::FromUtf8(Full.string());
}

}  // namespace

FNorvaneRunTimings& FNorvaneBootstrap::Timings() {
  static FNorvaneRunTimings* Values = new FNorvaneRunTimings();
  return *Values;
}

TArray<FString> FNorvaneBootstrap::CandidateFolders() {
  // The folder the desktop program installs the command line into (the user's programs folder). A
  // relative HOME would name a folder of whatever the editor's current folder is, as a relative PATH
  // entry does, so only an absolute one counts.
  TArray<FString> Folders;
  const FString Home = FPlatformMisc::GetEnvironmentVariable(TEXT("HOME"));
  if (Home.StartsWith(TEXT("/"))) Folders.Add(FPaths::Combine(Home, TEXT(".local"), TEXT("bin")));
  return Folders;
}

FString FNorvaneBootstrap::FindCli() {
  const FString Override = FPlatformMisc::GetEnvironmentVariable(TEXT("NORVANE_BINARY"));
  if (!Override.IsEmpty()) {
    const FString Full = FromCurrentFolder(Override);
    if (!Full.IsEmpty() && IFileManager::Get().FileExists(*Full)) return Full;
  }

  for (const FString& Folder : CandidateFolders()) {
    const FString Candidate = FPaths::Combine(Folder, CliFileName);
    if (IFileManager::Get().FileExists(*Candidate)) return Candidate;
  }

  // On PATH: the first absolute entry that holds the program, accepted only when `--version` ran and
  // exited 0.
  for (const FString& Entry : AbsolutePathEntries()) {
    const FString Candidate = FPaths::Combine(Entry, CliFileName);
    // A file of that name this user cannot run is passed over, as the system's program search does.
    if (!IFileManager::Get().FileExists(*Candidate) || ::access(Candidate.ToUtf8().c_str(), X_OK) != 0) continue;
    const FString Args(TEXT("--version"));
    int32 ExitCode = 0;
    FString Stdout;
    bool bGotExitCode = false;
    if (!RunProcess(Candidate, Args, ExitCode, Stdout, bGotExitCode, Timings().VersionSeconds)) return FString();
    ReportRun(Args, bGotExitCode, ExitCode, Stdout);
    return bGotExitCode && ExitCode == 0 ? Candidate : FString();
  }
  return FString();
}

bool FNorvaneBootstrap::RunProcess(const FString& Exe, const FString& Args, int32& OutExitCode, FString& OutStdout,
                                   bool& bOutGotExitCode, double TimeLimitSeconds, const std::atomic<bool>* Cancel) {
  OutExitCode = 0;
  bOutGotExitCode = false;
  OutStdout.Empty();
  FScopeLock Lock(&RunLock());
  const auto Cancelled = [Cancel] { return Cancel != nullptr && Cancel->load(); };
  if (Cancelled()) return false;

  void* ReadPipe = nullptr;
  void* WritePipe = nullptr;
  if (!FPlatformProcess::CreatePipe(ReadPipe, WritePipe)) {
    UE_LOG(LogNorvaneBootstrap, Error, TEXT("could not create a pipe for %s"), *Exe);
    return false;
  }
  FProcHandle Child =
      FPlatformProcess::CreateProc(*Exe, *Args, false, true, true, nullptr, 0, nullptr, WritePipe, nullptr);
  if (!Child.IsValid()) {
    FPlatformProcess::ClosePipe(ReadPipe, WritePipe);
    UE_LOG(LogNorvaneBootstrap, Error, TEXT("could not launch %s %s"), *Exe, *Args);
    return false;
  }

  // Bytes, decoded once at the end: a character split between two reads stays whole.
  // A child that writes without end is stopped once its output passes the limit, so the editor's memory
  // stays bounded whatever the child does.
  TArray<uint8> Output;
  const int32 Limit = Timings().OutputLimitBytes;
  const auto TooMuch = [&Output, Limit] { return Limit > 0 && Output.Num() > Limit; };
  bool bStopped = false;
  const double Started = FPlatformTime::Seconds();
  while (FPlatformProcess::IsProcRunning(Child)) {
    FPlatformProcess::ReadPipeToArray(ReadPipe, Output);
    if (TooMuch()) {
      UE_LOG(LogNorvaneBootstrap, Error, TEXT("`%s %s` wrote more than %d bytes and was stopped"), *Exe, *Args, Limit);
      FPlatformProcess::TerminateProc(Child, true);
      FPlatformProcess::WaitForProc(Child);
      bStopped = true;
      break;
    }
    if (TimeLimitSeconds > 0 && FPlatformTime::Seconds() - Started >= TimeLimitSeconds) {
      UE_LOG(LogNorvaneBootstrap, Error, TEXT("`%s %s` did not finish within %.0fs and was stopped"), *Exe, *Args,
             TimeLimitSeconds);
      FPlatformProcess::TerminateProc(Child, true);
      FPlatformProcess::WaitForProc(Child);
      break;
    }
    if (Cancelled()) {
      UE_LOG(LogNorvaneBootstrap, Display, TEXT("stopped `norvane %s`: the provider is closing"), *Args);
      FPlatformProcess::TerminateProc(Child, true);
      FPlatformProcess::WaitForProc(Child);
      break;
    }
    FPlatformProcess::Sleep(static_cast<float>(Timings().PollSeconds));
  }
  if (!bStopped) FPlatformProcess::ReadPipeToArray(ReadPipe, Output);
  if (TooMuch()) {
    if (!bStopped)
      UE_LOG(LogNorvaneBootstrap, Error, TEXT("`%s %s` wrote more than %d bytes; the rest was dropped"), *Exe, *Args,
             Limit);
    Output.SetNum(Limit);
    bStopped = true;
  }
  bOutGotExitCode = !bStopped && FPlatformProcess::GetProcReturnCode(Child, &OutExitCode);
  FPlatformProcess::CloseProc(Child);
  FPlatformProcess::ClosePipe(ReadPipe, WritePipe);
  OutStdout = FString::FromUtf8(std::string_view(reinterpret_cast<const char*>(Output.GetData()), Output.Num()));
  return true;
}

FNorvaneEnsureResult FNorvaneBootstrap::EnsureDaemon(const FString& ProjectDir, const std::atomic<bool>* Cancel) {
  FNorvaneEnsureResult Result;
  const FString Cli = FindCli();
  if (Cli.IsEmpty()) {
    Result.Kind = ENorvaneEnsureKind::CliMissing;
    Result.Message = TEXT("Norvane is not installed, or could not be found on this machine.");
    UE_LOG(LogNorvaneBootstrap, Error,
           TEXT("could not find '%s'. Set NORVANE_BINARY to its full path, or put it in one of:"), CliFileName);
    for (const FString& Folder : CandidateFolders()) UE_LOG(LogNorvaneBootstrap, Error, TEXT("    %s"), *Folder);
    UE_LOG(LogNorvaneBootstrap, Error, TEXT("  (PATH was also tried. NORVANE_BINARY is currently '%s')"),
           *FPlatformMisc::GetEnvironmentVariable(TEXT("NORVANE_BINARY")));
    return Result;
  }
  UE_LOG(LogNorvaneBootstrap, Display, TEXT("using norvane at %s"), *Cli);

  const FString Args = TEXT("daemon ensure ") + NorvaneQuoteArgument(ProjectDir) + TEXT(" --json");
  int32 ExitCode = 0;
  FString Stdout;
  bool bGotExitCode = false;
  if (!RunProcess(Cli, Args, ExitCode, Stdout, bGotExitCode, Timings().EnsureSeconds, Cancel)) {
    Result.Kind = ENorvaneEnsureKind::OtherFailure;
    Result.Message = TEXT("Norvane is installed but could not be run.");
    UE_LOG(LogNorvaneBootstrap, Error, TEXT("failed to execute: %s %s"), *Cli, *Args);
    return Result;
  }
  ReportRun(Args, bGotExitCode, ExitCode, Stdout);

  TSharedPtr<FJsonObject> Answer;
  if (!FJsonSerializer::Deserialize(TJsonReaderFactory<>::Create(Stdout), Answer) || !Answer.IsValid()) {
    Result.Kind = ENorvaneEnsureKind::OtherFailure;
    Result.Message = Stdout.IsEmpty() ? TEXT("Norvane produced no output. See the log for its exit code and error.")
                                      : TEXT("Norvane returned something this plugin could not read.");
    UE_LOG(LogNorvaneBootstrap, Error, TEXT("unparseable bootstrap output (exit %d, %d bytes): %s"), ExitCode,
           Stdout.Len(), *Stdout);
    return Result;
  }

  bool bOk = false;
  Answer->TryGetBoolField(TEXT("ok"), bOk);
  if (bOk) {
    const TSharedPtr<FJsonObject>* Data = nullptr;
    if (!Answer->TryGetObjectField(TEXT("data"), Data) || !Data->IsValid()) {
      Result.Kind = ENorvaneEnsureKind::OtherFailure;
      Result.Message = TEXT("Norvane reported success but said nothing about the daemon.");
      return Result;
    }
    (*Data)->TryGetStringField(TEXT("address"), Result.Address);
    (*Data)->TryGetStringField(TEXT("tokenPath"), Result.TokenPath);
    (*Data)->TryGetStringField(TEXT("workspace"), Result.Workspace);
    (*Data)->TryGetStringField(TEXT("daemonVersion"), Result.DaemonVersion);
    (*Data)->TryGetStringField(TEXT("configDir"), Result.ConfigDir);
    (*Data)->TryGetNumberField(TEXT("protocol"), Result.Protocol);
    (*Data)->TryGetBoolField(TEXT("spawned"), Result.bSpawned);
    if (Result.Address.IsEmpty() || Result.TokenPath.IsEmpty()) {
      Result.Kind = ENorvaneEnsureKind::OtherFailure;
      Result.Message = TEXT("Norvane did not say where its daemon is listening.");
      return Result;
    }
    UE_LOG(LogNorvaneBootstrap, Display, TEXT("daemon ready for %s (%s, protocol %d)"), *Result.Workspace,
           *Result.DaemonVersion, Result.Protocol);
    UE_LOG(LogNorvaneBootstrap, Display, TEXT("  reading Norvane state from: %s"), *Result.ConfigDir);
    return Result;
  }

  FString Error;
  Answer->TryGetStringField(TEXT("error"), Error);
  Result.Message = Error.IsEmpty() ? FString(TEXT("Norvane could not start its daemon.")) : Error;
  int32 Code = ExitCode;
  Answer->TryGetNumberField(TEXT("code"), Code);
  Result.Kind = Code == 5 ? ENorvaneEnsureKind::ErrorCode5 : ENorvaneEnsureKind::OtherFailure;
  UE_LOG(LogNorvaneBootstrap, Error, TEXT("`%s %s` exited %d: %s"), *Cli, *Args, ExitCode, *Result.Message);
  return Result;
}
