#include "routes.h"
#include "server.h"

namespace testserver {

void register_account_routes(Server&) {}

}  // namespace testserver
