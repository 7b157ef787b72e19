/*
 * Turns calls on the server's HTTP API into requests and gives the answers back as records, free
 * JSON values or open responses. Calls with a Token borrow a ServerClient and go through typed,
 * submit_step, streamed or unread, depending on how the answer is to be read. Calls with an
 * Account go through signed_text into session::call_authed_raw. An address that can't be built
 * travels as an error inside std::expected and comes out of the awaited call, with nothing sent.
 * The coroutines hold the ServerClient by reference, so it must outlive the call.
 */
#include "api.h"

#include <fmt/format.h>

#include <algorithm>

namespace norvane::api {

using http::ClientError;
using http::ServerClient;

// Makes one value fit for one place in a path. Percent-encoding doesn't change dots, and dot
// segments are resolved away in addresses: a project named ".." would turn /api/projects/../log
// into /api/log. An empty value would leave its place blank. All three are refused.
std::expected<std::string, std::string> segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..")
    return std::unexpected(fmt::format("\"{}\" can't be used as a name in a server address", value));
  return http::percent_encode(value, "");
}

// Fills the {} marks from left to right: "/api/projects/{}/revisions/{}" with "demo" and "7" gives
// /api/projects/demo/revisions/7. Too few values is an error, but values left over are ignored, so
// the list must match the marks in number and order. The pattern itself is copied unencoded;
// outside text belongs in `values`.
std::expected<std::string, std::string> path(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // compare stops at the end of the pattern, so a lone { as the last character is copied as
    // text.
    if (pattern.compare(i, 2, "{}") == 0) {
      if (it == values.end()) return std::unexpected(std::string("a path value is missing"));
      auto s = segment(*it++);
      if (!s) return std::unexpected(s.error());
      out += *s;
      // Steps over the closing brace; the loop's own step takes care of the opening one.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Adds one second for each full 32768 bytes, so that large transfers get time in proportion: 1 MiB
// adds 32 s, and a base of 60 s becomes 92 s. The division drops the remainder, so fewer than
// 32768 bytes add nothing.
std::chrono::milliseconds size_timeout(std::chrono::milliseconds base, std::uint64_t bytes) {
  return base + std::chrono::seconds(bytes / 32768);
}

namespace {

// The default of typed and submit_step; check_submit and commit_submit pass a time-out of their
// own.
constexpr std::chrono::milliseconds kJson = http::kJsonTimeout;

// Gives a bad address the form of a transport failure at this origin, so callers handle it like a
// request that could not be sent.
ClientError unbuildable(const ServerClient& sc, std::string message) {
  return ClientError{ClientError::Transport{sc.origin, std::move(message)}};
}

// A typed call: the path (or why it can't be built), an optional JSON body, the time-out.
template <class Answer>
Call<Answer> typed(const ServerClient& sc, std::string method, std::expected<std::string, std::string> p,
                   std::optional<Token> token, std::optional<std::string> body,
                   std::chrono::milliseconds timeout = kJson) {
  // `p` may come straight from path, unchecked. Its error surfaces here, before a request is made.
  if (!p) co_return std::unexpected(unbuildable(sc, std::move(p.error())));
  // The public functions return this coroutine without awaiting it, so the method, path, token and
  // body are held by value: the callers' own variables are gone when it resumes.
  auto op = http::call_raw(sc, std::move(method), std::move(*p), std::move(token), std::move(body), timeout);
  auto raw = co_await std::move(op);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // A text that doesn't fit Answer comes back as decode_answer's error.
  co_return http::decode_answer<Answer>(*raw);
}

// The sentence for a redirect answered to a step of a submit, naming where it pointed when that can be shown.
std::string redirect_sentence(std::uint16_t status, const std::optional<std::string>& location) {
  // The text comes from the server and ends up in a message, so it is shown only if it has 1 to
  // 300 bytes, all visible ASCII; a space, a control character or a byte above 0x7e hides it.
  // Status 302 with /login reads "(HTTP 302 to /login)", otherwise just "(HTTP 302)".
  const bool shown = location && !location->empty() && location->size() <= 300 &&
                     std::all_of(location->begin(), location->end(), [](char c) { return c > 0x20 && c < 0x7f; });
  return fmt::format(
      "The server answered with a redirect (HTTP {}{}), which a submit doesn't follow. Check that the address is a "
      "Norvane server's.",
      status, shown ? " to " + *location : "");
}

// A step of a submit: a typed call whose redirect answer (the API client follows none) is named as a
// redirect rather than read as the step's record.
template <class Answer>
Call<Answer> submit_step(const ServerClient& sc, std::expected<std::string, std::string> p, Token token,
                         std::optional<std::string> body, std::chrono::milliseconds timeout = kJson) {
  if (!p) co_return std::unexpected(unbuildable(sc, std::move(p.error())));
  // Sent with send_checked and not call_raw, because the status and the location header are needed
  // before the body is decoded.
  auto sending = http::send_checked(sc, http::json_request(sc, "POST", *p, token, std::move(body), timeout));
  auto resp = co_await std::move(sending);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  if (const auto status = resp->status(); status >= 300 && status <= 399) {
    const auto location = resp->header("location");
    // Asks for 1 MiB at most and ignores the outcome: the redirect is the error to report, whether
    // or not its body could be read.
    auto drain = resp->read_all(1 << 20);  // read so that the connection can be used again
    (void)co_await std::move(drain);
    co_return std::unexpected(
        ClientError{ClientError::Server{status, redirect_sentence(status, location), {}, {}, {}}});
  }
  auto body_read = co_await resp->read_all();
  // A body that breaks off is a failure of the connection and not of the record, so it is
  // classified as a sending error.
  if (!body_read) co_return std::unexpected(http::classify_send_error(sc, body_read.error().failure));
  co_return http::decode_answer<Answer>(*body_read);
}

// Wraps the JSON text in the optional that typed and submit_step take, where std::nullopt stands
// for no body.
template <class Record>
std::optional<std::string> body_of(const Record& r) {
  return json::to_json(r);
}

// Sends a built request and drops its answer, whatever it holds.
Call<void> unread(const ServerClient& sc, http::Request req) {
  // Success is decided by send_checked alone. Trouble while draining the body doesn't fail the
  // call.
  auto op = http::send_checked(sc, std::move(req));
  auto resp = co_await std::move(op);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  auto drain = resp->read_all(1 << 20);  // read so that the connection can be used again
  (void)co_await std::move(drain);
  co_return std::expected<void, ClientError>{};
}

// Hands over the response with its body unread, so the caller decides how to read it and how much
// to keep in memory.
Call<transport::Response> streamed(const ServerClient& sc, http::Request req) {
  auto op = http::send_checked(sc, std::move(req));
  co_return co_await std::move(op);
}

// Gives a pattern and not an address: the first {} is the project, so path must get the project
// first and then the values for the marks in rest_pattern.
std::string project_path(std::string_view rest_pattern) {
  return "/api/projects/{}" + std::string(rest_pattern);
}

}  // namespace

Call<json::Value> server_info(const ServerClient& sc) {
  // The one call through typed that carries no token.
  return typed<json::Value>(sc, "GET", std::string("/api/server"), std::nullopt, std::nullopt);
}

Call<transport::Response> changes(const ServerClient& sc, Token token) {
  // The answer is left open for the caller to read. Nothing is added here to the limits that
  // http::request sets.
  return streamed(sc, http::request(sc, "GET", "/api/changes", token));
}

Call<protocol::LocksResponse> locks(const ServerClient& sc, Token token, std::string project) {
  return typed<protocol::LocksResponse>(sc, "GET", path(project_path("/locks"), {project}), token, std::nullopt);
}

Call<protocol::RevisionPage> revision(const ServerClient& sc, Token token, std::string project, std::uint64_t revision,
                                      std::optional<std::uint64_t> after) {
  auto p = path(project_path("/revisions/{}"), {project, std::to_string(revision)});
  // The query is added only to an address that was built; otherwise `p` keeps its error for typed
  // to report. `after` is an unsigned number and needs no encoding, unlike the text that tree
  // takes.
  if (p && after) *p += "?after=" + std::to_string(*after);
  return typed<protocol::RevisionPage>(sc, "GET", std::move(p), token, std::nullopt);
}

Call<protocol::FeedResponse> feed(const ServerClient& sc, Token token, std::string project, std::int64_t cursor,
                                  std::optional<std::string> epoch) {
  auto p = path(project_path("/feed"), {project});
  if (p) {
    *p += "?after=" + http::encode_path(std::to_string(cursor));
    // `after` is in the query in any case, so the epoch can follow with &: cursor 42 and epoch e1
    // give ?after=42&epoch=e1.
    if (epoch) *p += "&epoch=" + http::encode_path(*epoch);
  }
  return typed<protocol::FeedResponse>(sc, "GET", std::move(p), token, std::nullopt);
}

Call<protocol::TreeResponse> tree(const ServerClient& sc, Token token, std::string project,
                                  std::optional<std::string> after) {
  auto p = path(project_path("/tree"), {project});
  if (p && after) *p += "?after=" + http::encode_path(*after);
  return typed<protocol::TreeResponse>(sc, "GET", std::move(p), token, std::nullopt);
}

// The ids travel in the body, so their number isn't bound by how long an address may be.
Call<protocol::ManifestsResponse> manifests(const ServerClient& sc, Token token, std::string project,
                                            protocol::IdsRequest body) {
  return typed<protocol::ManifestsResponse>(sc, "POST", path(project_path("/contents/manifests"), {project}), token,
                                            body_of(body));
}

Call<protocol::UrlsResponse> chunk_urls(const ServerClient& sc, Token token, std::string project,
                                        protocol::ChunksRequest<std::string> body) {
  return typed<protocol::UrlsResponse>(sc, "POST", path(project_path("/chunks/urls"), {project}), token, body_of(body));
}

namespace {
Call<transport::Response> fetch_chunks_at(const ServerClient& sc, Token token, std::string p, std::string body,
                                          std::optional<std::chrono::milliseconds> within) {
  // This coroutine is separate from fetch_chunks so that it owns the path and the body text for as
  // long as the sending takes.
  http::Request req = http::transfer_request(sc, "POST", p, token);
  req.inner.body = std::move(body);
  req.inner.headers.emplace_back("Content-Type", "application/json");
  req.inner.stall_limit = stall_limit();
  // An empty `within` leaves the request without a time-out for the whole transfer; the stall
  // limit then ends one that goes silent.
  req.inner.timeout = within;
  auto op = streamed(sc, std::move(req));
  co_return co_await std::move(op);
}
}  // namespace

Call<transport::Response> fetch_chunks(const ServerClient& sc, Token token, std::string project,
                                       protocol::ChunksRequest<std::string> body,
                                       std::optional<std::chrono::milliseconds> within) {
  auto p = path(project_path("/chunks/fetch"), {project});
  if (!p) {
    // fetch_chunks is a plain function, so its error has to be returned through a small coroutine.
    // The lambda object is gone at the end of this statement; it therefore captures nothing and
    // takes the error as a parameter by value, which lives on in the coroutine's frame.
    return [](ClientError e) -> Call<transport::Response> {
      co_return std::unexpected(std::move(e));
    }(unbuildable(sc, p.error()));
  }
  // The record becomes text before the coroutine is made, so the sending doesn't depend on `body`.
  return fetch_chunks_at(sc, std::move(token), std::move(*p), json::to_json(body), within);
}

Call<protocol::ContentsResponse> register_contents(const ServerClient& sc, Token token, std::string project,
                                                   protocol::ContentsRequest body) {
  return typed<protocol::ContentsResponse>(sc, "POST", path(project_path("/contents"), {project}), token,
                                           body_of(body));
}

Call<protocol::MissingResponse> missing_chunks(const ServerClient& sc, Token token, std::string project,
                                               protocol::ChunksRequest<std::string> body) {
  return typed<protocol::MissingResponse>(sc, "POST", path(project_path("/chunks/missing"), {project}), token,
                                          body_of(body));
}

// Takes HashSizeRequest entries, where the other chunk calls take plain strings.
Call<protocol::UploadsResponse> chunk_uploads(const ServerClient& sc, Token token, std::string project,
                                              protocol::ChunksRequest<protocol::HashSizeRequest> body) {
  return typed<protocol::UploadsResponse>(sc, "POST", path(project_path("/chunks/uploads"), {project}), token,
                                          body_of(body));
}

Call<protocol::ConfirmedResponse> chunks_stored(const ServerClient& sc, Token token, std::string project,
                                                protocol::ChunksRequest<std::string> body) {
  return typed<protocol::ConfirmedResponse>(sc, "POST", path(project_path("/chunks/stored"), {project}), token,
                                            body_of(body));
}

Call<void> upload_pack(const ServerClient& sc, Token token, std::string project, std::string pack,
                       std::chrono::milliseconds allowance) {
  // Puts the bytes behind a shared pointer for the overload below. A caller that may send the same
  // pack again can use that one directly and keep its pointer, with no second copy of the bytes.
  return upload_pack(sc, std::move(token), std::move(project), std::make_shared<const std::string>(std::move(pack)),
                     allowance);
}

Call<void> upload_pack(const ServerClient& sc, Token token, std::string project,
                       std::shared_ptr<const std::string> pack, std::chrono::milliseconds allowance) {
  auto p = path(project_path("/chunks"), {project});
  if (!p) co_return std::unexpected(unbuildable(sc, p.error()));
  http::Request req = http::transfer_request(sc, "POST", *p, token);
  // Must come before `pack` is moved away below. An 8 MiB pack with an allowance of 30 s gets 30 +
  // 60 + 256 = 346 s.
  req.inner.timeout = size_timeout(allowance + std::chrono::seconds(60), pack->size());
  req.inner.headers.emplace_back("Content-Type", "application/vnd.norvane.pack");
  // The request shares the bytes and keeps them alive, even if the caller lets go of its own
  // pointer.
  req.inner.shared_body = std::move(pack);
  auto op = unread(sc, std::move(req));
  co_return co_await std::move(op);
}

Call<protocol::CheckoutResponse> checkout(const ServerClient& sc, Token token, std::string project,
                                          protocol::PathsRequest body) {
  return typed<protocol::CheckoutResponse>(sc, "POST", path(project_path("/checkout"), {project}), token,
                                           body_of(body));
}

Call<protocol::ReleaseResponse> release(const ServerClient& sc, Token token, std::string project,
                                        protocol::PathsRequest body) {
  return typed<protocol::ReleaseResponse>(sc, "POST", path(project_path("/release"), {project}), token, body_of(body));
}

// Comes before the other steps of a submit: submit_changes, check_submit and commit_submit put the
// submit's name in their address.
Call<protocol::SubmitOpened> open_submit(const ServerClient& sc, Token token, std::string project,
                                         protocol::DescriptionRequest body) {
  return submit_step<protocol::SubmitOpened>(sc, path(project_path("/submits"), {project}), token, body_of(body));
}

Call<protocol::ChangesCount> submit_changes(const ServerClient& sc, Token token, std::string project,
                                            std::string submit, protocol::ChangesRequest body) {
  return submit_step<protocol::ChangesCount>(sc, path(project_path("/submits/{}/changes"), {project, submit}), token,
                                             body_of(body));
}

Call<protocol::DryRunResponse> check_submit(const ServerClient& sc, Token token, std::string project,
                                            std::string submit, std::chrono::milliseconds timeout) {
  // The step has no arguments of its own and sends kNullBody as its body. The caller chooses the
  // time-out, where commit_submit has a fixed one.
  return submit_step<protocol::DryRunResponse>(sc, path(project_path("/submits/{}/check"), {project, submit}), token,
                                               std::string(protocol::kNullBody), timeout);
}

Call<protocol::SubmitResponse> commit_submit(const ServerClient& sc, Token token, std::string project,
                                             std::string submit) {
  // Running out of time here says nothing about the server's side: the commit may have been
  // carried out although no answer came.
  return submit_step<protocol::SubmitResponse>(sc, path(project_path("/submits/{}/commit"), {project, submit}), token,
                                               std::string(protocol::kNullBody), kSubmitTimeout);
}

Call<void> abandon_submit(const ServerClient& sc, Token token, std::string project, std::string submit) {
  auto p = path(project_path("/submits/{}"), {project, submit});
  if (!p) co_return std::unexpected(unbuildable(sc, p.error()));
  http::Request req = http::request(sc, "DELETE", *p, token);
  req.inner.stall_limit = stall_limit();  // no time-out of its own, but a silent server can't hold it forever
  // The answer is dropped, so the caller learns only whether the request was accepted.
  auto op = unread(sc, std::move(req));
  co_return co_await std::move(op);
}

Call<protocol::SubmitResponse> rollback(const ServerClient& sc, Token token, std::string project,
                                        protocol::PathRevisionRequest body) {
  // Gives the same record as commit_submit but is a single request through typed, without the
  // redirect sentence of submit_step.
  return typed<protocol::SubmitResponse>(sc, "POST", path(project_path("/rollback"), {project}), token, body_of(body));
}

// ---- whole-file transfers ----

std::string_view upload_base(UploadKind kind) {
  // Any kind but Build gets the backup address, so a further UploadKind needs a case of its own
  // here.
  return kind == UploadKind::Build ? "/api/build-uploads" : "/api/admin/backup-uploads";
}

namespace {
// The body of start_build_upload. A member is sent only if json_fields lists it too. The struct is
// filled by position, and `name` and `platform` are both strings, so swapping them would compile
// unnoticed.
struct BuildUploadRequest {
  std::string name;
  std::string platform;
  std::uint64_t size = 0;
  std::string sha256;
  static constexpr std::string_view json_name = "BuildUploadRequest";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("name", &BuildUploadRequest::name), json::required("platform", &BuildUploadRequest::platform),
        json::required("size", &BuildUploadRequest::size), json::required("sha256", &BuildUploadRequest::sha256)};
  }
};
// The body of start_backup_upload, which differs from a build's in having neither name nor
// platform.
struct BackupUploadRequest {
  std::uint64_t size = 0;
  std::string sha256;
  static constexpr std::string_view json_name = "BackupUploadRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("size", &BackupUploadRequest::size),
                      json::required("sha256", &BackupUploadRequest::sha256)};
  }
};
// Wraps the part numbers, because the body is an object with the list under "parts" and not a bare
// array.
struct PartsRequest {
  std::vector<std::uint32_t> parts;
  static constexpr std::string_view json_name = "PartsRequest";
  static constexpr auto json_fields() { return std::tuple{json::required("parts", &PartsRequest::parts)}; }
};

