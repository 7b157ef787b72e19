// The editor's core header: its types, texts, containers, pointers, delegates, log and platform services.
#pragma once

#include "Core/Core.h"
#include "Core/Platform.h"
