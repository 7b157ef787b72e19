/*
 * Defines a register_settings_routes that takes a server and adds no routes.
 */
#include "routes.h"
#include "server.h"

namespace testserver {

void register_settings_routes(Server&) {}

}  // namespace testserver
