/*
 * Holds the file side of the test server's state: its saved form, the event streams, and the hooks
 * and control routes that act on it. The state is saved either whole through to_json or piece by
 * piece through journal, and from_json reads the result, so the three must agree on key names. A
 * change that readers should hear of goes through append_event, which adds it to the project's
 * feed and then wakes the members' streams in StreamHub. Streams, URL signer and faults live in a
 * FilesRuntime for each server and are not part of the saved JSON.
 */
#include "files_area.h"

#include <algorithm>

namespace testserver {

// ---- saved state ----

namespace {

// These keys are also the paths that journal_project writes under and the names from_json reads; a
// new field has to be added in all three.
json project_json(const ProjectFiles& p) {
  return {{"contents", p.contents}, {"history", p.history}, {"locks", p.locks},
          {"feed", p.feed},         {"submits", p.submits}, {"direct", p.direct}};
}

// Everything of the area but its projects.
json rest_json(const FilesState& v) {
  const FilesSettings& s = v.settings;
  json builds = json::array(), backups = json::array(), checking = json::object();
  for (const auto& [id, b] : v.builds)
    builds.push_back({{"id", b.id},
                      {"name", b.name},
                      {"platform", b.platform},
                      {"sha256", b.sha256},
                      {"uploadedAt", b.uploaded_at},
                      {"uploader", b.uploader},
                      {"size", b.size}});
  for (const auto& [name, b] : v.backups)
    backups.push_back({{"name", b.name},
                       {"projectName", b.project_name},
                       {"createdAt", b.created_at},
                       {"verifiedAt", b.verified_at},
                       {"origin", b.origin},
                       {"size", b.size},
                       {"sha256", b.sha256}});
  for (const auto& [job, b] : v.checking)
    checking[job] = {{"name", b.name},
                     {"projectName", b.project_name},
                     {"createdAt", b.created_at},
                     {"origin", b.origin},
                     {"size", b.size},
                     {"sha256", b.sha256}};
  return {{"settings",
           {{"treePage", s.tree_page},
            {"revisionPage", s.revision_page},
            {"keepLocksOnCommit", s.keep_locks_on_commit},
            {"urlLifetimeSeconds", s.url_lifetime_seconds},
            {"keepAliveMs", s.keep_alive_ms},
            {"maxStreams", s.max_streams},
            {"partSize", s.part_size},
            {"directParts", s.direct_parts},
            {"downloadsFromApi", s.downloads_from_api},
            {"storageIgnoresRange", s.storage_ignores_range},
            {"httpsStorage", s.https_storage}}},
          {"urlKey", v.url_key},
          {"nextId", v.next_id},
          {"uploads", v.uploads},
          {"jobs", v.jobs},
          {"builds", builds},
          {"publishedJobs", v.published_jobs},
          {"backups", backups},
          {"checkingBackups", checking}};
}

// The mark on "events" holds the seq of the last event written. With a mark of 5 and a head of 8,
// events 6, 7 and 8 are appended; a head below the mark means the feed was replaced, so the list
// is written anew.
void journal_feed(Journal& j, const Journal::Ptr& at, const Feed& feed) {
  // Dropped events or a new epoch change the list itself; otherwise events only come after the last written.
  bool reshaped = j.value(at / "epoch", feed.epoch());
  // The call stands before the || so that it runs even when the epoch has already changed; the
  // other way round, the new dropped value would go unwritten.
  reshaped = j.value(at / "dropped", feed.dropped_through()) || reshaped;
  std::uint64_t& written = j.mark(at / "events");
  auto head = static_cast<std::uint64_t>(feed.head());
  if (reshaped || head < written) {
    j.set(at / "events", json(feed)["events"]);
  } else if (head > written) {
    json events = json::array();
    for (const auto& e : feed.events())
      if (static_cast<std::uint64_t>(e.seq) > written) events.push_back(event_json(e));
    j.append(at / "events", events);
  }
  written = head;
  j.value(at / "head", feed.head());
}

// Writes a new submit whole, then calls itself once under Quiet to bring the marks up to what was
// just written, so that later calls append only newer changes. This relies on fresh(at) being
// false the second time.
void journal_submit(Journal& j, const Journal::Ptr& at, const Submit& s) {
  if (j.fresh(at)) {
    j.set(at, submit_json(s));
    Journal::Quiet quiet(j);
    journal_submit(j, at, s);
    return;
  }
  // The mark counts the changes already written: with 3 written and 5 present, indexes 3 and 4 are
  // appended. Changes edited in place would not be noticed.
  std::uint64_t& written = j.mark(at / "changes");
  if (s.changes.size() > written) {
    json tail = json::array();
    for (std::size_t i = written; i < s.changes.size(); ++i) tail.push_back(s.changes[i]);
    j.append(at / "changes", tail);
  }
  written = s.changes.size();
  j.value(at / "committed", s.state == SubmitState::Committed);
  j.value(at / "revision", s.revision);
}

void journal_project(Journal& j, const Journal::Ptr& at, ProjectFiles& p) {
  json added = json::object();
  // Ids that the registry can't find any more are skipped, and the rest are merged into the saved
  // contents without writing the older manifests again.
  for (const std::string& id : p.contents.take_added())
    if (const Manifest* m = p.contents.find(id)) added[id] = manifest_json(*m);
  if (!added.empty()) j.merge(at / "contents", added);

  // Revisions are counted like a submit's changes: only those past the mark are appended, so the
  // history must grow at its end and keep its earlier entries unchanged.
  std::uint64_t& revisions = j.mark(at / "history");
  const auto& all = p.history.revisions();
  if (all.size() > revisions) {
    json tail = json::array();
    for (std::size_t i = revisions; i < all.size(); ++i) tail.push_back(revision_json(all[i]));
    j.append(at / "history", tail);
  }
  revisions = all.size();

  std::uint64_t& locks = j.mark(at / "locks");
  // The mark holds the version plus one, so a mark still at 0 differs from a table at version 0,
  // which would otherwise pass as written. Locks come and go, so the table is replaced as a whole.
  if (locks != p.locks.version() + 1) j.set(at / "locks", p.locks);
  locks = p.locks.version() + 1;

  journal_feed(j, at / "feed", p.feed);
  for (const auto& [id, s] : p.submits.all()) journal_submit(j, at / "submits" / id, s);
  j.value(at / "direct", p.direct);
}

}  // namespace

// A project seen for the first time is written in full, and the pass under Quiet then sets its
// marks; known projects write only their differences. Everything else goes out key by key from
// rest_json, so one changed build writes the whole builds list.
void FilesState::journal(Journal& j, const Journal::Ptr& at) {
  for (auto& [id, p] : projects) {
    Journal::Ptr here = at / "projects" / id;
    if (j.fresh(here)) {
      j.set(here, project_json(p));
      Journal::Quiet quiet(j);
      journal_project(j, here, p);
    } else {
      journal_project(j, here, p);
    }
  }
  // Kept in a variable because items() only refers to the JSON; a temporary would be gone before
  // the loop ran.
  const json rest = rest_json(*this);
  for (const auto& [key, value] : rest.items()) j.value(at / key, value);
}

void to_json(json& j, const FilesState& v) {
  json projects = json::object();
  for (const auto& [id, p] : v.projects) projects[id] = project_json(p);
  // This assignment replaces the whole value, so the projects can only be put in after it.
  j = rest_json(v);
  j["projects"] = std::move(projects);
}

// Keys read with at() must be present or loading throws. A save may lack httpsStorage,
// publishedJobs and checkingBackups, which then become true, an empty set and no entries. Builds
// and backups are saved as lists and get their map keys back from each entry's own id or name.
void from_json(const json& j, FilesState& v) {
  for (const auto& [id, p] : j.at("projects").items()) {
    ProjectFiles& f = v.projects[id];
    f.contents = p.at("contents").get<ContentRegistry>();
    f.history = p.at("history").get<History>();
    f.locks = p.at("locks").get<LockTable>();
    f.feed = p.at("feed").get<Feed>();
    f.submits = p.at("submits").get<SubmitBook>();
    f.direct = p.at("direct").get<bool>();
  }
  const json& s = j.at("settings");
  FilesSettings& t = v.settings;
  t.tree_page = s.at("treePage");
  t.revision_page = s.at("revisionPage");
  t.keep_locks_on_commit = s.at("keepLocksOnCommit");
  t.url_lifetime_seconds = s.at("urlLifetimeSeconds");
  t.keep_alive_ms = s.at("keepAliveMs");
  t.max_streams = s.at("maxStreams");
  t.part_size = s.at("partSize");
  t.direct_parts = s.at("directParts");
  t.downloads_from_api = s.at("downloadsFromApi");
  t.storage_ignores_range = s.at("storageIgnoresRange");
  t.https_storage = s.value("httpsStorage", true);
  v.url_key = j.at("urlKey");
  v.next_id = j.at("nextId");
  v.uploads = j.at("uploads").get<FileUploads>();
  v.jobs = j.at("jobs").get<JobBook>();
  v.published_jobs = j.value("publishedJobs", std::set<std::string>{});
  for (const auto& b : j.at("builds"))
    v.builds[b.at("id")] = {b.at("id"),         b.at("name"),     b.at("platform"), b.at("sha256"),
                            b.at("uploadedAt"), b.at("uploader"), b.at("size")};
  for (const auto& b : j.at("backups"))
    v.backups[b.at("name")] = {b.at("name"),   b.at("projectName"), b.at("createdAt"), b.at("verifiedAt"),
                               b.at("origin"), b.at("size"),        b.at("sha256")};
  if (auto it = j.find("checkingBackups"); it != j.end())
    for (const auto& [job, b] : it->items())
      v.checking[job] = {
          b.at("name"),  b.value("projectName", ""), b.at("createdAt"), "", b.value("origin", "uploaded"), b.at("size"),
          b.at("sha256")};
}

// The URL key is made on first use and then kept in the saved state. Go through this function
// rather than the section itself, or the key may still be empty.
FilesState& files_state(State& state) {
  FilesState& f = state.section<FilesState>("files");
  if (f.url_key.empty()) f.url_key = random_hex(32);
  return f;
}

// Creates an empty record when the project has none, so callers that only read or must refuse
// unknown projects have to look it up first, as stats_of and control_project do.
ProjectFiles& project_files(State& state, const std::string& project) {
  return files_state(state).projects[project];
}

// Joins a random part to a counter of eight hex digits, so a next_id of 26 ends the id in
// "0000001a". The mask keeps the number to eight digits, which with the closing zero fills the
// 9-byte buffer exactly. next_id is saved, so counting goes on after a reload.
std::string new_id(State& state) {
  FilesState& f = files_state(state);
  std::string n = random_hex(4);
  char counter[9];
  std::snprintf(counter, sizeof counter, "%08llx", static_cast<unsigned long long>(f.next_id++ & 0xffffffffULL));
  return n + counter;
}

// An owner without an account is answered with the owner id itself, so events can still name the
// holder; the two lookups below fall back in the same way.
std::string handle_of(State& state, const std::string& owner) {
  auto it = state.accounts.find(owner);
  return it == state.accounts.end() ? owner : it->second.handle;
}

std::string display_name_of(State& state, const std::string& owner) {
  auto it = state.accounts.find(owner);
  return it == state.accounts.end() ? owner : it->second.display_name;
}

std::string device_name_of(State& state, const std::string& owner, const std::string& device) {
  auto it = state.devices.find(State::device_key(owner, device));
  return it == state.devices.end() ? device : it->second.name;
}

// The event goes into the feed before the streams are told, so a client that is woken finds it
// there. The stream message carries only the project's id. For a project missing from the server's
// list the event is kept, but nobody is notified.
void append_event(Call& call, const std::string& project, const std::string& kind, json payload) {
  project_files(call.state, project).feed.append(kind, std::move(payload));
  call.changed();
  auto p = call.state.projects.find(project);
  if (p == call.state.projects.end()) return;
  files_runtime(call).streams.changed(p->second.members, project);
}

// Makes one event for each holder, listing all of that holder's paths; when nothing was released
// there is no event.
void announce_unlocks(Call& call, const std::string& project, const ReleasedByHolder& released, bool forced,
                      const std::string& by) {
  for (const auto& [owner, paths] : released)
    append_event(call, project, "unlock",
                 {{"forced", forced}, {"paths", paths}, {"holder", handle_of(call.state, owner)}, {"by", by}});
}

// ---- streams ----

std::shared_ptr<StreamHub::Stream> StreamHub::open(const std::string& owner, const std::string& token_hash,
                                                   std::size_t max, bool hello) {
  // Counting and adding happen under one lock, so two requests at once can't both take an owner's
  // last place. With max 2, the third open gets a null pointer.
  std::lock_guard lock(mu_);
  std::size_t mine = std::count_if(streams_.begin(), streams_.end(), [&](auto& s) { return s->owner == owner; });
  if (mine >= max) return nullptr;
  auto s = std::make_shared<Stream>();
  s->owner = owner;
  s->token_hash = token_hash;
  if (hello) s->pending.push_back("event: hello\ndata: {}\n\n");
  streams_.push_back(s);
  return s;
}

// Only takes the stream off the hub's list; the object lives on while a caller still holds its
// pointer.
void StreamHub::close(const std::shared_ptr<Stream>& s) {
  std::lock_guard lock(mu_);
  std::erase(streams_, s);
}

void StreamHub::changed(const std::vector<std::string>& owners, const std::string& project) {
  // The blank line at the end closes a server-sent event; without it the client would keep waiting
  // for more lines.
  std::string event = "event: changed\ndata: " + json{{"project", project}}.dump() + "\n\n";
  std::lock_guard lock(mu_);
  for (auto& s : streams_)
    if (std::find(owners.begin(), owners.end(), s->owner) != owners.end()) s->pending.push_back(event);
  // All streams share one condition variable, so every waiter is woken, and those with nothing of
  // their own go back to sleep.
  cv_.notify_all();
}

// Marks the streams without removing them: wait reports the flag, and the stream stays listed
// until close is called.
void StreamHub::revoke(const std::vector<std::string>& token_hashes) {
  std::lock_guard lock(mu_);
  for (auto& s : streams_)
    if (std::find(token_hashes.begin(), token_hashes.end(), s->token_hash) != token_hashes.end()) s->revoked = true;
  cv_.notify_all();
}

// Returns on a new message, a revocation, a stop or after ms milliseconds. A timeout gives true
// with an empty queue, while false means the hub is stopping, even if messages were handed over.
// The swap takes all pending messages at once, and clearing then discards whatever the caller had
// left in out.
bool StreamHub::wait(const std::shared_ptr<Stream>& s, std::int64_t ms, std::deque<std::string>& out, bool& revoked) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || s->revoked || !s->pending.empty(); });
  out.swap(s->pending);
  s->pending.clear();
  revoked = s->revoked;
  return !stopping_;
}

