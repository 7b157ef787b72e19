/*
 * Takes a call from the page to its one answer: the name is looked up in a fixed table, the bridge
 * and the calling window are checked, the arguments are decoded, and the work is started. The
 * dispatcher wraps the shell's reply in an Answer, a move-only callback that each path hands on.
 * Requests to the service pass through one process-wide queue with its own thread, so the caller
 * does not wait for the write. Blocking engine work runs on detached threads, and a requester
 * there turns the bridge's callbacks into plain waits.
 */
#include "lib/commands.h"

#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace norvane::desktop::app {

namespace {

// A name added here needs its own branch too: dispatch_command passes whatever it doesn't match to
// engine_command, whose last statement is the removal.
constexpr std::array<std::string_view, 10> kNames = {
    "daemon",      "daemon_status",  "open_hosting_panel", "engine_capabilities", "engine_status",
    "engine_plan", "engine_install", "engine_remove",      "engine_cli_status",   "engine_cli_install"};

// These words end up in the refusal texts the page receives, so changing one changes an answer. A
// number is what remains once the other kinds are ruled out.
std::string kind_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "string";
  if (v.is_object()) return "map";
  if (v.is_array()) return "sequence";
  if (v.if_bool()) return "boolean";
  return "number";
}

// Reads each declared argument by its key; the first that is missing or of the wrong kind refuses the call.
class Arguments {
 public:
  // Keeps a reference, so the call must outlive this object; both users build it on the stack
  // while they hold the call.
  Arguments(const shell::Call& call) : call_(call) {}

  // After a refusal the later reads give null without looking, which keeps the first error as the
  // one reported. Arguments that aren't an object count as a missing key, while a key present with
  // null is returned as a value.
  const json::Value* any(std::string_view key) {
    if (error_) return nullptr;
    const json::Value* v = call_.args.is_object() ? call_.args.find(key) : nullptr;
    if (!v) refuse(key, "command " + call_.command + " missing required key " + std::string(key));
    return v;
  }
  // A refusal gives an empty text, which looks the same as an empty text from the page, so callers
  // must check error() before using the result.
  std::string text(std::string_view key) {
    const json::Value* v = any(key);
    if (!v) return {};
    if (!v->is_string()) {
      refuse(key, "invalid type: " + kind_of(*v) + ", expected a string");
      return {};
    }
    return *v->if_string();
  }
  // A text that may be left out: a missing key or null gives none.
  std::optional<std::string> optional_text(std::string_view key) {
    if (error_) return std::nullopt;
    const json::Value* v = call_.args.is_object() ? call_.args.find(key) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      refuse(key, "invalid type: " + kind_of(*v) + ", expected a string");
      return std::nullopt;
    }
    return *v->if_string();
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Overwrites whatever is there; the first error wins because the readers stop before they get
  // here again.
  void refuse(std::string_view key, const std::string& reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + reason;
  }
  const shell::Call& call_;
  std::optional<std::string> error_;
};

// The installer's blocking requester over the bridge: each request waits on the calling thread (a
// command's own, never the window's) for the bridge's answer.
class BridgeRequester final : public engine::ServiceRequester {
 public:
  explicit BridgeRequester(std::shared_ptr<bridge::BridgeState> state) : state_(std::move(state)) {}
  std::expected<json::Value, std::string> request(json::Value op) override {
    // The future is taken before the promise moves into the callback. The wait ends when the
    // bridge calls back, so this must not run on the thread that delivers the answers.
    std::promise<bridge::Result> promise;
    std::future<bridge::Result> answer = promise.get_future();
    state_->send(std::move(op),
                 [promise = std::move(promise)](bridge::Result r) mutable { promise.set_value(std::move(r)); });
    return answer.get();
  }

 private:
  std::shared_ptr<bridge::BridgeState> state_;
};

// Runs a blocking command on a thread of its own and answers with what it returns.
template <typename Work>
void run_detached(Answer answer, Work work) {
  // The thread outlives the caller's frame, so `work` has to own what it uses: the callers capture
  // copies, never references.
  std::thread([answer = std::move(answer), work = std::move(work)]() mutable { answer(work()); }).detach();
}