// `rest` joins the pattern as it stands, so it must be fixed text or digits; only `upload` is
// encoded. Build, "u1" and "/parts" give /api/build-uploads/u1/parts.
std::expected<std::string, std::string> upload_path(UploadKind kind, std::string_view upload, std::string_view rest) {
  return path(std::string(upload_base(kind)) + "/{}" + std::string(rest), {upload});
}

Call<transport::Response> download(const ServerClient& sc, Token token, std::expected<std::string, std::string> p,
                                   std::uint64_t offset) {
  if (!p) co_return std::unexpected(unbuildable(sc, std::move(p.error())));
  http::Request req = http::request(sc, "GET", *p, token);
  // Continues an earlier download: offset 1000 sends bytes=1000-, which asks for everything from
  // the byte at position 1000, counted from zero. HTTP lets a server ignore this and send the
  // whole file with status 200, so the status has to be looked at before appending.
  if (offset > 0) req.inner.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  // The file's size isn't known here, so this function sets no time-out for the whole transfer;
  // the stall limit ends one that goes silent.
  req.inner.stall_limit = stall_limit();
  auto op = streamed(sc, std::move(req));
  co_return co_await std::move(op);
}
}  // namespace

Call<protocol::UploadView> start_build_upload(const ServerClient& sc, Token token, std::string name,
                                              std::string platform, std::uint64_t size, std::string sha256) {
  BuildUploadRequest body{std::move(name), std::move(platform), size, std::move(sha256)};
  // The base address holds no {} mark, so it is used without going through path.
  return typed<protocol::UploadView>(sc, "POST", std::string(upload_base(UploadKind::Build)), token, body_of(body));
}

