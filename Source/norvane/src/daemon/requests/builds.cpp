// Whole-file transfers of builds and backups: each request checks its input, takes the session,
// registers the transfer and answers its id, while a detached task moves the file and ends the entry.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "api.h"
#include "daemon/requests/requests.h"
#include "daemon/server/lookups.h"
#include "daemon/server/state.h"
#include "daemon/server/transfers.h"
#include "engine.h"
#include "session.h"
#include "store/client.h"
#include "transfer/push.h"
#include "transfer_file/transfer_file.h"
#include "version.h"

namespace norvane::daemon::requests {
namespace {

namespace fs = std::filesystem;
using server::TransferId;

// What a request to a server needs. signed_in_session makes it, and an upload moves it into its
// task, which outlives the request.
struct Session {
  http::ServerClient client;
  std::string token;
};

// The result converts to each expected type here that fails with a RequestFailure, so the same
// call serves the session, the file size and the request's outcome.
std::unexpected<RequestFailure> refuse(std::string text) {
  return std::unexpected(RequestFailure{std::move(text)});
}

// Adds the id to the answer's other fields as decimal text, so 7 goes out as "7"; `cancel` takes
// the id back as text too.
json::Value transfer_answer(TransferId id, json::Value::Object more = {}) {
  more.emplace("transfer", json::Value(std::to_string(id)));
  return json::Value(std::move(more));
}

// Fails unless the target resolved to both an origin and a signed-in handle. The client is made
// before the token is asked for, so a server without a usable client costs no token request. The
// parameters are taken by value because the coroutine suspends and must own them.
async::Task<std::expected<Session, RequestFailure>> signed_in_session(StatePtr state, server::ResolvedServer target) {
  if (!target.origin || !target.handle) co_return refuse("not signed in to that server");
  auto store = state->engine->store();
  auto client = store->client_for(*target.origin);
  if (!client) co_return refuse(client.error().text());
  auto asking = session::token(*store, *target.origin, *target.handle);
  auto token = co_await std::move(asking);
  if (!token) co_return refuse(token.error().text());
  co_return Session{std::move(*client), std::move(*token)};
}

// A relative path would name a file beside the service's own working folder, not the caller's; one
// holding a NUL byte would name the file before it.
std::optional<RequestFailure> relative_source(const std::string& from) {
  if (fs::path(from).is_absolute() && from.find('\0') == std::string::npos) return std::nullopt;
  return RequestFailure{fmt::format("'{}' isn't a full path to the file to send.", from)};
}

// Reads the disk and may block, so callers run it through run_blocking. A failure comes back as
// text, for example "/srv/x.gone: No such file or directory", not as an exception.
std::expected<std::uint64_t, RequestFailure> source_size(const std::string& from) {
  std::error_code ec;
  const auto size = fs::file_size(fs::path(from), ec);
  if (ec) return refuse(from + ": " + ec.message());
  return size;
}

// 16 characters, each a digit or "a" to "f".
bool is_transfer_id(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes capitals as well, unlike is_transfer_id: a digest may be typed either way and lower_sha256
// then folds it.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to 128 letters, digits, "-", "." and "_", not starting with ".".
bool is_plain_name(std::string_view name) {
  const auto plain = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
  };
  return !name.empty() && name.size() <= 128 && name.front() != '.' && std::all_of(name.begin(), name.end(), plain);
}

// The digest in lower case, as the download computes it; none unless it is 64 hexadecimal digits.
std::optional<std::string> lower_sha256(std::string_view typed) {
  if (typed.size() != 64 || !std::all_of(typed.begin(), typed.end(), is_hex)) return std::nullopt;
  std::string digest(typed);
  // The check above leaves A to F as the only possible capitals: 'C' becomes 67 - 65 + 97 = 99,
  // which is 'c'.
  for (char& c : digest)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return digest;
}

// "." and ".." name a folder, not a file the download could be renamed to. The system reads a path
// only up to a NUL byte: "a.txt\0.zip" would be written through "a.txt" itself.
std::optional<RequestFailure> no_full_destination(const std::string& to, std::string_view what) {
  const fs::path path(to);
  // Empty when the path ends in a slash, as in "/out/", and ".." for "/out/..": both name folders
  // and are refused below.
  const fs::path name = path.filename();
  if (path.is_absolute() && !name.empty() && name != "." && name != ".." && to.find('\0') == std::string::npos)
    return std::nullopt;
  return RequestFailure{fmt::format("'{}' isn't a full path to save the {} at.", to, what)};
}

// Also refuses a folder already at the destination: the whole file would come down into the partial
// file beside it, only for the final rename onto the folder to fail.
async::Task<std::optional<RequestFailure>> refused_destination(std::string to, std::string what) {
  // The text is checked before the disk is looked at, so the lookup only gets a full path without
  // a NUL byte.
  if (auto refused = no_full_destination(to, what)) co_return refused;
  auto looking = async::run_blocking([to] {
    std::error_code ec;
    // Looks at the entry itself: a link to a folder is not refused, nor is a path where nothing
    // exists yet. A failed lookup also counts as no folder and leaves the error to the download's
    // opening.
    return fs::is_directory(fs::symlink_status(fs::path(to), ec));
  });
  if (!co_await std::move(looking)) co_return std::nullopt;
  co_return RequestFailure{fmt::format("'{}' isn't a full path to save the {} at.", to, what)};
}

// The callback shares ownership of the registry, so it stays usable for as long as the transfer
// holds it. It drops the total it is passed, since the entry got its total when it was registered.
transfer::ByteCallback progress_of(std::shared_ptr<server::TransferRegistry> registry, TransferId id) {
  return [registry = std::move(registry), id](std::uint64_t done, std::uint64_t) { registry->progress(id, done); };
}

// What an upload task sends: the body gains the file's size and SHA-256 from the hashing pass.
struct Upload {
  fs::path from;
  std::string endpoint;
  json::Value::Object body;
  std::optional<std::string> claim_as;  // a build's name: the upload id is claimed under it
};

// Hashes the file, opens the upload on the server, claims its id and sends the contents, in that
// order. The first step to fail ends it, and its text becomes the transfer's error.
async::Task<std::expected<void, std::string>> send_file(StatePtr state, Session session, Upload upload, TransferId id,
                                                        transfer::CancelToken cancel) {
  auto hashing = transfer_file::hash_file(upload.from, cancel);
  auto digest = co_await std::move(hashing);
  if (!digest) co_return std::unexpected(digest.error().text());
  // The opening request carries these two, so the whole file is hashed before the server hears of
  // it. The size is the one the hashing pass counted, not the one measured for the registry entry.
  upload.body.emplace("size", json::Value(digest->size));
  upload.body.emplace("sha256", json::Value(digest->sha256));
  auto starting = transfer_file::start_upload(session.client, session.token, upload.endpoint,
                                              json::Value(std::move(upload.body)), upload.from, *digest);
  auto opened = co_await std::move(starting);
  if (!opened) co_return std::unexpected(opened.error().text());
  // The id is known only once the server has answered, so the claim can't come earlier. The server
  // may answer the same upload for the same file: sending "held" twice ends the second transfer
  // with "held is already uploading." while the first goes on. A backup has no name to claim and
  // skips this.
  if (upload.claim_as && !state->transfers->set_upload(id, opened->upload_id))
    co_return std::unexpected(*upload.claim_as + " is already uploading.");
  auto finishing = transfer_file::finish_upload(*opened, cancel, progress_of(state->transfers, id));
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(finished.error().text());
  co_return std::expected<void, std::string>{};
}

// Runs detached and reports only through the registry, as the request has been answered by then.
// The unnamed token lives in the coroutine's frame, so it is held until the task is over.
async::Task<void> upload_task(StatePtr state, Session session, Upload upload, TransferId id,
                              transfer::CancelToken cancel, server::TaskTracker::Token) {
  server::TransferGuard guard(state->transfers, id);
  auto sending = send_file(state, std::move(session), std::move(upload), id, std::move(cancel));
  auto sent = co_await std::move(sending);
  // No text means success; otherwise the entry ends with the text from send_file.
  guard.finish(sent ? std::nullopt : std::optional<std::string>(sent.error()));
}

// The counterpart of upload_task for a download that is already open. It can be ended in two ways,
// by this transfer's own cancel token or by the stop of the whole service.
async::Task<void> download_task(StatePtr state, transfer_file::OpenedDownload download, TransferId id,
                                transfer::CancelToken cancel, server::TaskTracker::Token) {
  server::TransferGuard guard(state->transfers, id);
  // A download the service's stop ends keeps its partial file, so that it resumes once the service is back.
  auto running =
      transfer_file::run_download(std::move(download), cancel, progress_of(state->transfers, id), state->stop);
  auto done = co_await std::move(running);
  guard.finish(done ? std::nullopt : std::optional<std::string>(done.error().text()));
}

// Registers the upload once the session is there and the file's length is known, and starts its task.
async::Task<Outcome> answer_upload(StatePtr state, server::ResolvedServer target, Upload upload) {
  auto looking = signed_in_session(state, std::move(target));
  auto session = co_await std::move(looking);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The closure gets its own copy of the path text, while `upload` stays here to be moved into the
  // task later.
  const auto from_text = upload.from.string();
  auto sizing = async::run_blocking([from_text] { return source_size(from_text); });
  auto size = co_await std::move(sizing);
  if (!size) co_return std::unexpected(std::move(size.error()));
  // A path without a last part, such as "/srv/", is shown whole. Only a backup's entry uses this
  // text; a build is listed under its name.
  const std::string shown = upload.from.has_filename() ? transfer::display_path(upload.from.filename()) : from_text;
  // The claim name decides between a build and a backup. A build starts without an upload id,
  // which send_file adds once the server has given one. `upload` is still read here, so it can't
  // be moved into the task before this.
  auto started = upload.claim_as ? state->transfers->begin_build("upload", *upload.claim_as, *size, "upload",
                                                                 std::nullopt, std::nullopt)
                                 : state->transfers->begin_backup("upload", shown, *size);
  // Everything that can refuse the request lies before this point. Later errors, such as a failed
  // hash or a refused upload, reach the caller through the entry's end and not through this
  // answer.
  async::spawn(upload_task(state, std::move(*session), std::move(upload), started.id, started.token,
                           state->transfer_tasks.track()));
  co_return transfer_answer(started.id);
}

}  // namespace

Outcome transfers(const server::ServiceState& state) {
  return state.transfers->list();
}

// An empty object means that the running transfer was told to stop; its task ends the entry
// afterwards. Text that is no running transfer's id, "12a" or "-1" for instance, is refused.
Outcome cancel(server::ServiceState& state, const messages::op::Cancel& request) {
  if (!state.transfers->cancel(request.transfer)) return refuse("no transfer with that id is running");
  return json::Value(json::Value::Object{});
}

async::Task<Outcome> build_upload(StatePtr state, messages::op::BuildUpload request) {
  // A server that can't be resolved to a signed-in account is not refused here but in
  // signed_in_session, after the input checks. The platform "Linux" is thus answered with "'Linux'
  // isn't a platform" even when nobody is signed in.
  auto target = server::resolve_server(*state, request.server);
  const auto platform = protocol::Platform::from_name(request.platform);
  if (!platform) co_return refuse(fmt::format("'{}' isn't a platform", request.platform));
  if (auto relative = relative_source(request.from)) co_return std::unexpected(std::move(*relative));
  json::Value::Object body{{"name", json::Value(request.name)}, {"platform", json::Value(platform->name())}};
  // The build's name serves twice: in the body for the server, and as the name the upload id is
  // claimed under.
  Upload upload{fs::path(request.from), "/api/build-uploads", std::move(body), request.name};
  auto answering = answer_upload(state, std::move(target), std::move(upload));
  co_return co_await std::move(answering);
}

async::Task<Outcome> backup_upload(StatePtr state, messages::op::BackupUpload request) {
  auto target = server::resolve_server(*state, request.server);
  if (auto relative = relative_source(request.from)) co_return std::unexpected(std::move(*relative));
  // The body starts empty and gets just the size and digest from send_file. With no claim name,
  // answer_upload registers a backup.
  Upload upload{fs::path(request.from), "/api/admin/backup-uploads", {}, std::nullopt};
  auto answering = answer_upload(state, std::move(target), std::move(upload));
  co_return co_await std::move(answering);
}

// Checks run from the cheapest on: the destination, a running download of this build, the session,
// then the id and digest. Only then is the server asked for the file, and the transfer is
// registered last, so a refusal leaves no entry behind.
async::Task<Outcome> build_download(StatePtr state, messages::op::BuildDownload request) {
  auto target = server::resolve_server(*state, request.server);
  auto checking = refused_destination(request.to, "build");
  if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));
  const fs::path to(request.to);
  // An empty name counts as none: for "/out/game.zip" the entry then shows "game.zip".
  const std::string shown =
      request.name && !request.name->empty() ? *request.name : transfer::display_path(to.filename());
  // The same build downloads once at a time, even to another destination. This needs no session,
  // so it is answered before one is looked up.
  if (state->transfers->is_busy(request.build, std::nullopt)) co_return refuse(shown + " is already downloading.");
  auto looking = signed_in_session(state, std::move(target));
  auto session = co_await std::move(looking);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The id goes into the request path as it stands, so its form is checked before the path is
  // built.
  if (!is_transfer_id(request.build)) co_return refuse(fmt::format("'{}' isn't a build or upload id", request.build));
  const auto digest = lower_sha256(request.sha256);
  if (!digest) co_return refuse(fmt::format("'{}' isn't a SHA-256 digest of 64 hexadecimal digits", request.sha256));
  // Opened within the request, not in the task, so the server's refusal or a destination already
  // in use is the answer itself.
  auto opening =
      transfer_file::open_download(session->client, session->token, "/api/builds/" + request.build + "/download", to);
  auto opened = co_await std::move(opening);
  if (!opened) co_return refuse(opened.error().text());
  // The digest goes along with the download, so a file that came down complete but with other
  // bytes ends as a failure.
  auto download = transfer_file::OpenedDownload::with_expected_digest(std::move(*opened), *digest);
  // Read before the download is moved into its task. It is 0 for a fresh start, and 100000 when an
  // earlier attempt was cut after that many bytes.
  const std::uint64_t resumed = download.offset;
  // A length the server didn't give is registered as 0.
  auto started = state->transfers->begin_build("download", shown, download.total.value_or(0), request.build,
                                               std::nullopt, request.to);
  async::spawn(download_task(state, std::move(download), started.id, started.token, state->transfer_tasks.track()));
  co_return transfer_answer(started.id, {{"resumedFrom", json::Value(resumed)}});
}

