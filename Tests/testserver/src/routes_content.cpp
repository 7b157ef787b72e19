// Contents, manifests, chunks, packs and the signed storage URLs of chunks.
#include "files_area.h"
#include "pack.h"
#include "routes.h"
#include "storage_limits.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace testserver {

namespace {

// Moves file content in and out as hashed chunks. For an upload, a client asks which chunks are
// missing, sends them in a pack or to signed storage addresses, confirms the latter, and then
// registers contents as lists of chunks. A download starts from manifests and goes on to a
// streamed pack or to signed chunk addresses. The handlers share the chunk store, the URL signer
// and the transfer faults of the files runtime, and the faults are read and changed under
// faults_mu. Handlers that call leave_state() take what they need from the project state before
// it.
constexpr std::size_t kPackBodyMax = (64u << 20) + (1u << 20);

// The largest batches a client sends; more in one request is a client fault.
constexpr std::size_t kManifestBatch = 1000, kFetchBatch = 1000, kMissingBatch = 10000;

// The bound is inclusive: with a limit of 1000, a list of 1000 passes and one of 1001 gets a 400.
// Callers pass the list as it was sent, so repeated entries count towards the limit.
Expected within_batch(const std::vector<std::string>& list, std::size_t most, std::string_view what) {
  if (list.size() > most)
    return fail(400, "too-many",
                "A request may ask for at most " + std::to_string(most) + " " + std::string(what) + ", not " +
                    std::to_string(list.size()) + ".");
  return {};
}

// Keeps the first of each hash, in the order asked.
std::vector<std::string> distinct(std::vector<std::string> list) {
  // The set lives outside the predicate and is captured by reference, because the algorithm may
  // copy the predicate. An insert that finds the hash already there marks a repeat, so a, b, a
  // becomes a, b.
  std::set<std::string> seen;
  std::erase_if(list, [&](const std::string& h) { return !seen.insert(h).second; });
  return list;
}

// All or nothing: the first entry without a usable hash or size ends the parse with its error, and
// no partial list is returned. The form of a hash is not judged here; chunk_uploads does that
// itself with is_hash.
ExpectedOr<std::vector<ChunkRef>> chunk_refs(const json& list) {
  if (!list.is_array()) return fail(400, "bad-request", "The request's \"chunks\" must be a list of chunks.");
  std::vector<ChunkRef> out;
  out.reserve(list.size());
  for (const auto& c : list) {
    auto hash = need_string(c, "hash");
    if (!hash) return std::unexpected(hash.error());
    auto size = need_u64(c, "size");
    if (!size) return std::unexpected(size.error());
    out.push_back({*hash, *size});
  }
  return out;
}

Reply register_contents(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  auto list = body.find("contents");
  if (list == body.end() || !list->is_array())
    return error_reply(400, "bad-request", "The request's \"contents\" must be a list.");
  // Every entry is parsed before the project's contents are touched, so one malformed content
  // means that none of the request is registered.
  std::vector<std::vector<ChunkRef>> contents;
  for (const auto& c : *list) {
    if (!c.is_object() || !c.contains("chunks"))
      return error_reply(400, "bad-request", "Every content needs its \"chunks\".");
    NV_TRY(refs, chunk_refs(c["chunks"]));
    contents.push_back(std::move(refs));
  }
  // Registering brings no chunk bytes with it, so the check is made with nothing to add.
  if (auto refused = storage_refusal(call.server, call.state, 0)) return *refused;
  // The result is one of three things: chunks the store lacks, a reference that disagrees with the
  // store, or the new entries. The first becomes a 409 that lists the hashes, so that a client can
  // upload just those and ask again.
  auto result = files.contents.register_contents(contents, files_runtime(call).chunks);
  if (auto* missing = std::get_if<MissingChunks>(&result))
    return error_reply(409, "missing-chunks", "The server does not hold every chunk of these files yet.",
                       {{"hashes", missing->hashes}});
  if (auto* bad = std::get_if<BadChunkRef>(&result))
    return error_reply(400, "bad-chunk", "The chunk " + bad->hash + " is not named or sized as the server holds it.");
  json out = json::array();
  for (const auto& e : std::get<std::vector<ContentEntry>>(result)) out.push_back({{"id", e.id}, {"size", e.size}});
  // Reached on success alone, since every refusal above has already returned.
  call.changed();
  return json_reply({{"contents", out}});
}

// {"manifests":{id:{"size":…,"chunks":[{"hash":…,"size":…},…]},…},"direct":…}, written straight into one
// text: building a JSON tree of every manifest first cost more than the rest of the answer.
std::string manifests_text(const std::vector<std::pair<const std::string*, Manifest>>& found, bool direct) {
  // With nothing found the text comes out as {"manifests":{},"direct":false}. Commas are written
  // before every element but the first, which keeps empty and single lists valid too.
  std::string out = "{\"manifests\":{";
  for (std::size_t k = 0; k < found.size(); ++k) {
    const auto& [id, m] = found[k];
    if (k > 0) out += ',';
    // Ids and hashes go through the JSON writer for their quotes and escapes, while numbers need
    // neither and are appended as they are.
    out += dump(json(*id));
    out += ":{\"size\":" + std::to_string(m.size) + ",\"chunks\":[";
    for (std::size_t c = 0; c < m.chunks.size(); ++c) {
      if (c > 0) out += ',';
      out += "{\"hash\":" + dump(json(m.chunks[c].hash)) + ",\"size\":" + std::to_string(m.chunks[c].size) + "}";
    }
    out += "]}";
  }
  out += "},\"direct\":";
  out += direct ? "true}" : "false}";
  return out;
}

Reply manifests(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(ids, string_list(body, "ids"));
  // Checked before the order, so an oversized list is turned away without being walked.
  if (auto ok = within_batch(ids, kManifestBatch, "content ids"); !ok) return ok.error();
  // The strict comparison of neighbours also rejects repeats: a, c, c fails at its second pair.
  // Starting at 1 lets empty and single lists through. As each id is then unique, manifests_text
  // cannot write the same key twice into its object.
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (!(ids[i - 1] < ids[i]))
      return error_reply(400, "bad-order", "The content ids must be in ascending order, each once.");
  // The manifests are copied under the state lock and written out after it, so that other requests
  // (other pulls' manifests among them) do not wait for the writing.
  std::vector<std::pair<const std::string*, Manifest>> found;
  // The pairs point at the strings in ids, which must therefore stay unchanged until the text is
  // built. The manifests themselves are copied, because the pointer from find() may not be used
  // once the state is left. An unknown id is left out of the answer without an error.
  found.reserve(ids.size());
  for (const auto& id : ids)
    if (const Manifest* m = files.contents.find(id)) found.emplace_back(&id, *m);
  // Read while the state is still held, for use after leave_state().
  const bool direct = files.direct;
  call.leave_state();
  Reply reply;
  reply.body = manifests_text(found, direct);
  return reply;
}

Reply missing_chunks(Call& call) {
  NV_PROJECT(files);
  NV_BODY(body);
  NV_TRY(hashes, hash_list(body, "chunks"));
  if (auto ok = within_batch(hashes, kMissingBatch, "chunks"); !ok) return ok.error();
  ChunkStore& store = files_runtime(call).chunks;
  json missing = json::array();
  // Repeats are dropped after the batch limit was applied, so a chunk named twice is reported as
  // missing once, though it counted twice towards the limit.
  for (const auto& h : distinct(hashes))
    if (!store.has(h)) missing.push_back(h);
  return json_reply({{"missing", missing}, {"direct", files.direct}});
}

std::set<std::string> omitted_chunks(Call& call) {
  FilesRuntime& rt = files_runtime(call);
  // The set is returned as a copy, so callers can test many hashes without holding the lock and
  // see one unchanging set for the whole request.
  std::lock_guard lock(rt.faults_mu);
  return rt.faults.omit;
}

std::string sign(Call& call, const std::string& object) {
  // The address lapses a fixed time after the request: at second 1000 with a lifetime of 60 it is
  // signed for 1060. The object path is part of what is signed, so check_signed must be given
  // exactly the same string, prefix included.
  std::int64_t expires = unix_seconds(call) + files_state(call.state).settings.url_lifetime_seconds;
  return storage_base(call) + files_runtime(call).signer.sign(object, expires);
}

Reply chunk_urls(Call& call) {
  NV_PROJECT(files);
  (void)files;
  NV_BODY(body);
  NV_TRY(hashes, hash_list(body, "chunks"));
  ChunkStore& store = files_runtime(call).chunks;
  json urls = json::array();
  auto omitted = omitted_chunks(call);
  // Chunks that are not held, or that the omit fault names, are left out rather than refused, so
  // the answer can be shorter than the request. Repeats are not removed here and get an address
  // each.
  for (const auto& h : hashes)
    if (store.has(h) && !omitted.contains(h)) urls.push_back({{"hash", h}, {"url", sign(call, "/store/chunk/" + h)}});
  return json_reply({{"urls", urls}});
}

// The headers a chunk upload target must be sent with; the object lists them out of byte order.
std::vector<std::pair<std::string, std::string>> upload_headers(Call& call, const std::string& hash) {
  // The signature is keyed with url_key and covers the hash, which ties the headers to one chunk.
  // storage_put_chunk calls this same function to work out what it expects, so a change here
  // alters both sides together.
  return {{"x-test-signature", hmac_sha256_hex(files_state(call.state).url_key, "upload\n" + hash)},
          {"content-type", "application/octet-stream"}};
}

Reply chunk_uploads(Call& call) {
  NV_PROJECT(files);
  (void)files;
  NV_BODY(body);
  auto list = body.find("chunks");
  if (list == body.end()) return error_reply(400, "bad-request", "The request's \"chunks\" must be a list.");
  NV_TRY(refs, chunk_refs(*list));
  std::uint64_t adding = 0;  // stops at the largest number rather than wrapping past it
  // The test subtracts from the maximum instead of adding first, since unsigned addition would
  // wrap to a small number. If adding is 5 short of the maximum and the next size is 10, then 10 >
  // 5 and the sum stays at the maximum.
  for (const auto& r : refs)
    adding = r.size > std::numeric_limits<std::uint64_t>::max() - adding ? std::numeric_limits<std::uint64_t>::max()
                                                                         : adding + r.size;
  // The sum covers every listed chunk, including repeats and ones the store already holds, so it
  // can be more than what will really be uploaded.
  if (auto refused = storage_refusal(call.server, call.state, adding)) return *refused;
  ChunkStore& store = files_runtime(call).chunks;
  // The ordered type keeps keys as they are inserted. The plain json type sorts them, which would
  // undo the header order that upload_headers sets.
  nlohmann::ordered_json uploads = nlohmann::ordered_json::array();
  auto omitted = omitted_chunks(call);
  for (const auto& r : refs) {
    // chunk_refs accepted any string, so the form is checked before the hash goes into an address.
    // One bad hash refuses the whole request, even when uploads for earlier entries were already
    // built.
    if (!is_hash(r.hash)) return error_reply(400, "bad-hash", "\"" + r.hash + "\" is not a chunk hash.");
    // A chunk that is already held needs no upload, so its absence from the answer tells the
    // client to skip it. The omit fault makes a chunk vanish from the list in the same way.
    if (store.has(r.hash) || omitted.contains(r.hash)) continue;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [k, v] : upload_headers(call, r.hash)) headers[k] = v;
    uploads.push_back({{"hash", r.hash}, {"url", sign(call, "/store/upload/" + r.hash)}, {"headers", headers}});
  }
  Reply reply;
  reply.body = nlohmann::ordered_json{{"uploads", uploads}}.dump();
  return reply;
}

