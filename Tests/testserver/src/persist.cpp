/*
 * Converts the server's project and transfer state to JSON and back. nlohmann::json finds each
 * to_json and from_json pair by argument-dependent lookup, so nested values such as a vector of
 * changes convert without explicit calls. The single-item functions at the end are shared with the
 * container writers, which keeps one layout for an item wherever it is saved. Readers fetch
 * required keys with at(), which throws when a key is missing, so a key renamed on one side must
 * be renamed on the other.
 */
#include "persist.h"

namespace testserver {

using nlohmann::json;

namespace {

// An empty optional leaves its key out altogether instead of writing null.
template <class T>
void put_opt(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// A missing key and an explicit null both leave v as it was, so v should start out empty. A value
// of the wrong type still throws.
template <class T>
void get_opt(const json& j, const char* key, std::optional<T>& v) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) v = it->template get<T>();
}

}  // namespace

void to_json(json& j, const ChunkRef& v) {
  j = {{"hash", v.hash}, {"size", v.size}};
}
void from_json(const json& j, ChunkRef& v) {
  v.hash = j.at("hash").get<std::string>();
  v.size = j.at("size").get<std::uint64_t>();
}

void to_json(json& j, const Change& v) {
  j = {{"op", v.op}, {"path", v.path}};
  put_opt(j, "from", v.from);
  put_opt(j, "hash", v.hash);
  put_opt(j, "size", v.size);
  // The base is written whole or not at all, so the reader can demand both of its fields once the
  // key is present.
  if (v.base) j["base"] = {{"revision", v.base->revision}, {"hash", v.base->hash}};
  put_opt(j, "rolledBackTo", v.rolled_back_to);
}
void from_json(const json& j, Change& v) {
  v.op = j.at("op").get<std::string>();
  v.path = j.at("path").get<std::string>();
  get_opt(j, "from", v.from);
  get_opt(j, "hash", v.hash);
  get_opt(j, "size", v.size);
  if (j.contains("base"))
    v.base = BaseVersion{j["base"].at("revision").get<std::uint64_t>(), j["base"].at("hash").get<std::string>()};
  get_opt(j, "rolledBackTo", v.rolled_back_to);
}

void to_json(json& j, const ContentRegistry& v) {
  // Starting from an empty object makes an empty registry save as {} rather than null. The array
  // writers below do the same with json::array().
  j = json::object();
  for (const auto& [id, m] : v.all()) j[id] = manifest_json(m);
}
void from_json(const json& j, ContentRegistry& v) {
  // The id exists only as the object key and is not repeated inside the manifest. The total size
  // is taken as saved, not added up from the chunks.
  for (const auto& [id, m] : j.items())
    v.put(id, Manifest{m.at("size").get<std::uint64_t>(), m.at("chunks").get<std::vector<ChunkRef>>()});
}

void to_json(json& j, const History& v) {
  j = json::array();
  for (const auto& r : v.revisions()) j.push_back(revision_json(r));
}
void from_json(const json& j, History& v) {
  // Revisions are replayed through commit in saved order. The saved form holds no revision number,
  // so the order of the array is the only record of the sequence and must not be changed.
  for (const auto& r : j)
    v.commit(r.at("author").get<std::string>(), r.at("at").get<std::string>(), r.at("description").get<std::string>(),
             r.at("changes").get<std::vector<Change>>());
}

void to_json(json& j, const LockTable& v) {
  j = json::array();
  // The owner is flattened into "account" and "device" beside the path, and the reader puts the
  // pair together again.
  for (const auto& l : v.list())
    j.push_back({{"path", l.path}, {"account", l.owner.account}, {"device", l.owner.device}, {"at", l.locked_at}});
}
void from_json(const json& j, LockTable& v) {
  for (const auto& l : j)
    v.put({l.at("path").get<std::string>(),
           {l.at("account").get<std::string>(), l.at("device").get<std::string>()},
           l.at("at").get<std::string>()});
}

void to_json(json& j, const Feed& v) {
  json events = json::array();
  for (const auto& e : v.events()) events.push_back(event_json(e));
  // The head and the dropped mark are saved beside the events because the list alone cannot supply
  // them: it may be empty, or its oldest entries may be gone.
  j = {{"epoch", v.epoch()}, {"head", v.head()}, {"dropped", v.dropped_through()}, {"events", events}};
}
void from_json(const json& j, Feed& v) {
  std::vector<FeedEvent> events;
  // The payload is passed on as raw JSON, so a new kind of event needs no change here.
  for (const auto& e : j.at("events"))
    events.push_back({e.at("seq").get<std::int64_t>(), e.at("kind").get<std::string>(), e.at("payload")});
  v.restore(j.at("epoch").get<std::string>(), j.at("head").get<std::int64_t>(), j.at("dropped").get<std::int64_t>(),
            std::move(events));
}