async::Task<Outcome> backup_download(StatePtr state, messages::op::BackupDownload request) {
  auto target = server::resolve_server(*state, request.server);
  auto checking = refused_destination(request.to, "backup");
  if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));
  auto looking = signed_in_session(state, std::move(target));
  auto session = co_await std::move(looking);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The name becomes part of the request path, so only plain names get that far; ".b" and a name
  // of 129 characters are refused.
  if (!is_plain_name(request.name)) co_return refuse(fmt::format("'{}' isn't a backup name", request.name));
  auto opening = transfer_file::open_download(session->client, session->token,
                                              "/api/admin/backups/" + request.name + "/download", fs::path(request.to));
  auto opened = co_await std::move(opening);
  if (!opened) co_return refuse(opened.error().text());
  // Both numbers are taken before `opened` is moved into the task. Unlike a build's answer, this
  // one also carries the total, which is 0 when unknown.
  const std::uint64_t resumed = opened->offset;
  const std::uint64_t total = opened->total.value_or(0);
  auto started = state->transfers->begin_backup("download", request.name, total);
  async::spawn(download_task(state, std::move(*opened), started.id, started.token, state->transfer_tasks.track()));
  co_return transfer_answer(started.id, {{"resumedFrom", json::Value(resumed)}, {"total", json::Value(total)}});
}

