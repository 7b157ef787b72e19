// Every area registers its routes from its own file.
#pragma once

namespace testserver {

class Server;

void register_control_routes(Server& server);   // test-only control endpoint
void register_session_routes(Server& server);   // sign-in, set-up, resume, log-out, server info
void register_account_routes(Server& server);   // accounts, avatars, devices, administration of users
void register_project_routes(Server& server);   // projects, members, invite codes
void register_settings_routes(Server& server);  // preferences, limits, statistics
void register_content_routes(Server& server);   // contents, manifests, chunks, packs, signed chunk URLs
void register_lock_routes(Server& server);      // locks: list, check-out, release, unlock
void register_submit_routes(Server& server);    // submits and rollback
void register_history_routes(Server& server);   // history, log, revisions, tree
void register_feed_routes(Server& server);      // project feeds and the /api/changes stream
void register_build_routes(Server& server);     // whole-file uploads, builds, downloads, jobs
void register_backup_routes(Server& server);    // server backups
void register_calendar_routes(Server& server);  // availability and meetings

// Called once at start; add new areas here.
inline void register_all_routes(Server& server) {
  register_control_routes(server);
  register_session_routes(server);
  register_account_routes(server);
  register_project_routes(server);
  register_settings_routes(server);
  register_content_routes(server);
  register_lock_routes(server);
  register_submit_routes(server);
  register_history_routes(server);
  register_feed_routes(server);
  register_build_routes(server);
  register_backup_routes(server);
  register_calendar_routes(server);
}

}  // namespace testserver