void to_json(json& j, const SubmitBook& v) {
  j = json::object();
  // The id is both the object key and a field of the item. The reader uses only the field, which
  // is why it can also read a plain list.
  for (const auto& [id, s] : v.all()) j[id] = submit_json(s);
}
void from_json(const json& j, SubmitBook& v) {
  // Saved by id; older saved states kept a list.
  for (const auto& s : j) {  // an object or a list: its values
    // The submit is first opened with its identity and description, and the rest is then filled in
    // through the returned reference. That reference must be used before the next open, which
    // could move or replace what it refers to.
    Submit& sub =
        v.open(s.at("id").get<std::string>(), {s.at("account").get<std::string>(), s.at("device").get<std::string>()},
               s.at("description").get<std::string>());
    sub.changes = s.at("changes").get<std::vector<Change>>();
    // Only the committed state is recorded, as a true or false value. When it is false, the submit
    // keeps the state that open gave it.
    if (s.at("committed").get<bool>()) sub.state = SubmitState::Committed;
    sub.revision = s.at("revision").get<std::uint64_t>();
  }
}

void to_json(json& j, const FileUploads& v) {
  j = json::array();
  // Only what open_uploads returns is saved. The set of received part numbers goes along with the
  // part size, since the numbers mean nothing without the size they were cut with.
  for (const auto& u : v.open_uploads())
    j.push_back({{"id", u.id},
                 {"kind", u.declared.kind == UploadKind::Build ? "build" : "backup"},
                 {"owner", u.declared.owner},
                 {"name", u.declared.name},
                 {"platform", u.declared.platform},
                 {"size", u.declared.size},
                 {"sha256", u.declared.sha256},
                 {"partSize", u.part_size},
                 {"direct", u.direct},
                 {"received", u.received},
                 {"touchedAt", u.touched_at}});
}
void from_json(const json& j, FileUploads& v) {
  for (const auto& u : j) {
    Upload up;
    up.id = u.at("id").get<std::string>();
    // Any kind other than "build" is read as a backup, so a third kind would need its own case
    // both here and in the writer.
    up.declared = {u.at("kind") == "build" ? UploadKind::Build : UploadKind::Backup,
                   u.at("owner").get<std::string>(),
                   u.at("name").get<std::string>(),
                   u.at("platform").get<std::string>(),
                   u.at("size").get<std::uint64_t>(),
                   u.at("sha256").get<std::string>()};
    up.part_size = u.at("partSize").get<std::uint64_t>();
    up.direct = u.at("direct").get<bool>();
    up.received = u.at("received").get<std::set<std::uint32_t>>();
    up.touched_at = u.at("touchedAt").get<std::string>();
    // The upload goes straight into the table under its saved id, so the id, the part size and the
    // time of last use all stay as they were.
    v.uploads().emplace(up.id, up);
  }
}

void to_json(json& j, const JobBook& v) {
  json jobs = json::array();
  // The outcome is flattened into "ok", "result", "error" and "code" next to the job's own fields.
  // It is written for unfinished jobs too, so the reader can require all four keys.
  for (const auto& [id, job] : v.jobs())
    jobs.push_back({{"id", job.id},
                    {"kind", job.kind},
                    {"target", job.target},
                    {"state", job.state},
                    {"createdAt", job.created_at},
                    {"ok", job.outcome.ok},
                    {"result", job.outcome.result},
                    {"error", job.outcome.error},
                    {"code", job.outcome.code},
                    {"pollsLeft", job.polls_left}});
  j = {{"runningPolls", v.running_polls()}, {"jobs", jobs}};
}
void from_json(const json& j, JobBook& v) {
  // The setting is restored as well as each job's own pollsLeft, because the two are saved as
  // separate values.
  v.set_running_polls(j.at("runningPolls").get<std::uint32_t>());
  for (const auto& job : j.at("jobs")) {
    Job x{job.at("id").get<std::string>(),
          job.at("kind").get<std::string>(),
          job.at("target").get<std::string>(),
          job.at("state").get<std::string>(),
          job.at("createdAt").get<std::string>(),
          {job.at("ok").get<bool>(), job.at("result"), job.at("error").get<std::string>(),
           job.at("code").get<std::string>()},
          job.at("pollsLeft").get<std::uint32_t>()};
    // A job saved as "running" has nothing working on it after a restart. Other states are kept as
    // saved.
    if (x.state == "running") x.state = "interrupted";  // the server stopped before the job finished
    v.jobs().emplace(x.id, x);
  }
}

json manifest_json(const Manifest& m) {
  return {{"size", m.size}, {"chunks", m.chunks}};
}

json revision_json(const Revision& r) {
  return {{"author", r.author}, {"at", r.at}, {"description", r.description}, {"changes", r.changes}};
}

json event_json(const FeedEvent& e) {
  return {{"seq", e.seq}, {"kind", e.kind}, {"payload", e.payload}};
}

json submit_json(const Submit& s) {
  return {{"id", s.id},
          {"account", s.author.account},
          {"device", s.author.device},
          {"description", s.description},
          {"changes", s.changes},
          {"committed", s.state == SubmitState::Committed},
          {"revision", s.revision}};
}

}  // namespace testserver