async::Task<Outcome> build_discard(StatePtr state, messages::op::BuildDiscard request) {
  auto target = server::resolve_server(*state, request.server);
  auto looking = signed_in_session(state, std::move(target));
  auto session = co_await std::move(looking);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!is_transfer_id(request.upload)) co_return refuse(fmt::format("'{}' isn't a build or upload id", request.upload));
  // The local transfer is told to stop before the server drops the upload it is sending to. The
  // result isn't looked at: an upload that isn't running here is still discarded on the server.
  state->transfers->cancel_upload(request.upload);
  auto deleting = norvane::api::discard_build_upload(session->client, session->token, request.upload);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return refuse(deleted.error().text());
  co_return json::Value(json::Value::Object{});
}

namespace {

// Sends exactly one reply line, for a failure as for a success, once the work is over. The work is
// owned by this coroutine and so lasts through the wait.
async::Task<void> answer_transfer(std::int64_t id, async::Task<Outcome> work, Send send) {
  const Outcome outcome = co_await std::move(work);
  send(reply_line(id, outcome));
}

async::Task<void> answer_transfer_now(std::int64_t id, Outcome outcome, Send send) {
  send(reply_line(id, outcome));
  // Makes this function a coroutine, so that an outcome already at hand has the same task type as
  // one still to be awaited.
  co_return;
}

}  // namespace

