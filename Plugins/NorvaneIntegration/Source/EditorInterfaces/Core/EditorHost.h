// The host's side of the stand-in editor: what a program that plays the editor sets up (project folder,
// temporary folder, mount table, clock and sleep, whether an asset registry, an editor world or a modal
// window exists), runs (the game-thread tasks), fires (package saved, asset renamed) and reads back
// (log lines, notifications, map loads, each with the thread it came from).
#pragma once

#include "Core/Core.h"
#include "Core/EditorServices.h"
#include "Core/Platform.h"

namespace EditorHost {

struct FLogLine {
  FString Category;
  ELogVerbosity::Type Verbosity;
  FString Text;
  FString Thread;
};

struct FShownNotification {
  FString Text;
  FString ImageName;  // the brush's name, empty without an image
  float ExpireDuration;
  bool bFireAndForget;
  FString HyperlinkText;
  FString Thread;  // the thread that showed it
};

struct FMapLoad {
  FString Filename;
  bool bAsTemplate;
  bool bShowProgress;
  FString Thread;
};

// Makes the calling thread the game thread (named "GameThread").
EDITOR_API void BecomeGameThread();
// Runs the game-thread tasks queued so far (and those they queue); the number run.
EDITOR_API int32 PumpGameThread();
// The name of the calling thread as the editor knows it ("GameThread", a runnable thread's name,
// "BackgroundWorker #N", or "unnamed").
EDITOR_API FString CurrentThreadName();
// Waits until every background task started so far has ended.
EDITOR_API void WaitForBackgroundTasks();

EDITOR_API void SetProjectDir(const FString& Folder);
EDITOR_API void SetUserTempDir(const FString& Folder);
EDITOR_API void SetBaseDir(const FString& Folder);
// "/Game/" -> a Content folder.
EDITOR_API void AddMountPoint(const FString& RootPath, const FString& ContentFolder);
EDITOR_API void ClearMountPoints();

// The clock behind FPlatformTime::Seconds and the sleep behind FPlatformProcess::Sleep; empty
// functions put the real ones back.
EDITOR_API void SetClock(TFunction<double()> Clock);
EDITOR_API void SetSleep(TFunction<void(float)> Sleep);

EDITOR_API void SetAssetRegistryPresent(bool bPresent);
EDITOR_API void SetSlateInitialized(bool bInitialized);
EDITOR_API void SetModalWindowOpen(bool bOpen);
// The editor engine with a world of this package, or none for an empty name.
EDITOR_API void SetEditorWorld(const FString& PackageName);
EDITOR_API void SetEditorPresent(bool bPresent);

EDITOR_API void FirePackageSaved(const FString& Filename, const FString& PackageName, bool bForCooking);
EDITOR_API void FireAssetRenamed(const FString& NewPackageName, const FString& AssetName, const FString& OldObjectPath);

// Log lines at or below the console verbosity are also written to standard error.
EDITOR_API void SetConsoleVerbosity(ELogVerbosity::Type Verbosity);
EDITOR_API TArray<FLogLine> TakeLogLines();
EDITOR_API FLogCategoryBase* FindLogCategory(const FString& Name);
EDITOR_API TArray<FString> LogCategoryNames();
EDITOR_API TArray<FShownNotification> TakeNotifications();
EDITOR_API TArray<FMapLoad> TakeMapLoads();

}  // namespace EditorHost
