// The editor's header of this name: see Core/Platform.h.
#pragma once

#include "Core/Platform.h"