Call<protocol::UploadView> start_backup_upload(const ServerClient& sc, Token token, std::uint64_t size,
                                               std::string sha256) {
  BackupUploadRequest body{size, std::move(sha256)};
  return typed<protocol::UploadView>(sc, "POST", std::string(upload_base(UploadKind::Backup)), token, body_of(body));
}

Call<protocol::PartsResponse> upload_parts(const ServerClient& sc, Token token, UploadKind kind, std::string upload,
                                           std::vector<std::uint32_t> parts) {
  return typed<protocol::PartsResponse>(sc, "POST", upload_path(kind, upload, "/parts"), token,
                                        body_of(PartsRequest{std::move(parts)}));
}

Call<void> put_part(const ServerClient& sc, Token token, UploadKind kind, std::string upload, std::uint32_t part,
                    std::string bytes) {
  // The part number is digits only and can go in unencoded: part 3 of upload u1 ends in
  // /u1/chunks/3.
  auto p = upload_path(kind, upload, "/chunks/" + std::to_string(part));
  if (!p) co_return std::unexpected(unbuildable(sc, p.error()));
  http::Request req = http::request(sc, "PUT", *p, token);
  // The size is taken before `bytes` is moved into the request. A part of 16 MiB gets 60 + 512 =
  // 572 s.
  req.inner.timeout = size_timeout(std::chrono::seconds(60), bytes.size());
  req.inner.body = std::move(bytes);
  auto op = unread(sc, std::move(req));
  co_return co_await std::move(op);
}

