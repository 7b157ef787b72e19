// What the stand-in editor keeps for the host: settings it was given and what it recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Core/EditorHost.h"

namespace EditorHost::Detail {

struct FState {
  std::mutex Mutex;
  FString ProjectDir, UserTempDir, BaseDir;
  TArray<TPair<FString, FString>> Mounts;
  TFunction<double()> Clock;
  TFunction<void(float)> Sleep;
  bool bAssetRegistry = true;
  bool bSlate = true;
  bool bModal = false;
  ELogVerbosity::Type ConsoleVerbosity = ELogVerbosity::NoLogging;
  TArray<FLogLine> Logs;
  TArray<FShownNotification> Notifications;
  TArray<FMapLoad> MapLoads;
  std::thread::id GameThread;
  std::deque<TUniqueFunction<void()>> GameTasks;
};

FState& State();
// Names the calling thread for the log and the host's records.
void SetCurrentThreadName(const FString& Name);

}  // namespace EditorHost::Detail
