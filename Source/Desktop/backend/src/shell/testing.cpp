/*
 * Helpers that drive the GTK main loop from a test, so that the page can work while the test
 * waits. spin_until is the base: page_eval and wait_loaded start something asynchronous, spin
 * until a flag is set by its callback, and give up after a limit. page_call wraps page_eval with a
 * script that posts a message and waits for its reply.
 */
#include "shell/testing.h"

#include "shell/core.h"

#include <memory>

namespace norvane::desktop::shell::testing {

WebKitWebView* main_view(const AppHandle& app) {
  const auto& core = app.core();
  return core->main ? core->main->view : nullptr;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The loop iteration below blocks until some source is ready. This timer makes one ready every
  // 20 ms, so that `done` and the deadline are looked at even when nothing else happens.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asked once before the loop runs, so a condition that already holds gives true even with a
  // limit of zero.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

std::string page_eval(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
  // Shared with the answer's callback, which still comes (cancelled) after a wait that gave up.
  struct Call {
    bool done = false;
    std::string text;
  };
  auto call = std::make_shared<Call>();
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, cancel,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        // Takes over the heap copy of the shared pointer made for this call, so it is freed on
        // both the value and the error path.
        const std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        Call& r = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          r.text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          r.text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        r.done = true;
      },
      new std::shared_ptr<Call>(call));
  const bool answered = spin_until([&] { return call->done; }, limit);
  if (!answered) g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  if (!answered) {
    // Whole seconds only: a limit of 1500 ms reads as 1 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return "error: the page gave no answer within " + std::to_string(seconds) + " s";
  }
  return call->text;
}

// A call made the way the page's adapter makes it: a message to its own window, answered by the relay.
std::string page_call(WebKitWebView* view, std::string_view command, std::string_view args_json) {
  // The listener is added before the message is posted, and the random id picks out this call's
  // reply. command and args_json are pasted in as they are, so command must hold no quote and
  // args_json must be valid JSON.
  return page_eval(view, R"js(
    const id = Math.floor(Math.random() * 1e9);
    return await new Promise((resolve) => {
      window.addEventListener("message", function h(e) {
        const m = e.data;
        if (m && m.tag === "norvane-shell" && m.kind === "reply" && m.id === id) {
          window.removeEventListener("message", h);
          resolve(JSON.stringify({ ok: m.ok, value: m.value, error: m.error }));
        }
      });
      window.postMessage({ tag: "norvane-shell", kind: "call", id, command: ")js" +
                             std::string(command) + R"js(", args: )js" + std::string(args_json) +
                             R"js( }, "*");
    });)js");
}

bool wait_loaded(WebKitWebView* view, std::chrono::milliseconds limit) {
  bool finished = false;
  // Sees only a load that finishes after this point. The handler writes to a local variable, so it
  // must be disconnected before returning.
  const gulong id =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                       }),
                       &finished);
  spin_until([&] { return finished; }, limit);
  g_signal_handler_disconnect(view, id);
  return finished;
}

}  // namespace norvane::desktop::shell::testing
