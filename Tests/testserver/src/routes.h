// Every area registers its routes from its own file.
#pragma once

namespace testserver {

class Server;

void register_control_routes(Server& server);   // test-only control endpoint
void register_session_routes(Server& server);   // sign-in, set-up, resume, log-out, server info
void register_account_routes(Server& server);   // accounts, avatars, devices, administration of users
void register_project_routes(Server& server);   // projects, members, invite codes
void register_settings_routes(Server& server);  // preferences, limits, statistics

// Called once at start; add new areas here.
inline void register_all_routes(Server& server) {
  register_control_routes(server);
  register_session_routes(server);
  register_account_routes(server);
  register_project_routes(server);
  register_settings_routes(server);
}

}  // namespace testserver
