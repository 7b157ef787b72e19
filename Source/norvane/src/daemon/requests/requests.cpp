/*
 * Routes each parsed request to its handler and sends back the reply. `handle` tests which
 * operation the request holds, starts that handler and wraps its work in the answering coroutine
 * that fits the result: plain, sign-in, API, move or tree. That coroutine awaits the work, passes
 * the reply to `send` and, where others must hear of a change, broadcasts it through the shared
 * service state. Requests not matched here go on to `handle_transfer`, whose answer may be no
 * task.
 */
#include "daemon/requests/requests.h"

#include <exception>
#include <optional>

#include "daemon/api/api.h"
#include "daemon/messages/reply.h"
#include "daemon/server/events.h"
#include "daemon/server/lookups.h"
#include "daemon/server/state.h"
#include "engine.h"
#include "exec/exec.h"

namespace norvane::daemon::requests {
namespace {

// The task and `send` are taken by value, so they live in the coroutine frame while the work is
// suspended. An exception from the work isn't turned into a reply here, as it is in `answer_move`.
async::Task<void> answer(std::int64_t id, async::Task<Outcome> work, Send send) {
  const Outcome outcome = co_await std::move(work);
  send(reply_line(id, outcome));
}

async::Task<void> answer_sign_in(StatePtr state, std::int64_t id, async::Task<SignedIn> work, Send send) {
  const SignedIn done = co_await std::move(work);
  send(reply_line(id, done.outcome));
  // The test is on `change`, not on success: a throttled login fails and still carries a change
  // with its `retry_after`.
  if (done.change)
    server::broadcast_sign_in(*state, done.change->origin, done.change->signed_in, done.change->retry_after);
}

async::Task<void> answer_api(StatePtr state, std::int64_t id, async::Task<Passed> work, Send send) {
  const Passed done = co_await std::move(work);
  // Here the announcement goes out before the reply, the reverse of `answer_sign_in`.
  if (done.signed_out) server::broadcast_sign_in(*state, *done.signed_out, false);
  send(reply_line(id, done.outcome));
}

// Every move, done or not, changes what the workspace list may say: subscribers get the list anew.
// A move that throws may already have changed the list (the refresh at the new root runs out of
// memory): it is answered with its failure here, so that the new list still follows it.
async::Task<void> answer_move(StatePtr state, std::int64_t id, async::Task<Outcome> work, Send send) {
  // Empty only until the try block ends: the work or one of the two handlers fills it, so the
  // dereference below is valid.
  std::optional<Outcome> outcome;
  try {
    outcome = co_await std::move(work);
  } catch (const std::exception& e) {
    outcome = Outcome(std::unexpected(RequestFailure{failed_inside_text(e.what())}));
  } catch (...) {
    outcome = Outcome(std::unexpected(RequestFailure{failed_inside_text({})}));
  }
  send(reply_line(id, *outcome));
  // Built after the work has ended, so that it reads the state the move left behind.
  const messages::Welcome welcome = server::build_welcome(*state);
  state->registry.broadcast(std::nullopt, messages::event::Welcome{welcome.servers, welcome.workspaces});
}

// The reply line around the answer's pieces, as Reply::ok_line would write it; the kept lists are
// shared, not copied.
async::Task<void> answer_tree(std::int64_t id, async::Task<std::expected<server::OutgoingLine, RequestFailure>> work,
                              Send send) {
  auto answer = co_await std::move(work);
  if (!answer) {
    send(reply_line(id, Outcome(std::unexpected(std::move(answer.error())))));
    co_return;
  }
  // For id 7 the finished line reads {"data":...,"id":7,"ok":true}. Only the head and the tail are
  // edited, because other answers share the lists between them.
  answer->head.insert(0, "{\"data\":");
  answer->tail += ",\"id\":" + std::to_string(id) + ",\"ok\":true}";
  send(std::move(*answer));
}

// For handlers that return their outcome directly. The `co_return` is what makes this a coroutine,
// so that `handle` can return the same task type for them.
async::Task<void> answer_now(std::int64_t id, Outcome outcome, Send send) {
  send(reply_line(id, outcome));
  co_return;
}

}  // namespace

// With "disk full" the text ends in "request: disk full"; with an empty description it stays the
// bare sentence, without the colon.
std::string failed_inside_text(std::string_view what) {
  std::string text = "the Norvane daemon couldn't finish this request";
  if (!what.empty()) text.append(": ").append(what);
  return text;
}

std::optional<async::Task<void>> handle(StatePtr state, messages::Request request, Send send) {
  namespace op = messages::op;
  const std::int64_t id = request.id;
  // A reference into `request`, so a matched branch moves the operation out of the request itself.
  // That is harmless, as each such branch returns at once.
  auto& o = request.op;
  if (auto* r = std::get_if<op::Tree>(&o)) return answer_tree(id, tree_text(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Refresh>(&o)) return answer(id, refresh(state, std::move(*r)), std::move(send));
  // `health`, like `trust` below, runs while this argument is evaluated, before the task exists;
  // an exception from it leaves `handle` itself.
  if (auto* r = std::get_if<op::Health>(&o)) return answer_now(id, health(*state, *r), std::move(send));
  if (auto* r = std::get_if<op::SubmitPreview>(&o))
    return answer(id, submit_preview(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::MoveWorkspace>(&o))
    return answer_move(state, id, move_workspace(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::List>(&o)) return answer(id, list(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Mkdir>(&o)) return answer(id, mkdir(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Import>(&o)) return answer(id, import_sources(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Trust>(&o)) return answer_now(id, trust(*state, *r), std::move(send));
  if (auto* r = std::get_if<op::Probe>(&o)) return answer(id, probe(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Login>(&o))
    return answer_sign_in(state, id, login(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Setup>(&o))
    return answer_sign_in(state, id, setup(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Logout>(&o))
    return answer_sign_in(state, id, logout(state, std::move(*r)), std::move(send));
  if (auto* r = std::get_if<op::Api>(&o)) return answer_api(state, id, api(state, std::move(*r)), std::move(send));
  // No branch matched, so neither `request` nor `send` has been moved from, and both are passed on
  // whole.
  return handle_transfer(state, request, send);
}

async::Task<Passed> api(StatePtr state, messages::op::Api request) {
  auto target = server::resolve_server(*state, request.server);
  // The fields are matched by position, so their order must follow the members of `api::Call`.
  api::Call call{std::move(request.method),     std::move(request.path),        std::move(request.body),
                 std::move(request.bodyBase64), std::move(request.contentType), request.binary};
  auto store = state->engine->store();
  auto op = api::call(*store, target.origin, target.handle, std::move(call));
  auto answer = co_await std::move(op);
  if (answer) co_return Passed{std::move(*answer), std::nullopt};
  // Set only when the failure's extra data is an object whose "code" is the string
  // "not-signed-in"; other failures are passed back without an announcement.
  std::optional<std::string> signed_out;
  if (const auto* o = answer.error().extra.if_object())
    if (auto code = o->find("code");
        code != o->end() && code->second.is_string() && *code->second.if_string() == "not-signed-in")
      signed_out = target.origin;
  // The error is moved only now, because `o` and `code` above point into it.
  co_return Passed{std::unexpected(std::move(answer.error())), std::move(signed_out)};
}

std::string reply_line(std::int64_t id, const Outcome& outcome) {
  if (outcome) return messages::Reply::ok_line(id, *outcome);
  return server::failure_line(id, outcome.error());
}

std::shared_ptr<exec::ClientState> command_state(std::shared_ptr<engine::Engine> engine) {
  auto state = std::make_shared<exec::ClientState>();
  state->store = engine->store();
  // The callback captures the shared pointer by value, so the engine lives at least as long as the
  // client state that holds the callback.
  state->open_workspace = [engine](store::WorkspaceEntry entry, bool list_folders_ahead) {
    return engine::open_workspace(engine, std::move(entry), list_folders_ahead);
  };
  return state;
}

}  // namespace norvane::daemon::requests
