// The editor's header of this name: see Core/Json.h.
#pragma once

#include "Core/Json.h"
