#include "routes.h"
#include "server.h"

namespace testserver {

void register_project_routes(Server&) {}

}  // namespace testserver
