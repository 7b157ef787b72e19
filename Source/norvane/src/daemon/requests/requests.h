// The service's own requests beside `command`: each handler takes the service state and its parsed
// request and gives the reply's data or the failure the reply carries.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async.h"
#include "daemon/messages/request.h"
#include "daemon/server/reply.h"
#include "daemon/server/signals.h"
#include "json.h"
#include "store/registry.h"

namespace norvane::daemon::server {
struct ServiceState;
struct OpenWorkspace;
}  // namespace norvane::daemon::server

namespace norvane::engine {
class Engine;
}
namespace norvane::exec {
struct ClientState;
}

namespace norvane::daemon::requests {

// The executor's client state inside the service: commands work on the service's own workspace
// states, so its requests and refreshes and the commands share one changelist and one lock each.
std::shared_ptr<exec::ClientState> command_state(std::shared_ptr<engine::Engine> engine);

using server::RequestFailure;
using Outcome = std::expected<json::Value, RequestFailure>;
using StatePtr = std::shared_ptr<server::ServiceState>;

// ---- workspaces: lookup, tree, refresh, health ----

// The linked workspace whose root text is exactly `workspace`, else the refusal naming it.
std::expected<store::WorkspaceEntry, RequestFailure> lookup(const server::ServiceState& state,
                                                            std::string_view workspace);
// Looks the workspace up and opens it.
async::Task<std::expected<std::shared_ptr<server::OpenWorkspace>, RequestFailure>> lookup_open(StatePtr state,
                                                                                               std::string workspace);

// A tree answer's data as JSON text in pieces: the head, the lists and the tail. A whole tree's lists
// are written once per refresh result and kept, and shared by every answer of it. `tree` reads the
// same text back as a value.
async::Task<std::expected<server::OutgoingLine, RequestFailure>> tree_text(StatePtr state, messages::op::Tree request);
async::Task<Outcome> tree(StatePtr state, messages::op::Tree request);
async::Task<Outcome> refresh(StatePtr state, messages::op::Refresh request);
Outcome health(server::ServiceState& state, const messages::op::Health& request);

// ---- submit preview and moving a workspace ----

// What a submit of the paths (none: every pending change) would send, with the server's refusals.
async::Task<Outcome> submit_preview(StatePtr state, messages::op::SubmitPreview request);
// Gives the workspace the root `to`: {root, forgotten}.
async::Task<Outcome> move_workspace(StatePtr state, messages::op::MoveWorkspace request);

// ---- folders and imports ----

async::Task<Outcome> list(StatePtr state, messages::op::List request);
async::Task<Outcome> mkdir(StatePtr state, messages::op::Mkdir request);
async::Task<Outcome> import_sources(StatePtr state, messages::op::Import request);

// What lies directly inside a workspace folder ("" the root): {files, folders}, links left out.
std::expected<json::Value, std::string> list_folder(const std::string& root, std::string path);

// ---- sign-in and trust ----

// A change of an origin's sign-in, announced once the asking front end has its reply.
struct SignInChange {
  std::string origin;
  bool signed_in = false;
  std::optional<std::uint64_t> retry_after;
};
struct SignedIn {
  Outcome outcome;
  std::optional<SignInChange> change;
};

async::Task<SignedIn> login(StatePtr state, messages::op::Login request);
async::Task<SignedIn> setup(StatePtr state, messages::op::Setup request);
async::Task<SignedIn> logout(StatePtr state, messages::op::Logout request);
// Pins a fingerprint or trusts through certificate authorities; a pinned origin needs `force` for the latter.
Outcome trust(server::ServiceState& state, const messages::op::Trust& request);
// How this computer would trust the server: trusted (with its /api/server answer), changed or unknown.
async::Task<Outcome> probe(StatePtr state, messages::op::Probe request);

// ---- the API pass-through ----

// The call for the request's server; `signed_out` names the origin to announce as signed out.
struct Passed {
  Outcome outcome;
  std::optional<std::string> signed_out;
};
async::Task<Passed> api(StatePtr state, messages::op::Api request);

// ---- routing ----

// Sends one reply line.
using Send = std::function<void(server::OutgoingLine line)>;
// The task answering a request these handlers know (sending its one reply line, then announcing
// what changed); none for the others.
std::optional<async::Task<void>> handle(StatePtr state, messages::Request request, Send send);
// The reply line of an outcome.
std::string reply_line(std::int64_t id, const Outcome& outcome);
// The failure text of a request whose work threw: the exception's own description, when it has one.
std::string failed_inside_text(std::string_view what);

// ---- transfers, builds, backups and jobs ----

// {"active": the running transfers}.
Outcome transfers(const server::ServiceState& state);
Outcome cancel(server::ServiceState& state, const messages::op::Cancel& request);
// Each answers the transfer's id at once; a detached task moves the file and ends the transfer.
async::Task<Outcome> build_upload(StatePtr state, messages::op::BuildUpload request);
async::Task<Outcome> backup_upload(StatePtr state, messages::op::BackupUpload request);
async::Task<Outcome> build_download(StatePtr state, messages::op::BuildDownload request);
async::Task<Outcome> backup_download(StatePtr state, messages::op::BackupDownload request);
// Stops this service's transfers of the upload and has the server delete it.
async::Task<Outcome> build_discard(StatePtr state, messages::op::BuildDiscard request);
// Waits while the server's job is running; its last record.
async::Task<Outcome> job(StatePtr state, messages::op::Job request);
// The task answering one of these requests; none for the others.
std::optional<async::Task<void>> handle_transfer(StatePtr state, messages::Request& request, Send& send);

}  // namespace norvane::daemon::requests
