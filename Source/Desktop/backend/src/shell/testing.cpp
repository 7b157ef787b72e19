#include "shell/testing.h"

#include "shell/core.h"

namespace norvane::desktop::shell::testing {

WebKitWebView* main_view(const AppHandle& app) {
  const auto& core = app.core();
  return core->main ? core->main->view : nullptr;
}

std::string page_eval(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          r->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          r->text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        r->done = true;
      },
      &result);
  spin_until([&] { return result.done; });
  return result.text;
}

// A call made the way the page's adapter makes it: a message to its own window, answered by the relay.
std::string page_call(WebKitWebView* view, std::string_view command, std::string_view args_json) {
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

void wait_loaded(WebKitWebView* view) {
  bool finished = false;
  const gulong id =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                       }),
                       &finished);
  spin_until([&] { return finished; });
  g_signal_handler_disconnect(view, id);
}

}  // namespace norvane::desktop::shell::testing
