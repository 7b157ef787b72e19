// The plug-in's six log categories, one per area, so that each can be raised or silenced alone.
#pragma once

#include "CoreMinimal.h"

DECLARE_LOG_CATEGORY_EXTERN(LogNorvaneModule, Log, All);
DECLARE_LOG_CATEGORY_EXTERN(LogNorvaneBootstrap, Log, All);
DECLARE_LOG_CATEGORY_EXTERN(LogNorvaneClient, Log, All);
DECLARE_LOG_CATEGORY_EXTERN(LogNorvane, Log, All);
DECLARE_LOG_CATEGORY_EXTERN(LogNorvaneHistory, Log, All);
// Registered for the pipe transport, which reports its failures to its caller and writes no line here.
DECLARE_LOG_CATEGORY_EXTERN(LogNorvaneTransport, Log, All);