void StreamHub::stop() {
  std::lock_guard lock(mu_);
  // The flag is never cleared, so later waits return at once too.
  stopping_ = true;
  cv_.notify_all();
}

// ---- runtime ----

FilesRuntime& files_runtime(Server& server, State& state) {
  static std::mutex mu;
  static std::map<Server*, std::unique_ptr<FilesRuntime>> runtimes;
  std::lock_guard lock(mu);
  auto& slot = runtimes[&server];
  if (!slot)
    slot = std::make_unique<FilesRuntime>(server.store().dir(), files_state(state).url_key,
                                          server.config().direct_chunk_writes);
  return *slot;
}

FilesRuntime& files_runtime(Call& call) {
  return files_runtime(call.server, call.state);
}

// A missing key gets the same 400 answer as a value that is not a list, and one entry that is not
// a text refuses the whole request. An empty list is accepted.
ExpectedOr<std::vector<std::string>> string_list(const json& body, std::string_view key) {
  auto f = field(body, key);
  if (!f) return std::unexpected(f.error());
  if (!*f || !(*f)->is_array())
    return fail(400, "bad-request", "The request's \"" + std::string(key) + "\" must be a list of texts.");
  std::vector<std::string> out;
  for (const auto& v : **f) {
    if (!v.is_string())
      return fail(400, "bad-request", "The request's \"" + std::string(key) + "\" must be a list of texts.");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Errors from string_list are passed on as they are; after that the first malformed hash refuses
// the whole list and is named in the answer.
ExpectedOr<std::vector<std::string>> hash_list(const json& body, std::string_view key) {
  auto list = string_list(body, key);
  if (!list) return list;
  for (const auto& h : *list)
    if (!is_hash(h)) return fail(400, "bad-hash", "\"" + h + "\" is not a chunk hash (64 lower-case hex digits).");
  return list;
}

std::int64_t unix_seconds(const Call& call) {
  return call.now_ms() / 1000;
}

std::string storage_base(Call& call) {
  return files_state(call.state).settings.https_storage ? call.storage_origin() : call.server.storage_origin();
}

// ---- hooks and control ----

namespace {

ProjectStats stats_of(State& state, const std::string& project) {
  ProjectStats s;
  auto& files = files_state(state).projects;
  auto it = files.find(project);
  // Looked up with find so that asking for statistics doesn't create a record; a project without
  // files gets the default values.
  if (it == files.end()) return s;
  s.head_revision = s.revisions = it->second.history.head();
  // Sizes are added for each path of the current tree, so the same content under two paths counts
  // twice.
  for (const auto& [path, f] : it->second.history.tree()) {
    s.bytes += f.size;
    ++s.files;
  }
  return s;
}

// Every setting falls back to its present value, so a request changes only the keys it names. Page
// and part sizes are raised to at least 1: a treePage of 0 becomes 1.
Reply control_settings(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  FilesState& f = files_state(call.state);
  FilesSettings& s = f.settings;
  const json& b = *body;
  s.tree_page = std::max<std::size_t>(1, b.value("treePage", s.tree_page));
  s.revision_page = std::max<std::size_t>(1, b.value("revisionPage", s.revision_page));
  s.keep_locks_on_commit = b.value("keepLocksOnCommit", s.keep_locks_on_commit);
  s.url_lifetime_seconds = b.value("urlLifetimeSeconds", s.url_lifetime_seconds);
  s.keep_alive_ms = b.value("keepAliveMs", s.keep_alive_ms);
  s.max_streams = b.value("maxStreams", s.max_streams);
  s.part_size = std::max<std::uint64_t>(1, b.value("partSize", s.part_size));
  s.direct_parts = b.value("directParts", s.direct_parts);
  s.downloads_from_api = b.value("downloadsFromApi", s.downloads_from_api);
  s.storage_ignores_range = b.value("storageIgnoresRange", s.storage_ignores_range);
  s.https_storage = b.value("httpsStorage", s.https_storage);
  if (b.contains("jobPolls")) f.jobs.set_running_polls(b["jobPolls"].get<std::uint32_t>());
  // Acts on the runtime's signer, whereas the job switches around it change the saved state.
  if (b.value("expireUrls", false)) files_runtime(call).signer.expire_all();
  if (b.value("interruptJobs", false)) f.jobs.interrupt_all();
  if (b.contains("jobState")) {
    const json& js = b["jobState"];
    if (!f.jobs.force(js.at("id").get<std::string>(), js.at("state").get<std::string>()))
      return error_reply(404, "unknown-job", "There is no such job.");
  }
  call.changed();
  return json_reply({{"ok", true}});
}

Reply control_project(Call& call) {
  auto body = call.json_object();
  if (!body) return body.error();
  const std::string& id = call.param("project");
  // Checked before project_files, which would otherwise create a record for a project that doesn't
  // exist.
  if (!call.state.projects.contains(id)) return error_reply(404, "unknown-project", "There is no such project.");
  ProjectFiles& p = project_files(call.state, id);
  const json& b = *body;
  p.direct = b.value("direct", p.direct);
  // Reset comes first, then dropping, then appending, so events sent in the same request belong to
  // the new epoch and survive the drop. With the head at 5, a reset, a drop through 5 and one
  // appended event leave just event 6, and the reply's cursor is 6.
  if (b.contains("resetFeed")) p.feed.reset(b["resetFeed"].get<std::string>());
  if (b.contains("dropFeedThrough")) p.feed.drop_through(b["dropFeedThrough"].get<std::int64_t>());
  if (b.contains("appendEvents")) {
    for (const auto& e : b["appendEvents"]) {
      // A copy, because the kind is taken out of it: append_event receives the kind apart from the
      // payload.
      json payload = e;
      std::string kind = payload.value("kind", "other");
      payload.erase("kind");
      append_event(call, id, kind, payload);
    }
  }
  call.changed();
  return json_reply({{"cursor", p.feed.head()}, {"epoch", p.feed.epoch()}, {"head", p.history.head()}});
}

Reply control_faults(Call& call) {
  FilesRuntime& rt = files_runtime(call);
  std::lock_guard lock(rt.faults_mu);
  // Handled before the body is parsed, so clearing the faults needs no JSON.
  if (call.method == "DELETE") {
    rt.faults = {};
    return json_reply({{"ok", true}});
  }
  auto body = call.json_object();
  if (!body) return body.error();
  const json& b = *body;
  TransferFaults& t = rt.faults;
  t.corrupt = b.value("corrupt", t.corrupt);
  if (b.contains("cutAfter")) {
    t.cut_after = b["cutAfter"].get<std::uint64_t>();
    // Arming is kept apart from the number, so a cutAfter of 0 is also a cut. Sending the key
    // again arms it anew.
    t.cut_armed = true;
  }
  t.shuffle = b.value("shuffle", t.shuffle);
  t.duplicate = b.value("duplicate", t.duplicate);
  if (b.contains("omit")) t.omit = b["omit"].get<std::set<std::string>>();
  t.oversize_frame = b.value("oversizeFrame", t.oversize_frame);
  t.write_size = b.value("writeSize", t.write_size);
  t.storage_status = b.value("storageStatus", t.storage_status);
  t.storage_status_count = b.value("storageStatusCount", t.storage_status_count);
  t.stale_tree_next = b.value("staleTreeNext", t.stale_tree_next);
  t.extra_frame = b.value("extraFrame", t.extra_frame);
  t.no_hello = b.value("noHello", t.no_hello);
  // Like omit above, the given value replaces the earlier one as a whole; entries are not merged.
  if (b.contains("refuse")) t.refuse = b["refuse"].get<std::map<std::string, std::string>>();
  return json_reply({{"ok", true}});
}

}  // namespace

// Connects this area to the rest of the server. The hooks let other areas release locks, report
// member changes, delete projects, end sessions and ask for figures without knowing the types used
// here.
void register_files_area(Server& server) {
  Hooks& h = server.hooks();
  h.release_locks.push_back([](Call& call, const LockRelease& r) {
    auto& projects = files_state(call.state).projects;
    for (auto& [id, files] : projects) {
      // An empty project name means all projects, and a missing device below means all devices of
      // the owner.
      if (!r.project.empty() && id != r.project) continue;
      auto released = files.locks.release_if(
          [&](const Lock& l) { return l.owner.account == r.owner && (!r.device || l.owner.device == *r.device); });
      // The project is already in the map being walked, so append_event adds no entry to it during
      // the loop.
      announce_unlocks(call, id, released, r.forced, r.by);
    }
  });
  h.member_changed.push_back(
      [](Call& call, const std::string& project, const std::string& handle, const std::string& change) {
        append_event(call, project, "member", {{"change", change}, {"handle", handle}});
      });
  h.project_deleted.push_back([](Call& call, const std::string& project) {
    files_state(call.state).projects.erase(project);
    call.changed();
  });
  h.sessions_ended.push_back([&server](State& state, const std::vector<std::string>& token_hashes) {
    files_runtime(server, state).streams.revoke(token_hashes);
  });
  h.locks_held = [](const State& state, const std::string& owner, const std::string& device) {
    std::uint32_t n = 0;
    // The cast is needed because files_state may create the section or its URL key, even when the
    // caller only wants to read; the two hooks below do the same.
    for (const auto& [id, files] : files_state(const_cast<State&>(state)).projects)
      n += static_cast<std::uint32_t>(
          files.locks.count_if([&](const Lock& l) { return l.owner.account == owner && l.owner.device == device; }));
    return n;
  };
  h.project_stats = [](const State& state, const std::string& project) {
    return stats_of(const_cast<State&>(state), project);
  };
  h.storage_use = [&server](const State& state) {
    State& st = const_cast<State&>(state);
    StorageUse use;
    FilesState& f = files_state(st);
    for (const auto& [id, b] : f.builds) use.builds += b.size;
    for (const auto& [name, b] : f.backups) use.backups += b.size;
    // Chunks of 100 bytes, builds of 20 and backups of 30 give a total of 150. Entries in checking
    // are not added to the backups figure.
    use.total = files_runtime(server, st).chunks.total_bytes() + use.builds + use.backups;
    return use;
  };
  // Called for its effect alone: the section and its URL key exist afterwards.
  h.read_sections.push_back([](State& state) { files_state(state); });
  h.stopping.push_back([&server] {
    // This hook receives no state and fetches it from the store, so it takes the store's lock
    // itself before files_runtime reads the state. Stopping the hub makes the waiting streams
    // return.
    std::lock_guard lock(server.store().mutex());
    files_runtime(server, server.store().state()).streams.stop();
  });
  server.control().add("POST", "/_control/files", control_settings);
  server.control().add("POST", "/_control/files/projects/{project}", control_project);
  server.control().add("POST", "/_control/files/faults", control_faults);
  server.control().add("DELETE", "/_control/files/faults", control_faults);
}

}  // namespace testserver