Reply chunks_stored(Call& call) {
  NV_PROJECT(files);
  (void)files;
  NV_BODY(body);
  NV_TRY(hashes, hash_list(body, "chunks"));
  ChunkStore& store = files_runtime(call).chunks;
  // The confirming below works on the chunk store and needs nothing more from the project state,
  // so other requests need not wait for it.
  call.leave_state();
  std::uint64_t stored = 0, already = 0;
  json missing = json::array();
  for (const auto& h : hashes) {
    // This settles chunks that storage_put_chunk left pending. A refused one is listed as missing
    // instead of failing the request, so the other chunks still count and the client learns which
    // to send again. Repeats are confirmed once per mention.
    switch (store.confirm(h)) {
      case PutOutcome::Stored:
        ++stored;
        break;
      case PutOutcome::Already:
        ++already;
        break;
      case PutOutcome::Refused:
        missing.push_back(h);
        break;
    }
  }
  return json_reply({{"stored", stored}, {"already", already}, {"missing", missing}});
}

// Checks and stores the frames of a pack, a large pack's on several threads as a real store would;
// bad frames are dropped.
void store_frames(ChunkStore& store, const std::vector<FrameView>& frames) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kSharedFrom = 4u << 20;  // bytes; below it one thread is quicker than starting more
  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f.bytes.size();
  // Shared by all the threads as a ticket counter: each increment yields a different index, so no
  // frame is stored twice and none is skipped.
  std::atomic<std::size_t> next{0};
  std::mutex failed_m;
  std::exception_ptr failed;  // the first failure, passed on to the request's thread
  auto storing = [&] {
    try {
      // The index is taken and advanced in one atomic step. Splitting the two would let two
      // threads pick the same frame.
      for (std::size_t i; (i = next++) < frames.size();) store.put(frames[i].hash, frames[i].bytes);
    } catch (...) {
      // Moving the counter to the end makes the other threads stop after the frame they are on.
      // The exception is caught here because one that escaped a std::thread would terminate the
      // process.
      next = frames.size();
      std::lock_guard lock(failed_m);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread works too. A 5 MiB pack of three frames gets
  // two helpers, and one of ten frames gets three.
  if (bytes >= kSharedFrom)
    for (std::size_t t = 1; t < std::min(kThreads, frames.size()); ++t) helpers.emplace_back(storing);
  storing();
  // All helpers must be joined before this function returns, as they use its locals and the
  // caller's frames. It is also what allows failed to be read below without the mutex.
  for (auto& t : helpers) t.join();
  if (failed) std::rethrow_exception(failed);
}

Reply pack_upload(Call& call) {
  NV_PROJECT(files);
  (void)files;
  // The size of the whole pack is counted, with its frame headers and any chunks that are already
  // held.
  if (auto refused = storage_refusal(call.server, call.state, call.body().size())) return *refused;
  ChunkStore& store = files_runtime(call).chunks;
  call.leave_state();  // packs are checked and stored side by side
  // The whole pack is parsed before any frame is stored, so a pack that ends inside its last frame
  // stores nothing, not even the complete frames before it.
  auto parsed = parse_pack_views(call.body());
  if (auto* err = std::get_if<PackError>(&parsed))
    return error_reply(400, "bad-pack",
                       *err == PackError::TooLarge ? "A frame of the pack is longer than the largest chunk."
                                                   : "The pack ends inside a frame.");
  store_frames(store, std::get<std::vector<FrameView>>(parsed));
  return json_reply(json::object());
}

// Streams the frames of a pack fetch, shaped by the transfer faults taken when it was asked for.
struct PackPlan {
  // Not owned. The plan lives on in the reply's stream after the handler has returned, so the
  // runtime must outlive the stream.
  FilesRuntime* rt = nullptr;
  std::vector<std::string> hashes;
  // How many more chunks of this stream are to be damaged; counted down as they are sent.
  std::uint64_t corrupt = 0;
  // The limit in bytes for the whole stream, frame headers included. Empty means no cut, and 0
  // means a cut before the first byte.
  std::optional<std::uint64_t> cut_after;
  bool oversize = false;
  bool extra = false;
  // The most bytes passed to the sink in one write; 0 means no limit.
  std::size_t write_size = 0;
  // progress
  std::size_t next = 0;
  std::string pending;
  // Runs on across frames and steps, because cut_after is measured against the whole stream.
  std::uint64_t sent = 0;
};

bool write_limited(PackPlan& p, httplib::DataSink& sink, std::string_view bytes) {
  // With a write size of 4 and a cut after 10, a text of 12 bytes goes out as 4, 4 and 2, and then
  // false ends the stream. Bytes that end exactly on the cut still return true; the next write, or
  // the end in pack_step, then reports it.
  while (!bytes.empty()) {
    std::size_t n = p.write_size ? std::min(p.write_size, bytes.size()) : bytes.size();
    if (p.cut_after) {
      if (p.sent >= *p.cut_after) return false;
      n = std::min<std::uint64_t>(n, *p.cut_after - p.sent);
    }
    if (!sink.write(bytes.data(), n)) return false;
    p.sent += n;
    bytes.remove_prefix(n);
  }
  return true;
}

// The HTTP library calls this again and again until the sink is done or false is returned. Each
// call sends at most one item: the oversized header, then the stray chunk, then one chunk per
// call, then the end.
bool pack_step(const std::shared_ptr<PackPlan>& plan, httplib::DataSink& sink) {
  PackPlan& p = *plan;
  if (p.oversize) {
    p.oversize = false;
    // Just a header goes out, announcing one byte more than the largest frame, with no content
    // behind it. The flag is cleared first so that the next step moves on.
    std::string header = frame_header(std::string(64, '0'), kFrameMax + 1);
    return write_limited(p, sink, header);
  }
  if (p.extra) {
    p.extra = false;
    const std::string stray = "a chunk nobody asked for";
    return write_limited(p, sink, frame_header(chunk_hash(stray), stray.size())) && write_limited(p, sink, stray);
  }
  if (p.next == p.hashes.size()) {
    if (p.cut_after) return false;  // the cut is due at the end: drop instead of ending cleanly
    sink.done();
    return true;
  }
  // The position moves on before the chunk is fetched, so one that has gone is passed over instead
  // of being tried forever.
  const std::string& hash = p.hashes[p.next++];
  auto bytes = p.rt->chunks.get(hash);
  if (!bytes) return true;  // gone meanwhile: left out
  // One bit of the middle byte is flipped, byte 5 of 10 for example. The length stays true, so the
  // frame still parses and the damage shows only when the content is hashed.
  if (p.corrupt > 0) {
    --p.corrupt;
    (*bytes)[bytes->size() / 2] ^= 0x01;
  }
  std::string frame = frame_header(hash, static_cast<std::uint32_t>(bytes->size()));
  if (!write_limited(p, sink, frame)) return false;
  return write_limited(p, sink, *bytes);
}

Reply pack_fetch(Call& call) {
  NV_PROJECT(files);
  (void)files;
  NV_BODY(body);
  NV_TRY(hashes, hash_list(body, "chunks"));
  if (auto ok = within_batch(hashes, kFetchBatch, "chunks"); !ok) return ok.error();
  FilesRuntime& rt = files_runtime(call);
  // Held by a shared pointer because the stream callback is stored and copied as a std::function.
  // Copies must advance the same progress.
  auto plan = std::make_shared<PackPlan>();
  plan->rt = &rt;
  {
    // All faults are taken under one lock, so the plan sees a single consistent set and no other
    // request can take the same one-time fault.
    std::lock_guard lock(rt.faults_mu);
    TransferFaults& f = rt.faults;
    for (const auto& h : distinct(hashes)) {
      if (!rt.chunks.has(h) || f.omit.contains(h)) continue;
      plan->hashes.push_back(h);
      // The second copy follows the first directly, as in a, a, b, b. The shuffle comes later and
      // can scatter them.
      if (f.duplicate) plan->hashes.push_back(h);
    }
    // The seed is fixed, so the same list is shuffled the same way on every run.
    if (f.shuffle) std::shuffle(plan->hashes.begin(), plan->hashes.end(), std::mt19937(7));
    // Corruption, the cut and the oversized frame are used up by this fetch. The omit, duplicate,
    // shuffle, extra frame and write size settings stay in force for later ones.
    plan->corrupt = std::exchange(f.corrupt, 0);
    if (f.cut_armed) plan->cut_after = f.cut_after;
    f.cut_armed = false;
    plan->oversize = std::exchange(f.oversize_frame, false);
    plan->extra = f.extra_frame;
    plan->write_size = f.write_size;
  }
  Reply reply;
  reply.content_type = std::string(kPackMediaType);
  reply.stream = [plan](std::size_t, httplib::DataSink& sink) { return pack_step(plan, sink); };
  return reply;
}

// ---- storage listener ----

std::optional<Reply> storage_fault(Call& call) {
  FilesRuntime& rt = files_runtime(call);
  std::lock_guard lock(rt.faults_mu);
  // A zero in either field switches the fault off without using up the count. With a count of 2
  // and a status of 503, two requests get the 503 and the third goes through.
  if (rt.faults.storage_status_count == 0 || rt.faults.storage_status == 0) return std::nullopt;
  --rt.faults.storage_status_count;
  return error_reply(rt.faults.storage_status, "storage-fault", "The storage is not available right now.");
}

}  // namespace

