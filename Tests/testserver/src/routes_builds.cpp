// Whole-file uploads of builds and backups, builds, downloads and jobs.
#include "files_area.h"
#include "routes.h"
#include "storage_limits.h"

#include <httplib.h>

#include <charconv>
#include <fstream>

namespace testserver {

namespace fs = std::filesystem;

namespace {

// 64 << 20 is 67,108,864 bytes (64 MiB). It is the body limit of the routes that carry a part, so
// a part size above it could not be uploaded.
constexpr std::size_t kPartBodyMax = 64u << 20;
// Names are compared exactly, so "Windows" is refused.
const std::set<std::string> kPlatforms = {"windows", "macos", "linux", "android", "ios", "console"};

fs::path files_dir(Call& call) {
  return call.server.store().dir() / "files";
}

// The whole text must be one decimal number. "12a" fails because parsing stops early, "-1" because
// the type is unsigned, and a value above 64 bits because from_chars reports it as out of range.
std::optional<std::uint64_t> to_u64(const std::string& text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

FileUploads& uploads_of(Call& call) {
  FileUploads& u = files_state(call.state).uploads;
  // The uploads live in the saved state, while their folder comes from the running server, so it
  // is attached on each access before the uploads are used.
  u.attach(call.server.store().dir() / "uploads");
  return u;
}

json upload_view(const Upload& u, bool exists) {
  return {
      {"exists", exists}, {"upload", u.id}, {"chunkSize", u.part_size}, {"received", u.received}, {"direct", u.direct}};
}

json build_json(const Build& b) {
  // publish_build() rebuilds a Build from these keys in the job's result, so a key renamed or
  // dropped here must change there too.
  return {{"id", b.id},
          {"name", b.name},
          {"platform", b.platform},
          {"size", b.size},
          {"sha256", b.sha256},
          {"uploadedAt", b.uploaded_at},
          {"uploaderName", b.uploader}};
}

// A build joins the list once its check job shows "done", and only then.
void publish_build(Call& call, const json& job) {
  FilesState& f = files_state(call.state);
  // The state is tested before the job id is recorded. The other way round, a poll of a running
  // job would mark it as published and its build would never be listed.
  if (job.value("kind", "") != "build.check" || job.value("state", "") != "done") return;
  // Each job publishes once. Without this, a later poll of the same finished job would bring back
  // a deleted build or undo a changed name.
  if (!f.published_jobs.insert(job.at("id").get<std::string>()).second) return;
  const json& b = job.at("result").at("build");
  f.builds[b.at("id")] = {b.at("id"),         b.at("name"),         b.at("platform"), b.at("sha256"),
                          b.at("uploadedAt"), b.at("uploaderName"), b.at("size")};
}

// A backup, uploaded or made here, joins the list once its job shows "done"; a job that ends
// otherwise drops it.
void publish_backup(Call& call, const json& job) {
  FilesState& f = files_state(call.state);
  const std::string kind = job.value("kind", "");
  if (kind != "backup.check" && kind != "backup.create") return;
  // The entry in checking is what makes this happen once: a running job keeps it, and any other
  // state erases it, so later polls find nothing to do.
  auto it = f.checking.find(job.at("id").get<std::string>());
  if (it == f.checking.end() || job.value("state", "") == "running") return;
  if (job.value("state", "") == "done") f.backups[it->second.name] = it->second;
  f.checking.erase(it);
}

// A check marks its backup verified once its job shows "done", and only then.
void publish_verified(Call& call, const json& job) {
  FilesState& f = files_state(call.state);
  if (job.value("kind", "") != "backup.verify" || job.value("state", "") != "done") return;
  // Recording the job id keeps verified_at at the first time the job was seen as done, instead of
  // moving with every poll.
  if (!f.published_jobs.insert(job.at("id").get<std::string>()).second) return;
  // The job's target is the backup's name. The backup may have been deleted while the job ran, and
  // then there is nothing to mark.
  auto it = f.backups.find(job.value("target", ""));
  if (it != f.backups.end()) it->second.verified_at = rfc3339(call.now());
}

Reply start_upload(Call& call, UploadSpec declared) {
  // The declared size is checked before the upload starts, so one that can't fit is refused before
  // any part is sent.
  if (auto refused = storage_refusal(call.server, call.state, declared.size)) return *refused;
  const FilesSettings& s = files_state(call.state).settings;
  // start() may hand back an upload that already existed. The client learns this from "exists" and
  // can skip the parts listed in "received".
  auto [u, existed] =
      uploads_of(call).start(declared, new_id(call.state), s.part_size, s.direct_parts, rfc3339(call.now()));
  call.changed();
  return json_reply(upload_view(u, existed));
}

std::optional<Reply> not_enabled(Call& call) {
  if (call.state.prefs.organization_enabled) return std::nullopt;
  return error_reply(403, "not-enabled", "Organization features are turned off on this server.");
}

Reply start_build_upload(Call& call) {
  if (auto off = not_enabled(call)) return *off;
  NV_BODY(body);
  NV_TRY(name, need_string(body, "name"));
  NV_TRY(platform, need_string(body, "platform"));
  NV_TRY(size, need_u64(body, "size"));
  NV_TRY(sha, need_string(body, "sha256"));
  if (!kPlatforms.contains(platform))
    return error_reply(400, "bad-platform", "\"" + platform + "\" is not a platform.");
  if (!is_hash(sha)) return error_reply(400, "bad-request", "The \"sha256\" must be 64 lower-case hex digits.");
  // The owner stored here is what own_upload() later compares with the caller.
  return start_upload(call, {UploadKind::Build, call.owner, name, platform, size, sha});
}

Reply start_backup_upload(Call& call) {
  NV_BODY(body);
  NV_TRY(size, need_u64(body, "size"));
  NV_TRY(sha, need_string(body, "sha256"));
  if (!is_hash(sha)) return error_reply(400, "bad-request", "The \"sha256\" must be 64 lower-case hex digits.");
  // A backup declares no name or platform; complete() makes its name from the upload id.
  return start_upload(call, {UploadKind::Backup, call.owner, "", "", size, sha});
}

// The bearer's upload of the kind the route's base names.
ExpectedOr<Upload> own_upload(Call& call, UploadKind kind) {
  // An upload of another owner or of the other kind gets the same 404 as an unknown one, so the
  // reply doesn't reveal that it exists. The caller receives a copy, which does not follow later
  // changes to the upload.
  auto u = uploads_of(call).find(call.param("upload"));
  if (!u || u->declared.owner != call.owner || u->declared.kind != kind)
    return fail(404, "unknown-upload", "There is no such upload.");
  return *u;
}

Reply sign_parts(Call& call, UploadKind kind) {
  NV_TRY(u, own_upload(call, kind));
  NV_BODY(body);
  auto list = body.find("parts");
  if (list == body.end() || !list->is_array())
    return error_reply(400, "bad-request", "The request's \"parts\" must be a list.");
  std::int64_t expires = unix_seconds(call) + files_state(call.state).settings.url_lifetime_seconds;
  json urls = json::object();
  for (const auto& p : *list) {
    // Parts count from 0, so an upload of 3 parts takes 0, 1 and 2. The type test comes first
    // because it rules out negative numbers, fractions and text before get() runs. One bad entry
    // refuses the whole request.
    if (!p.is_number_unsigned() || p.get<std::uint64_t>() >= uploads_of(call).part_count(u))
      return error_reply(400, "no-such-part", "The upload has no part " + p.dump() + ".");
    std::string n = std::to_string(p.get<std::uint64_t>());
    // The signed path must match, character for character, the one storage_put_part() puts
    // together from its route. The storage address is put in front only after signing.
    urls[n] = storage_base(call) + files_runtime(call).signer.sign("/store/part/" + u.id + "/" + n, expires);
  }
  return json_reply({{"urls", urls}});
}

Reply store_part(Call& call, const std::string& id, const std::string& part_text) {
  // Both the API route and the storage route end here. Access has to be settled by the caller,
  // since this function checks only the part itself.
  auto part = to_u64(part_text);
  if (!part) return error_reply(400, "no-such-part", "The upload has no part " + part_text + ".");
  switch (uploads_of(call).put_part(id, *part, call.body(), rfc3339(call.now()))) {
    case PartOutcome::Stored:
      call.changed();
      return json_reply(json::object());
    case PartOutcome::UnknownUpload:
      return error_reply(404, "unknown-upload", "There is no such upload.");
    case PartOutcome::NoSuchPart:
      return error_reply(400, "no-such-part", "The upload has no part " + part_text + ".");
    case PartOutcome::WrongLength:
      return error_reply(400, "bad-part-length", "The part does not have the part's length.");
    case PartOutcome::Unwritten:
      return error_reply(500, "internal", "The test server could not write the part.");
  }
  // Reached only if put_part() returns an outcome that has no case above.
  return error_reply(500, "internal", "unreachable");
}

Reply put_part(Call& call, UploadKind kind) {
  NV_TRY(u, own_upload(call, kind));
  return store_part(call, u.id, call.param("part"));
}

Reply storage_put_part(Call& call) {
  // This route has no session, so the signature stands in for the owner check, which sign_parts()
  // made before it handed out the URL.
  const std::string object = "/store/part/" + call.param("upload") + "/" + call.param("part");
  if (auto refused = check_signed(call, object)) return *refused;
  return store_part(call, call.param("upload"), call.param("part"));
}

Reply job_running_reply(const std::string& running) {
  // The id of the running job goes along so that the client can follow that job instead.
  return error_reply(409, "job-running", "A job of this kind is already running.", {{"job", {{"id", running}}}});
}

Reply job_answer(Call& call, std::string kind, std::string target, JobOutcome outcome) {
  // The outcome is already decided when the job starts; the job only reports it. If a job blocks
  // this one, start() returns nothing and puts the blocking job's id in running, which turns into
  // the 409 reply.
  std::string running;
  auto job = files_state(call.state)
                 .jobs.start(new_id(call.state), std::move(kind), std::move(target), std::move(outcome),
                             rfc3339(call.now()), &running);
  call.changed();
  if (!job) return job_running_reply(running);
  return json_reply({{"job", to_json(*job)}});
}

Reply complete(Call& call, UploadKind kind) {
  NV_TRY(u, own_upload(call, kind));
  FileUploads& ups = uploads_of(call);
  // All parts must be present before assembly. Otherwise the client gets the list of missing ones
  // and can send just those.
  auto missing = ups.missing(u.id);
  if (!missing.empty())
    return error_reply(409, "upload-incomplete", "Some parts of the upload have not arrived.", {{"missing", missing}});
  FilesState& f = files_state(call.state);
  std::string at = rfc3339(call.now());
  auto unwritten = [] { return error_reply(500, "internal", "The test server could not write the uploaded file."); };
  if (kind == UploadKind::Build) {
    // This is asked before assembling. If only job_answer() found the running job, the file would
    // already be written under an id that no record holds.
    if (auto busy = job_running(call, "build.check", u.declared.name)) return *busy;
    std::string id = new_id(call.state);
    auto done = ups.assemble(u.id, files_dir(call) / "builds" / id);
    call.changed();
    if (!done) return unwritten();
    // The parts are no longer needed once the file is assembled, whether or not it proves sound,
    // so they are queued for removal in both cases.
    call.remove_once_saved.push_back(done->parts);
    // The assembled bytes differ from the declared size or SHA-256. The file is deleted at once,
    // and the client learns of it through a failing job.
    if (!done->sound) {
      fs::remove(done->file);
      return job_answer(call, "build.check", u.declared.name,
                        {false, {}, "The uploaded build does not match its size or SHA-256.", "bad-digest"});
    }
    Build b{id,
            u.declared.name,
            u.declared.platform,
            u.declared.sha256,
            at,
            display_name_of(call.state, call.owner),
            u.declared.size};
    // Until the job is done, the build's record exists only inside the job's result, from which
    // publish_build() takes it. Publishing right away covers a job that is done as soon as it
    // starts.
    Reply r = job_answer(call, "build.check", b.name, {true, {{"build", build_json(b)}}, "", ""});
    publish_build(call, json::parse(r.body).at("job"));
    return r;
  }
  // This name serves as the file name, the job's target and the key in the list of backups, so all
  // three must stay the same.
  std::string name = "uploaded-" + u.id;
  auto done = ups.assemble(u.id, files_dir(call) / "backups" / name);
  call.changed();
  if (!done) return unwritten();
  call.remove_once_saved.push_back(done->parts);
  if (!done->sound) {
    fs::remove(done->file);
    return job_answer(call, "backup.check", name,
                      {false, {}, "The uploaded backup does not match its size or SHA-256.", "bad-digest"});
  }
  Backup b{name, "", at, "", "uploaded", u.declared.size, u.declared.sha256};
  Reply r = job_answer(call, "backup.check", name, {true, {{"backup", backup_json(b)}}, "", ""});
  // Unlike the build branch, no running job was ruled out beforehand, so the reply may be a
  // refusal, which has no new job to keep a record for.
  if (r.status != 200) return r;
  const json job = json::parse(r.body).at("job");
  // As in create_backup(), the record has to be in checking before publish_job() looks for it.
  f.checking[job.at("id").get<std::string>()] = b;
  publish_job(call, job);
  return r;
}

Reply discard_build_upload(Call& call) {
  NV_TRY(u, own_upload(call, UploadKind::Build));
  // The upload is dropped now, while its parts on disk are only queued for removal.
  if (auto parts = uploads_of(call).discard(u.id)) call.remove_once_saved.push_back(*parts);
  call.changed();
  return json_reply(json::object());
}

Reply get_job(Call& call) {
  auto job = files_state(call.state).jobs.poll(call.param("job"));
  if (!job) return error_reply(404, "unknown-job", "There is no such job.");
  call.changed();
  json view = to_json(*job);
  // A job that was still running when its request was answered is published here, so its build or
  // backup appears in the list after someone polls the job and finds it done.
  publish_job(call, view);
  return json_reply({{"job", view}});
}

Reply list_jobs(Call& call) {
  json out = json::array();
  // Only a short view without results is sent, and nothing is published from here.
  for (const auto& j : files_state(call.state).jobs.running())
    out.push_back({{"id", j.id}, {"kind", j.kind}, {"target", j.target}, {"state", j.state}});
  return json_reply({{"jobs", out}});
}

Reply list_builds(Call& call) {
  if (auto off = not_enabled(call)) return *off;
  FilesState& f = files_state(call.state);
  json builds = json::array();
  std::uint64_t bytes = 0;
  for (const auto& [id, b] : f.builds) {
    builds.push_back(build_json(b));
    bytes += b.size;
  }
  // One pending upload is shown: the one touched last (the later started on a tie), so the
  // upload a person works on is the one offered, and the others follow once it is done or discarded.
  json pending = nullptr;
  // A copy is kept, so it stays valid after the loop. With touch times 10:00, 10:05 and 10:05, the
  // third upload is shown: >= lets a later entry win a tie, which relies on open_uploads() listing
  // uploads in the order they started.
  std::optional<Upload> shown;
  for (const auto& u : uploads_of(call).open_uploads())
    if (u.declared.kind == UploadKind::Build && u.declared.owner == call.owner &&
        (!shown || u.touched_at >= shown->touched_at))
      shown = u;
  if (shown) {
    const Upload& u = *shown;
    pending = {{"upload", u.id},
               {"name", u.declared.name},
               {"platform", u.declared.platform},
               {"size", u.declared.size},
               {"receivedBytes", uploads_of(call).received_bytes(u)},
               {"touchedAt", u.touched_at}};
  }
  return json_reply({{"builds", builds}, {"count", f.builds.size()}, {"bytes", bytes}, {"pending", pending}});
}

Reply patch_build(Call& call) {
  auto& builds = files_state(call.state).builds;
  auto it = builds.find(call.param("build"));
  if (it == builds.end()) return error_reply(404, "unknown-build", "There is no such build.");
  NV_BODY(body);
  // Every field is checked before any is changed: a refused request leaves the build as it was.
  Build changed = it->second;
  // Only the platform and the name can be changed; other keys in the body are ignored. The stored
  // file is named by the build's id, so a rename does not touch it.
  if (body.contains("platform")) {
    NV_TRY(platform, need_string(body, "platform"));
    if (!kPlatforms.contains(platform))
      return error_reply(400, "bad-platform", "\"" + platform + "\" is not a platform.");
    changed.platform = platform;
  }
  if (body.contains("name")) {
    NV_TRY(name, need_string(body, "name"));
    changed.name = name;
  }
  it->second = std::move(changed);
  call.changed();
  return json_reply(build_json(it->second));
}

Reply delete_build(Call& call) {
  auto& builds = files_state(call.state).builds;
  auto it = builds.find(call.param("build"));
  if (it == builds.end()) return error_reply(404, "unknown-build", "There is no such build.");
  // The path is built before the erase, which destroys it->first. The job id stays in
  // published_jobs, so polling the old job does not list the build again.
  call.remove_once_saved.push_back(files_dir(call) / "builds" / it->first);
  builds.erase(it);
  call.changed();
  return json_reply(json::object());
}

}  // namespace

json backup_json(const Backup& b) {
  json j = {{"name", b.name}, {"projectName", b.project_name}, {"size", b.size}, {"createdAt", b.created_at}};
  // The key is left out until a verify job has finished. The JSON also has no SHA-256, which is
  // why a pending backup is kept whole in checking rather than rebuilt from its job's result.
  if (!b.verified_at.empty()) j["verifiedAt"] = b.verified_at;
  j["origin"] = b.origin;
  return j;
}

void publish_job(Call& call, const json& job) {
  // Each of the three looks at the job's kind and ignores the others, so any job can be passed in.
  // Passing the same finished job again changes nothing.
  publish_build(call, job);
  publish_backup(call, job);
  publish_verified(call, job);
}

std::optional<Reply> job_running(Call& call, const std::string& kind, const std::string& target) {
  // Handlers call this before work that would be hard to undo; an empty result means they may go
  // on.
  if (auto running = files_state(call.state).jobs.running_of(kind, target)) return job_running_reply(*running);
  return std::nullopt;
}

Reply job_started(Call& call, std::string kind, std::string target, JobOutcome outcome) {
  return job_answer(call, std::move(kind), std::move(target), std::move(outcome));
}

std::optional<std::string> read_whole(const fs::path& file) {
  // A file that can't be opened gives no value, while an empty file gives an empty string. The
  // whole content is held in memory.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Reply serve_file(Call& call, const fs::path& file, const std::string& etag, bool ranges) {
  std::error_code ec;
  // The error code form turns a missing file into a 404 instead of an exception.
  std::uint64_t size = fs::file_size(file, ec);
  if (ec) return error_reply(404, "unknown-object", "There is no such file.");
  // With ranges off, the request's range headers are not looked at and the default answer is used.
  RangeAnswer a = ranges ? answer_range(call.header("range"), call.header("if-range"), etag, size) : RangeAnswer{};
  if (a.status == 416) {
    Reply r = error_reply(416, "bad-range", "The range starts beyond the end of the file.");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  Reply reply;
  reply.status = a.status;
  reply.content_type = "application/octet-stream";
  reply.headers.emplace_back("ETag", etag);
  // A partial answer runs from the offset to the end of the file. For offset 400 of 1000 bytes the
  // header is "bytes 400-999/1000" and the stream length is 600.
  if (a.status == 206)
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(a.offset) + "-" + std::to_string(size - 1) +
                                                    "/" + std::to_string(size));
  std::optional<std::uint64_t> cut;
  FilesRuntime& rt = files_runtime(call);
  {
    // The cut hits one download only. Reading and disarming it under one lock keeps two requests
    // from both taking it, and the 404 and 416 replies above return before using it up.
    std::lock_guard lock(rt.faults_mu);
    if (rt.faults.cut_armed) cut = rt.faults.cut_after;
    rt.faults.cut_armed = false;
  }
  // A stream can't be copied, so the callback holds it through a shared pointer, which also keeps
  // the file open after this function has returned.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  const std::uint64_t start = a.offset;
  reply.stream_length = size - start;
  // The callback runs once per block, and offset counts bytes of the body, not of the file. With a
  // cut at 300,000, the first call sends 262,144 bytes, the second 37,856, and the third returns
  // false, although stream_length promised the full rest.
  reply.stream = [in, start, cut](std::size_t offset, httplib::DataSink& sink) {
    if (cut && offset >= *cut) return false;  // the connection drops in the middle of the body
    std::string buf(256u << 10, '\0');
    if (cut) buf.resize(std::min<std::uint64_t>(buf.size(), *cut - offset));
    in->seekg(static_cast<std::streamoff>(start + offset));
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::size_t n = static_cast<std::size_t>(in->gcount());
    // Reading the last block sets the end and fail flags, and a seek on a failed stream does
    // nothing, so the flags are cleared for the next call.
    in->clear();
    return n > 0 && sink.write(buf.data(), n);
  };
  return reply;
}

Reply download(Call& call, const std::string& kind, const std::string& id, const std::string& sha256) {
  std::string etag = "\"" + sha256 + "\"";
  // The folder is the kind with an "s" added, so "build" leads to files/builds. storage_get_file()
  // builds its path the same way.
  const fs::path file = files_dir(call) / (kind + "s") / id;
  if (files_state(call.state).settings.downloads_from_api) return serve_file(call, file, etag, true);
  // When the API does not send the file itself, the client is redirected to a storage URL that
  // expires. The signed path must equal the one storage_get_file() checks.
  std::int64_t expires = unix_seconds(call) + files_state(call.state).settings.url_lifetime_seconds;
  Reply reply;
  reply.status = 302;
  reply.headers = {
      {"Location", storage_base(call) + files_runtime(call).signer.sign("/store/file/" + kind + "/" + id, expires)},
      {"ETag", etag}};
  reply.body = "{}";
  return reply;
}

namespace {

Reply download_build(Call& call) {
  auto& builds = files_state(call.state).builds;
  auto it = builds.find(call.param("build"));
  if (it == builds.end()) return error_reply(404, "unknown-build", "There is no such build.");
  return download(call, "build", it->first, it->second.sha256);
}

Reply storage_get_file(Call& call) {
  const std::string& kind = call.param("kind");
  const std::string& id = call.param("id");
  // Only these two kinds pass, which also limits the folders that the path below can reach.
  if (kind != "build" && kind != "backup") return error_reply(404, "unknown-object", "There is no such object.");
  if (auto refused = check_signed(call, "/store/file/" + kind + "/" + id)) return *refused;
  FilesState& f = files_state(call.state);
  std::string sha;
  // contains() comes first because operator[] would add an empty entry to the state for an unknown
  // id.
  if (kind == "build" && f.builds.contains(id)) sha = f.builds[id].sha256;
  if (kind == "backup" && f.backups.contains(id)) sha = f.backups[id].sha256;
  // The id must still be in a list, so a signed URL stops working once its build or backup is
  // deleted, even before it expires.
  if (sha.empty()) return error_reply(404, "unknown-object", "There is no such object.");
  return serve_file(call, files_dir(call) / (kind + "s") / id, "\"" + sha + "\"", !f.settings.storage_ignores_range);
}

}  // namespace

void register_build_routes(Server& server) {
  Router& api = server.api();
  RouteOptions session{Auth::session};
  RouteOptions admin{Auth::admin};
  // Only the routes that receive part bodies get the larger limit. Build and backup uploads share
  // their handlers, and each lambda fixes the kind that own_upload() insists on.
  RouteOptions parts{Auth::session, kPartBodyMax};
  RouteOptions admin_parts{Auth::admin, kPartBodyMax};
  api.add("POST", "/api/build-uploads", session, start_build_upload);
  api.add("POST", "/api/build-uploads/{upload}/parts", session,
          [](Call& c) { return sign_parts(c, UploadKind::Build); });
  api.add("PUT", "/api/build-uploads/{upload}/chunks/{part}", parts,
          [](Call& c) { return put_part(c, UploadKind::Build); });
  api.add("POST", "/api/build-uploads/{upload}/complete", session,
          [](Call& c) { return complete(c, UploadKind::Build); });
  api.add("DELETE", "/api/build-uploads/{upload}", session, discard_build_upload);
  api.add("POST", "/api/admin/backup-uploads", admin, start_backup_upload);
  api.add("POST", "/api/admin/backup-uploads/{upload}/parts", admin,
          [](Call& c) { return sign_parts(c, UploadKind::Backup); });
  api.add("PUT", "/api/admin/backup-uploads/{upload}/chunks/{part}", admin_parts,
          [](Call& c) { return put_part(c, UploadKind::Backup); });
  api.add("POST", "/api/admin/backup-uploads/{upload}/complete", admin,
          [](Call& c) { return complete(c, UploadKind::Backup); });
  api.add("GET", "/api/jobs/{job}", session, get_job);
  api.add("GET", "/api/jobs", session, list_jobs);
  api.add("GET", "/api/builds", session, list_builds);
  api.add("PATCH", "/api/builds/{build}", session, patch_build);
  api.add("DELETE", "/api/builds/{build}", session, delete_build);
  api.add("GET", "/api/builds/{build}/download", session, download_build);
  Router& storage = server.storage();
  // No session is asked for on the storage routes, because both handlers check the signature
  // themselves.
  storage.add("PUT", "/store/part/{upload}/{part}", RouteOptions{Auth::none, kPartBodyMax}, storage_put_part);
  storage.add("GET", "/store/file/{kind}/{id}", storage_get_file);
}

}  // namespace testserver
