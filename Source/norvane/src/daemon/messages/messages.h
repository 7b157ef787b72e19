// Every record of the pipe: front-end requests, replies, envelopes and events, the handshakes, the
// editor plug-ins' protocol and the answer records.
#pragma once

#include "daemon/messages/answers.h"
#include "daemon/messages/handshake.h"
#include "daemon/messages/plugin.h"
#include "daemon/messages/reply.h"
#include "daemon/messages/request.h"
