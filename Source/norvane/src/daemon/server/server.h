// The background service's core: its shared state, the connection registry and event delivery, the
// reply lines and the version rule.
#pragma once

#include "daemon/server/events.h"
#include "daemon/server/registry.h"
#include "daemon/server/reply.h"
#include "daemon/server/signals.h"
#include "daemon/server/state.h"