// Turns a request into the task that will answer it, or returns none if the operation isn't
// handled here. The request's contents and `send` are moved from only in the branch that matches,
// so after none the caller can still use both.
std::optional<async::Task<void>> handle_transfer(StatePtr state, messages::Request& request, Send& send) {
  namespace op = messages::op;
  const std::int64_t id = request.id;
  auto& o = request.op;
  // The list is taken during this call, before the returned task runs; the same holds for the
  // cancel below.
  if (std::holds_alternative<op::Transfers>(o)) return answer_transfer_now(id, transfers(*state), std::move(send));
  if (auto* r = std::get_if<op::Cancel>(&o)) return answer_transfer_now(id, cancel(*state, *r), std::move(send));
  if (auto* r = std::get_if<op::BuildUpload>(&o))
    return answer_transfer(id, build_upload(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::BackupUpload>(&o))
    return answer_transfer(id, backup_upload(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::BuildDownload>(&o))
    return answer_transfer(id, build_download(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::BackupDownload>(&o))
    return answer_transfer(id, backup_download(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::BuildDiscard>(&o))
    return answer_transfer(id, build_discard(state, std::move(*r)), std::move(send));
  // Following a job moves no file, but it too has to wait for the server, so it is answered
  // through the same wrapper.
  if (auto* r = std::get_if<op::Job>(&o)) return answer_transfer(id, job(state, std::move(*r)), std::move(send));
  return std::nullopt;
}

}  // namespace norvane::daemon::requests
