// The editor's header of this name: see Core/Core.h.
#pragma once

#include "Core/Core.h"