// Hands service requests to the bridge from a thread of its own, one after the other in the order they
// were made: writing a request to the pipe lasts until the service has taken it, which a busy or hung
// service may put off, and the caller (the window's thread) never waits for that.
void send_in_order(std::shared_ptr<bridge::BridgeState> state, json::Value op, bridge::Done done) {
  struct Item {
    // Each item shares ownership of the bridge state, so the state lives until its request has
    // been handed over.
    std::shared_ptr<bridge::BridgeState> state;
    json::Value op;
    bridge::Done done;
  };
  struct Queue {
    std::mutex mutex;
    std::deque<Item> items;
    // True from the moment a thread is started until that thread finds the queue empty. It changes
    // under the mutex, so at most one thread drains, and that is what keeps the order.
    bool draining = false;
  };
  static Queue* const queue = new Queue;  // never destroyed: its thread may outlive the program's statics
  {
    std::lock_guard lock(queue->mutex);
    queue->items.push_back({std::move(state), std::move(op), std::move(done)});
    // The running thread tests for an empty queue and clears `draining` under this same lock, so
    // it is certain to see the item just added.
    if (queue->draining) return;
    queue->draining = true;
  }
  std::thread([] {
    for (;;) {
      Item item;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->items.empty()) {
          queue->draining = false;
          return;
        }
        item = std::move(queue->items.front());
        queue->items.pop_front();
      }
      // Runs with the mutex released: a slow write delays the items behind it, but not the callers
      // adding more.
      item.state->request(std::move(item.op), std::move(item.done));
    }
  }).detach();
}

// Null in gives null out, so lookups can be nested and tested once at the end.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

