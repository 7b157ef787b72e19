// Server backups: list, create, verify, restore, delete and download.
#include "accounts.h"
#include "files_area.h"
#include "routes.h"
#include "storage_limits.h"

#include <fstream>

namespace testserver {

namespace fs = std::filesystem;

namespace {

// Backups sit in the same files/backups folder that download() and the backup upload write to or
// read from, so the folder name must change in all of them together.
fs::path backup_file(Call& call, const std::string& name) {
  return call.server.store().dir() / "files" / "backups" / name;
}

// A backup of our own making: the project's name, contents and history.
json serialise(const Project& p, const ProjectFiles& files) {
  // The format string is the mark problems_of() looks for, and restore_backup() reads "contents"
  // and "history" back by these names. The contents refer to chunks by hash only, so a backup can
  // be restored only while the chunk store still holds those chunks.
  return {{"format", "norvane-testserver-backup-1"},
          {"projectName", p.name},
          {"contents", files.contents},
          {"history", files.history}};
}

// Problems of a backup file, for verify and restore.
std::vector<std::string> problems_of(Call& call, const std::string& name, json* parsed) {
  // An unreadable file gives a list with one problem, while a readable one gives an entry for each
  // use of a missing chunk. On the early returns *parsed is left untouched, which restore_backup()
  // relies on.
  auto text = read_whole(backup_file(call, name));
  if (!text) return {"The backup file is missing."};
  // With exceptions turned off, bad JSON comes back as a discarded value. The object test must
  // stand before j.value(), which throws on anything that is not an object.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("format", "") != "norvane-testserver-backup-1")
    return {"The backup is not one this server wrote."};
  std::vector<std::string> problems;
  ChunkStore& store = files_runtime(call).chunks;
  // at() and get() throw when a key is missing or has the wrong type. The handler then returns its
  // own single message and drops the missing chunks gathered so far.
  try {
    for (const auto& [id, m] : j.at("contents").items())
      for (const auto& c : m.at("chunks"))
        if (!store.has(c.at("hash").get<std::string>()))
          problems.push_back("The chunk " + c.at("hash").get<std::string>() + " of content " + id + " is missing.");
  } catch (const json::exception&) {
    return {"The backup's list of contents can't be read."};
  }
  // The move comes after the loop because the loop still walks j. The caller gets the JSON even
  // when chunks are missing, so it must look at the problems as well.
  if (parsed) *parsed = std::move(j);
  return problems;
}

// The pointer leads into the state's map and is valid only until that entry is erased.
Backup* find_backup(Call& call) {
  auto& backups = files_state(call.state).backups;
  auto it = backups.find(call.param("name"));
  return it == backups.end() ? nullptr : &it->second;
}

Reply list_backups(Call& call) {
  json out = json::array();
  for (const auto& [name, b] : files_state(call.state).backups) out.push_back(backup_json(b));
  return json_reply({{"backups", out}});
}

Reply create_backup(Call& call) {
  NV_BODY(body);
  NV_TRY(id, need_string(body, "project"));
  auto p = call.state.projects.find(id);
  if (p == call.state.projects.end()) return error_reply(404, "unknown-project", "There is no such project.");
  const std::string project_name = p->second.name;
  std::string stamp = rfc3339(call.now());
  // The name joins the project id, the date and the tail of a fresh id: a stamp starting
  // "2025-03-04T10" gives "<id>-2025-03-04-<tail>". substr(8) throws if the fresh id is shorter
  // than 8 characters.
  std::string name = id + "-" + stamp.substr(0, 10) + "-" + new_id(call.state).substr(8);
  std::string text = serialise(p->second, project_files(call.state, id)).dump();
  // The text is built first so that the storage check sees the exact number of bytes to be
  // written.
  if (auto refused = storage_refusal(call.server, call.state, text.size())) return *refused;
  fs::create_directories(backup_file(call, name).parent_path());
  {
    std::ofstream out(backup_file(call, name), std::ios::binary | std::ios::trunc);
    const bool opened = out.is_open();
    out << text;
    // Closing by hand flushes the last bytes while the stream can still be tested; the destructor
    // would hide a failed write.
    out.close();
    if (!out) {
      std::error_code ec;
      // The partial file goes only if this call opened it, and the error code keeps a failed
      // removal from throwing in place of the 500 reply.
      if (opened) fs::remove(backup_file(call, name), ec);
      return error_reply(500, "internal", "The test server could not write the backup.");
    }
  }
  Backup b{name, project_name, stamp, "", "created", text.size(), chunk_hash(text)};
  Reply r = job_started(call, "backup.create", project_name, {true, {{"backup", backup_json(b)}}, "", ""});
  // A refused job leaves no record that points to the file, so the file is removed again.
  if (r.status != 200) {
    fs::remove(backup_file(call, name));
    return r;
  }
  const json job = json::parse(r.body).at("job");
  // The record must be in checking before publish_job() runs, since publish_backup() looks it up
  // there by job id and moves it to the list when the job is done.
  files_state(call.state).checking[job.at("id").get<std::string>()] = b;
  publish_job(call, job);
  return r;
}

Reply verify_backup(Call& call) {
  Backup* b = find_backup(call);
  if (!b) return error_reply(404, "unknown-backup", "There is no such backup.");
  // Uploaded backups are not opened here, as they need not have this server's format. Problems
  // travel in the job's result, so the job succeeds even when the list is not empty.
  auto problems = b->origin == "uploaded" ? std::vector<std::string>{} : problems_of(call, b->name, nullptr);
  Reply r = job_started(call, "backup.verify", b->name, {true, {{"problems", problems}}, "", ""});
  if (r.status == 200) publish_job(call, json::parse(r.body).at("job"));
  return r;
}

Reply restore_backup(Call& call) {
  Backup* b = find_backup(call);
  if (!b) return error_reply(404, "unknown-backup", "There is no such backup.");
  NV_BODY(body);
  NV_TRY(project_name, need_string(body, "projectName"));
  if (trim(project_name).empty()) return error_reply(400, "bad-name", "A project needs a name.");
  for (const auto& [id, p] : call.state.projects)
    if (p.name == project_name) return error_reply(409, "name-taken", "A project with this name already exists.");
  // With a limit of 5, the request is refused once 5 projects exist.
  if (static_cast<std::int64_t>(call.state.projects.size()) >= call.state.limits.projects)
    return error_reply(403, "project-limit", "This server holds as many projects as it may.");
  // job_started() would refuse a second restore too, but only after the project had been made.
  if (auto busy = job_running(call, "backup.restore", b->name)) return *busy;
  json saved;
  auto problems = problems_of(call, b->name, &saved);
  // Everything is read before the project is made, so a backup that can't be read makes none.
  ContentRegistry contents;
  History history;
  if (problems.empty() && !saved.is_null()) {
    try {
      contents = saved.at("contents").get<ContentRegistry>();
      history = saved.at("history").get<History>();
    } catch (const json::exception&) {
      problems.push_back("The backup's history can't be read.");
    }
  }
  // A bad backup is answered with a failing job that carries the first problem, not with an HTTP
  // error.
  if (!problems.empty() || saved.is_null())
    return job_started(call, "backup.restore", b->name,
                       {false, {}, problems.empty() ? "The backup can't be read." : problems.front(), "bad-backup"});
  Project& p = create_project(call.state, project_name, call.now_ms());
  ProjectFiles& files = project_files(call.state, p.id);
  files.contents = std::move(contents);
  files.history = std::move(history);
  call.changed();
  return job_started(call, "backup.restore", b->name, {true, {{"project", {{"id", p.id}, {"name", p.name}}}}, "", ""});
}

Reply delete_backup(Call& call) {
  Backup* b = find_backup(call);
  if (!b) return error_reply(404, "unknown-backup", "There is no such backup.");
  NV_BODY(body);
  NV_TRY(confirm, need_string(body, "confirm"));
  if (confirm != b->name) return error_reply(400, "bad-confirm", "Type the backup's name to delete it.");
  // The path is taken before the erase, because b points into the map and dangles afterwards. The
  // file is only queued for removal here.
  call.remove_once_saved.push_back(backup_file(call, b->name));
  files_state(call.state).backups.erase(b->name);
  call.changed();
  return json_reply(json::object());
}

Reply download_backup(Call& call) {
  Backup* b = find_backup(call);
  if (!b) return error_reply(404, "unknown-backup", "There is no such backup.");
  return download(call, "backup", b->name, b->sha256);
}

}  // namespace

void register_backup_routes(Server& server) {
  Router& api = server.api();
  // The handlers do not check rights themselves; the admin option on each route does.
  RouteOptions admin{Auth::admin};
  api.add("GET", "/api/admin/backups", admin, list_backups);
  api.add("POST", "/api/admin/backups", admin, create_backup);
  api.add("POST", "/api/admin/backups/{name}/verify", admin, verify_backup);
  api.add("POST", "/api/admin/backups/{name}/restore", admin, restore_backup);
  api.add("DELETE", "/api/admin/backups/{name}", admin, delete_backup);
  api.add("GET", "/api/admin/backups/{name}/download", admin, download_backup);
}

}  // namespace testserver
