// The editor's header of this name: see Core/EditorServices.h.
#pragma once

#include "Core/EditorServices.h"