bool forbidden_character(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as <= 0x20; the cast
  // keeps them from being taken for control characters.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

bool is_command(std::string_view name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool is_hosting_panel_address(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return false;
  for (const char c : address) {
    if (forbidden_character(c)) return false;
  }
  const std::string_view rest = address.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Looks at the authority alone, so an '@' further on in the path or query is allowed. Browsers
  // read a backslash as a slash, which would move the end of the host.
  if (authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // A closing bracket at index 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    host = host.substr(0, close + 1);
    if (after.size() > 1 && after.substr(1).find_first_not_of("0123456789") != std::string_view::npos) return false;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so an IPv6 address without brackets fails here: "::1" leaves ":1"
    // as the port. A colon with no digits after it is accepted.
    const std::string_view port = host.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  return !host.empty();
}

void daemon_command(const CommandContext& context, json::Value op, Answer answer) {
  send_in_order(context.bridge->state, std::move(op), std::move(answer));
}

void open_hosting_panel(const CommandContext& context, std::string server, Answer answer) {
  json::Value op = json::Value::Object{
      {"op", "api"}, {"method", "GET"}, {"path", "/api/admin/limits"}, {"server", std::move(server)}};
  // The opener is copied into the callback because the reply arrives after this function has
  // returned, when `context` may be gone.
  send_in_order(context.bridge->state, std::move(op),
                [opener = context.open_url, answer = std::move(answer)](bridge::Result reply) mutable {
                  if (!reply) return answer(std::unexpected(std::move(reply.error())));
                  // `address` points into `reply`, which ends with this callback, so the opening
                  // thread below takes a copy of the text. A missing level anywhere in
                  // data.body.manageUrl reads as no panel.
                  const json::Value* address = member(member(member(&*reply, "data"), "body"), "manageUrl");
                  if (!address || !address->is_string() || !is_hosting_panel_address(*address->if_string()))
                    return answer(std::unexpected(std::string(kNoHostingPanelText)));
                  // Opening may take a while (it starts the browser); the connection's reader is not held up by it.
                  std::thread([opener = std::move(opener), address = *address->if_string(),
                               answer = std::move(answer)]() mutable {
                    auto opened = opener ? opener(address) : std::unexpected(std::string("no opener"));
                    if (!opened) return answer(std::unexpected(std::move(opened.error())));
                    answer(json::Value(nullptr));
                  }).detach();
                });
}

bool dispatch_command(const CommandContext& context, const shell::Call& call, Answer answer) {
  const std::string& name = call.command;
  // Comes first so that an unknown name returns false with `answer` untouched; from here on the
  // call is answered and the result is true.
  if (!is_command(name)) return false;
  if (!context.bridge) {
    // The setup step registers the bridge before the window exists; without it nothing can be answered.
    answer(std::unexpected("Command " + name + " is not available before the program has started"));
    return true;
  }
  if (call.window != context.own_window) {
    answer(std::unexpected("Command " + name + " is only for the app's own page"));
    return true;
  }
  Arguments args(call);
  if (name == "daemon") {
    const json::Value* op = args.any("op");
    // The comma runs the answer first and then returns true, since the call was handled even
    // though it was refused.
    if (!op) return answer(std::unexpected(*args.error())), true;
    daemon_command(context, *op, std::move(answer));
  } else if (name == "daemon_status") {
    answer(context.bridge->state->status());
  } else if (name == "open_hosting_panel") {
    std::string server = args.text("server");
    if (args.error()) return answer(std::unexpected(*args.error())), true;
    open_hosting_panel(context, std::move(server), std::move(answer));
  } else {
    engine_command(context, call, std::move(answer));
  }
  return true;
}

void engine_command(const CommandContext& context, const shell::Call& call, Answer answer) {
  const std::string& name = call.command;
  // A copy, because the detached threads below may still run after `context` has gone.
  const engine::AppResources app = context.engine_app;
  if (name == "engine_capabilities") return answer(engine::engine_capabilities(app));
  if (name == "engine_cli_status")
    return run_detached(std::move(answer), [app] { return engine::engine_cli_status(app); });
  if (name == "engine_cli_install")
    return run_detached(std::move(answer), [app] { return engine::engine_cli_install(app); });
  Arguments args(call);
  // Not checked at once: the reads below do nothing after a refusal, so one check covers them all
  // and still names the first bad key.
  std::string workspace = args.text("workspace");
  if (name == "engine_status") {
    if (args.error()) return answer(std::unexpected(*args.error()));
    return run_detached(std::move(answer), [app, workspace] { return engine::engine_status(app, workspace); });
  }
  // Only an install needs a choice; a plan without one is the removal plan.
  std::optional<std::string> choice;
  // Sets `choice` even when the read is refused, so `*choice` below always has a value for an
  // install.
  if (name == "engine_install") choice = args.text("choice");
  if (name == "engine_plan") choice = args.optional_text("choice");
  std::string target = args.text("targetDir");
  if (args.error()) return answer(std::unexpected(*args.error()));
  // Shared so that the copying captures keep it, and the bridge state it holds, alive until the
  // engine's work ends.
  auto requester = std::make_shared<BridgeRequester>(context.bridge->state);
  if (name == "engine_plan")
    return run_detached(std::move(answer),
                        [=] { return engine::engine_plan(app, *requester, workspace, choice, target); });
  if (name == "engine_install")
    return run_detached(std::move(answer),
                        [=] { return engine::engine_install(app, *requester, workspace, *choice, target); });
  run_detached(std::move(answer), [=] { return engine::engine_remove(app, *requester, workspace, target); });
}

shell::CommandDispatcher command_dispatcher(std::shared_ptr<const CommandContext> context) {
  return [context](shell::Call call, shell::Reply& reply) {
    // Must come before `reply` is moved from: on false the shell still needs it to reject the
    // call.
    if (!is_command(call.command)) return false;
    return dispatch_command(*context, call,
                            [reply = std::move(reply)](std::expected<json::Value, std::string> r) mutable {
                              if (r) {
                                reply.resolve(std::move(*r));
                              } else {
                                reply.reject(std::move(r.error()));
                              }
                            });
  };
}

}  // namespace norvane::desktop::app
