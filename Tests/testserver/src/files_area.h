// What the project-content routes share: the per-project state (contents, history, locks, feed,
// submits), the transfer state (uploads, builds, backups, jobs), the chunk store, URL signing,
// the change streams and the transfer faults tests script.
#pragma once

#include "chunk_store.h"
#include "digest.h"
#include "persist.h"
#include "server.h"
#include "signed_url.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

namespace testserver {

struct ProjectFiles {
  ContentRegistry contents;
  History history;
  LockTable locks;
  Feed feed;
  SubmitBook submits;
  bool direct = false;  // chunks travel through signed storage URLs instead of packs
};

struct Build {
  std::string id, name, platform, sha256, uploaded_at, uploader;
  std::uint64_t size = 0;
};

struct Backup {
  std::string name, project_name, created_at, verified_at, origin;
  std::uint64_t size = 0;
  std::string sha256;
};

// Test switches of this area, set through the control endpoint.
struct FilesSettings {
  std::size_t tree_page = 1000;
  std::size_t revision_page = 1000;
  bool keep_locks_on_commit = false;
  std::int64_t url_lifetime_seconds = 900;
  std::int64_t keep_alive_ms = 20000;  // 0: no keep-alive comments
  std::size_t max_streams = 4;
  std::uint64_t part_size = 8u << 20;
  bool direct_parts = false;
  bool downloads_from_api = false;
  bool storage_ignores_range = false;
  // Behind the HTTPS API, signed URLs point at the HTTPS storage listener (whose authority the client
  // must trust); off: plain storage there too. Behind the plain API storage is always plain.
  bool https_storage = true;
};

struct FilesState {
  std::map<std::string, ProjectFiles> projects;
  FilesSettings settings;
  std::string url_key;
  std::uint64_t next_id = 1;
  FileUploads uploads;
  JobBook jobs;
  std::map<std::string, Build> builds;
  std::set<std::string> published_jobs;  // build checks whose build has joined `builds`
  std::map<std::string, Backup> backups;
  std::map<std::string, Backup> checking;  // backups by the job making or checking them; listed once it shows "done"

  // Tells the saved state's journal what changed: a project's contents, revisions, feed events and
  // submit changes are written as they are added, the rest of a part whole when its text changes.
  void journal(Journal& j, const Journal::Ptr& at);
};
void to_json(json& j, const FilesState& v);
void from_json(const json& j, FilesState& v);

FilesState& files_state(State& state);
// The project's content state; the caller has checked the project exists.
ProjectFiles& project_files(State& state, const std::string& project);
// A fresh id of 16 lower-case hex digits.
std::string new_id(State& state);

std::string handle_of(State& state, const std::string& owner);
std::string display_name_of(State& state, const std::string& owner);
std::string device_name_of(State& state, const std::string& owner, const std::string& device);

// Appends a feed event to the project and tells the change streams of its members.
void append_event(Call& call, const std::string& project, const std::string& kind, json payload);
// One "unlock" event per holder.
void announce_unlocks(Call& call, const std::string& project, const ReleasedByHolder& released, bool forced,
                      const std::string& by);

// Faults on chunk and file transfers. Counters apply to the next N uses.
struct TransferFaults {
  std::uint64_t corrupt = 0;    // frames or storage bodies with one byte flipped
  std::uint64_t cut_after = 0;  // bytes after which the next pack, stream or download is dropped
  bool cut_armed = false;
  bool shuffle = false;                    // frames in another order than asked
  bool duplicate = false;                  // every frame twice
  std::set<std::string> omit;              // requested chunks left out of packs, URL and upload answers
  bool oversize_frame = false;             // the next pack starts with a frame announcing 8388609 bytes
  std::size_t write_size = 0;              // 0: frames written whole; else writes of this many bytes
  std::uint64_t storage_status_count = 0;  // storage answers this status N times
  int storage_status = 0;
  std::uint64_t stale_tree_next = 0;          // tree pages whose "next" repeats the "after" asked with
  bool extra_frame = false;                   // packs carry one frame nobody asked for
  std::uint64_t no_hello = 0;                 // change streams that start without "hello"
  std::map<std::string, std::string> refuse;  // path -> refusal code the submit check adds
};

// The open /api/changes streams.
class StreamHub {
 public:
  struct Stream {
    std::string owner, token_hash;
    std::deque<std::string> pending;  // whole events, ready to write
    bool revoked = false;
  };
  // None when the account already has `max` streams.
  std::shared_ptr<Stream> open(const std::string& owner, const std::string& token_hash, std::size_t max,
                               bool hello = true);
  void close(const std::shared_ptr<Stream>& s);
  void changed(const std::vector<std::string>& owners, const std::string& project);
  void revoke(const std::vector<std::string>& token_hashes);
  // Waits until the stream has something to write or `ms` passed; false once the hub stops.
  bool wait(const std::shared_ptr<Stream>& s, std::int64_t ms, std::deque<std::string>& out, bool& revoked);
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool stopping_ = false;
};

// The parts of this area that live outside the saved state, one set per server.
struct FilesRuntime {
  FilesRuntime(const std::filesystem::path& data_dir, std::string url_key, bool direct_chunk_writes)
      : chunks(data_dir / "chunks", direct_chunk_writes), signer(std::move(url_key)) {}
  ChunkStore chunks;
  UrlSigner signer;
  StreamHub streams;
  std::mutex faults_mu;
  TransferFaults faults;
};
// Needs the state lock the first time (it reads the signing key).
FilesRuntime& files_runtime(Call& call);
FilesRuntime& files_runtime(Server& server, State& state);

// Body helpers shared by the routes of this area.
ExpectedOr<std::vector<std::string>> string_list(const json& body, std::string_view key);
ExpectedOr<std::vector<std::string>> hash_list(const json& body, std::string_view key);
std::int64_t unix_seconds(const Call& call);
// The origin signed URLs point at: plain HTTP storage unless HTTPS storage is switched on.
std::string storage_base(Call& call);

// Registers the hooks of this area with the core and its control routes.
void register_files_area(Server& server);

// Checks the signed URL of a storage request for `object`: the refusal to send, if any.
std::optional<Reply> check_signed(Call& call, const std::string& object);

// Shared by the build and backup routes.
json backup_json(const Backup& b);
Reply job_started(Call& call, std::string kind, std::string target, JobOutcome outcome);
// What a job's work changes, made once the job shows "done": a build or a backup listed, a backup
// marked verified.
void publish_job(Call& call, const json& job);
// The job-running refusal when a job of this kind and target is running; asked before a job's work
// changes anything, so that a refused request leaves everything as it was.
std::optional<Reply> job_running(Call& call, const std::string& kind, const std::string& target);
// 302 to a signed storage URL of the file, or the file itself when downloads come from the API.
Reply download(Call& call, const std::string& kind, const std::string& id, const std::string& sha256);
std::optional<std::string> read_whole(const std::filesystem::path& file);

}  // namespace testserver

// Route helpers: the member project of a /api/projects/{project}/… request, the JSON object body, and
// the value of an ExpectedOr; each returns the error answer from the route when it fails.
#define NV_PROJECT(files)                                            \
  auto files##_project = call.member_project(call.param("project")); \
  if (!files##_project) return files##_project.error();              \
  ProjectFiles& files = project_files(call.state, (*files##_project)->id)

#define NV_BODY(name)                           \
  auto name##_body = call.json_object();        \
  if (!name##_body) return name##_body.error(); \
  const json& name = *name##_body

#define NV_TRY(var, expr)               \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto& var = *var##_r