// Shared with the whole-file transfers: checks a signed URL of this request.
std::optional<Reply> check_signed(Call& call, const std::string& object) {
  // A parameter that is absent is passed as an empty text, so the signer gives the verdict in that
  // case as well. The object must be spelled as it was for sign().
  auto verdict =
      files_runtime(call).signer.check(object, call.query("expires").value_or(""), call.query("n").value_or(""),
                                       call.query("sig").value_or(""), unix_seconds(call));
  if (verdict == UrlVerdict::Expired) return error_reply(403, "url-expired", "This storage address has expired.");
  if (verdict == UrlVerdict::BadSignature)
    return error_reply(403, "bad-signature", "This storage address is not signed.");
  // Asked last, so a request with an expired or wrong signature does not use up a planned fault.
  return storage_fault(call);
}

namespace {

Reply storage_get_chunk(Call& call) {
  const std::string& hash = call.param("hash");
  if (auto refused = check_signed(call, "/store/chunk/" + hash)) return *refused;
  FilesRuntime& rt = files_runtime(call);
  auto bytes = rt.chunks.get(hash);
  if (!bytes) return error_reply(404, "unknown-object", "There is no such object in storage.");
  {
    // The counter is shared with pack_fetch. It is touched after the chunk was found, so a 404
    // does not use up a corruption.
    std::lock_guard lock(rt.faults_mu);
    if (rt.faults.corrupt > 0) {
      --rt.faults.corrupt;
      (*bytes)[bytes->size() / 2] ^= 0x01;
    }
  }
  Reply reply;
  reply.body = std::move(*bytes);
  reply.content_type = "application/octet-stream";
  return reply;
}

Reply storage_put_chunk(Call& call) {
  const std::string& hash = call.param("hash");
  if (auto refused = check_signed(call, "/store/upload/" + hash)) return *refused;
  // The expected headers are worked out anew from the hash, and each must match in full. The
  // signed address alone is not enough for an upload.
  for (const auto& [name, value] : upload_headers(call, hash))
    if (call.header(name) != value)
      return error_reply(403, "bad-headers", "The upload does not carry the headers it was signed with.");
  ChunkStore& store = files_runtime(call).chunks;
  call.leave_state();  // uploads are checked and kept side by side
  // The chunk is kept as pending until the client names it to chunks_stored, which confirms it.
  store.put_pending(hash, call.body());
  return json_reply(json::object());
}

}  // namespace