Call<json::Value> complete_upload(const ServerClient& sc, Token token, UploadKind kind, std::string upload) {
  // No body is sent, as the address names the upload. The answer stays a free JSON value for the
  // caller to read, as with job.
  return typed<json::Value>(sc, "POST", upload_path(kind, upload, "/complete"), token, std::nullopt);
}

Call<json::Value> job(const ServerClient& sc, Token token, std::string job) {
  return typed<json::Value>(sc, "GET", path("/api/jobs/{}", {job}), token, std::nullopt);
}

Call<json::Value> discard_build_upload(const ServerClient& sc, Token token, std::string upload) {
  // Spells out the address that upload_base gives for Build; the two have to stay the same.
  return typed<json::Value>(sc, "DELETE", path("/api/build-uploads/{}", {upload}), token, std::nullopt);
}

Call<transport::Response> build_download(const ServerClient& sc, Token token, std::string build, std::uint64_t offset) {
  return download(sc, std::move(token), path("/api/builds/{}/download", {build}), offset);
}

Call<transport::Response> backup_download(const ServerClient& sc, Token token, std::string name, std::uint64_t offset) {
  return download(sc, std::move(token), path("/api/admin/backups/{}/download", {name}), offset);
}

// ---- signed-in calls ----

namespace {

// A signed-in call's answer as the text the server sent.
async::Task<std::expected<std::string, session::SessionError>> signed_text(Account a, std::string method,
                                                                           std::expected<std::string, std::string> p,
                                                                           std::optional<std::string> body) {
  // The same kind of error that unbuildable gives the Token calls, wrapped for the session's error
  // type.
  if (!p) {
    co_return std::unexpected(session::SessionError{
        session::SessionError::Client{ClientError{ClientError::Transport{a.origin, std::move(p.error())}}}});
  }
  // `a` lives in this coroutine's frame, so the members handed on here last until the awaited call
  // is done.
  auto op = session::call_authed_raw(a.store, a.origin, a.handle, std::move(method), std::move(*p), std::move(body));
  co_return co_await std::move(op);
}

// The same, decoded as `Answer` straight from that text.
template <class Answer>
async::Task<std::expected<Answer, session::SessionError>> signed_as(Account a, std::string method,
                                                                    std::expected<std::string, std::string> p,
                                                                    std::optional<std::string> body) {
  auto op = signed_text(std::move(a), std::move(method), std::move(p), std::move(body));
  auto raw = co_await std::move(op);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto v = http::decode_answer<Answer>(*raw);
  // The session's own errors were passed on unchanged above. A text that doesn't decode is wrapped
  // as a Client error, so callers deal with one error type.
  if (!v) co_return std::unexpected(session::SessionError{session::SessionError::Client{std::move(v.error())}});
  co_return std::move(*v);
}

// The common route of the Account calls whose answer is a free JSON value; history uses signed_as
// directly for its typed record.
Signed signed_call(Account a, std::string method, std::expected<std::string, std::string> p,
                   std::optional<std::string> body) {
  auto op = signed_as<json::Value>(std::move(a), std::move(method), std::move(p), std::move(body));
  co_return co_await std::move(op);
}

// Writes an object from pairs in the order given: "code" with "x" gives {"code":"x"}, and an empty
// list gives {}. A name given twice would be written twice, so callers keep the names distinct.
std::string object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Writer w;
  w.put('{');
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) w.put(',');
    first = false;
    w.key(k);
    json::write_value(w, v);
  }
  w.put('}');
  return std::move(w.out);
}

