// Finding the command-line program, running it once with its output collected, and having it ensure
// the background service for the project.
#pragma once

#include <atomic>

#include "CoreMinimal.h"

enum class ENorvaneEnsureKind : uint8 { Ready = 0, CliMissing = 1, ErrorCode5 = 2, OtherFailure = 3 };

// The outcome of one ensure of the service.
struct FNorvaneEnsureResult {
  ENorvaneEnsureKind Kind = ENorvaneEnsureKind::Ready;
  FString Message;        // empty when Ready; otherwise the sentence for the user
  FString Address;        // the service's pipe name
  FString TokenPath;      // the workspace's plug-in token file
  FString Workspace;      // the workspace's root folder
  FString DaemonVersion;  // the service's version
  FString ConfigDir;      // the settings folder the service reads
  int32 Protocol = 0;     // the pipe protocol number
  bool bSpawned = false;  // whether this ensure started the service
};

// How long a run may take before it is stopped (0: no limit), how often a running child's output is
// collected, and how much of it is kept: a child that writes more is stopped. Tests shorten them.
struct FNorvaneRunTimings {
  double VersionSeconds = 10;
  double EnsureSeconds = 30;
  // A fetched revision: the editor waits for it, and every other run waits for the run lock meanwhile.
  double PrintSeconds = 300;
  double PollSeconds = 0.01;
  int32 OutputLimitBytes = 64 * 1024 * 1024;
};

class FNorvaneBootstrap {
 public:
  // The program's file name; NORVANE_BINARY overrides the search.
  static const TCHAR* const CliFileName;

  // The install folders searched before PATH.
  static TArray<FString> CandidateFolders();
  // The program's full path, or empty when it cannot be found.
  static FString FindCli();
  // Runs Exe (a full path) with the argument text Args, each argument quoted with
  // NorvaneQuoteArgument; the standard output is collected as bytes and decoded once the child has
  // ended. A child still running after TimeLimitSeconds (when above 0) is stopped and has no exit
  // status. A child whose output grows beyond Timings().OutputLimitBytes is stopped the same way; its
  // output is cut at the limit. True when the child was started, whatever its exit code. One child at
  // a time runs.
  // Once Cancel (when given) is set, a run still waiting for its turn does not start (false), and a
  // running child is ended with its process group (no exit status).
  static bool RunProcess(const FString& Exe, const FString& Args, int32& OutExitCode, FString& OutStdout,
                         bool& bOutGotExitCode, double TimeLimitSeconds = 0, const std::atomic<bool>* Cancel = nullptr);
  static bool RunCli(const FString& Exe, const FString& Args, int32& OutExitCode, FString& OutStdout,
                     bool& bOutGotExitCode, const std::atomic<bool>* Cancel = nullptr) {
    return RunProcess(Exe, Args, OutExitCode, OutStdout, bOutGotExitCode, 0, Cancel);
  }
  // Cancel, when given and set, ends the run (the client stopping).
  static FNorvaneEnsureResult EnsureDaemon(const FString& ProjectDir, const std::atomic<bool>* Cancel = nullptr);

  static FNorvaneRunTimings& Timings();
};