void register_content_routes(Server& server) {
  register_files_area(server);
  Router& api = server.api();
  // Session routes take bodies of up to 65 MiB, which leaves 1 MiB beyond a 64 MiB pack.
  RouteOptions big{Auth::session, kPackBodyMax};
  api.add("POST", "/api/projects/{project}/contents", big, register_contents);
  api.add("POST", "/api/projects/{project}/contents/manifests", big, manifests);
  api.add("POST", "/api/projects/{project}/chunks/urls", big, chunk_urls);
  api.add("POST", "/api/projects/{project}/chunks/fetch", big, pack_fetch);
  api.add("POST", "/api/projects/{project}/chunks/missing", big, missing_chunks);
  api.add("POST", "/api/projects/{project}/chunks/uploads", big, chunk_uploads);
  api.add("POST", "/api/projects/{project}/chunks/stored", big, chunks_stored);
  api.add("POST", "/api/projects/{project}/chunks", big, pack_upload);
  Router& storage = server.storage();
  storage.add("GET", "/store/chunk/{hash}", storage_get_chunk);
  // No session is asked for here: the signed address and headers checked in storage_put_chunk take
  // its place. A body may be 16 MiB at most.
  storage.add("PUT", "/store/upload/{hash}", RouteOptions{Auth::none, 16u << 20}, storage_put_chunk);
}

}  // namespace testserver
