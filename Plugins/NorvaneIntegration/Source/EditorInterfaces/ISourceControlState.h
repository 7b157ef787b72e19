// The editor's header of this name: see Core/SourceControl.h.
#pragma once

#include "Core/SourceControl.h"