// An empty list becomes an empty array and is still sent.
json::Value strings(const std::vector<std::string>& v) {
  json::Value::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

Signed project_log(Account a, std::string project, std::uint64_t limit) {
  auto p = path(project_path("/log"), {project});
  // A GET, so the limit goes in the query; history is a POST and sends its limit in the body.
  if (p) *p += "?limit=" + std::to_string(limit);
  return signed_call(std::move(a), "GET", std::move(p), std::nullopt);
}

async::Task<std::expected<protocol::BatchHistoryResponse, session::SessionError>> history(
    Account a, std::string project, std::vector<std::string> paths, std::uint64_t limit) {
  auto p = path(project_path("/history"), {project});
  // Read from the answer's own text: a free value first would merge repeated keys unnoticed.
  auto op = signed_as<protocol::BatchHistoryResponse>(
      std::move(a), "POST", std::move(p), object({{"paths", strings(paths)}, {"limit", json::Value(limit)}}));
  co_return co_await std::move(op);
}

Signed unlock(Account a, std::string project, std::vector<std::string> paths) {
  return signed_call(std::move(a), "POST", path(project_path("/unlock"), {project}),
                     object({{"paths", strings(paths)}}));
}
Signed projects(Account a) {
  // A fixed address has nothing to encode. The plain string converts to the std::expected that
  // signed_call takes.
  return signed_call(std::move(a), "GET", std::string("/api/projects"), std::nullopt);
}
Signed join_project(Account a, std::string code) {
  return signed_call(std::move(a), "POST", std::string("/api/projects/join"), object({{"code", json::Value(code)}}));
}
Signed admin_projects(Account a) {
  return signed_call(std::move(a), "GET", std::string("/api/admin/projects"), std::nullopt);
}
Signed add_project(Account a, std::string name) {
  return signed_call(std::move(a), "POST", std::string("/api/admin/projects"), object({{"name", json::Value(name)}}));
}
Signed delete_project(Account a, std::string project, std::string confirm) {
  // `confirm` goes out in the body of the DELETE and is not compared with `project` on this side.
  return signed_call(std::move(a), "DELETE", path("/api/admin/projects/{}", {project}),
                     object({{"confirm", json::Value(confirm)}}));
}
Signed assign_member(Account a, std::string project, std::string handle) {
  // Both values are in the address, project first to match the marks. They have the same type, so
  // swapped arguments would still build an address.
  return signed_call(std::move(a), "PUT", path("/api/admin/projects/{}/members/{}", {project, handle}), std::nullopt);
}
Signed remove_member(Account a, std::string project, std::string handle) {
  return signed_call(std::move(a), "DELETE", path("/api/admin/projects/{}/members/{}", {project, handle}),
                     std::nullopt);
}
Signed add_user(Account a, std::string handle, std::string password, std::string role) {
  // The password goes in the body, here and in the two password calls below, because addresses
  // tend to end up in logs and messages.
  return signed_call(
      std::move(a), "POST", std::string("/api/admin/users"),
      object({{"handle", json::Value(handle)}, {"password", json::Value(password)}, {"role", json::Value(role)}}));
}
Signed delete_user(Account a, std::string handle) {
  return signed_call(std::move(a), "DELETE", path("/api/admin/users/{}", {handle}), std::nullopt);
}
Signed set_role(Account a, std::string handle, std::string role) {
  return signed_call(std::move(a), "PUT", path("/api/admin/users/{}/role", {handle}),
                     object({{"role", json::Value(role)}}));
}
Signed set_user_password(Account a, std::string handle, std::string password) {
  return signed_call(std::move(a), "PUT", path("/api/admin/users/{}/password", {handle}),
                     object({{"password", json::Value(password)}}));
}
Signed set_own_password(Account a, std::string current, std::string replacement) {
  // The address names no user, since it acts on the account that signs the call; the current
  // password goes along with the new one.
  return signed_call(std::move(a), "PUT", std::string("/api/account/password"),
                     object({{"current", json::Value(current)}, {"new", json::Value(replacement)}}));
}
Signed preferences(Account a) {
  return signed_call(std::move(a), "GET", std::string("/api/preferences"), std::nullopt);
}
Signed set_preference(Account a, std::string key, json::Value value) {
  // Built by hand because `object` takes its names as const char* and this key is a string known
  // only at run time. The value may be any JSON: key theme with "dark" gives {"theme":"dark"}.
  json::Writer w;
  w.put('{');
  w.key(key);
  json::write_value(w, value);
  w.put('}');
  return signed_call(std::move(a), "PUT", std::string("/api/preferences"), std::move(w.out));
}

}  // namespace norvane::api
