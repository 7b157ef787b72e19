// The web view: its context with the persistent data folder and the `norvane` scheme, the relay and its
// message handler, and the rules that keep anything but the app's own page out of the window.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/capability.h"
#include "shell/core.h"
#include "shell/relay.h"

namespace norvane::desktop::shell {

namespace {

using CoreRef = std::weak_ptr<AppHandle::Core>;

// Frees the weak pointer a callback was given as its data. Weak, because the core keeps the web
// context and the context holds the scheme's callback: a strong pointer there would keep both
// alive for ever.
void free_core_ref(gpointer data) {
  delete static_cast<CoreRef*>(data);
}

// ---------------------------------------------------------------- the page's origin

void answer_page_request(WebKitURISchemeRequest* request, gpointer data) {
  // Answers one request for the scheme out of core->pages. If the core is gone, the host is
  // another one or there is no page at the path, `answer` stays empty and the request ends with a
  // not-found error.
  auto core = static_cast<CoreRef*>(data)->lock();
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageAnswer> answer;
  if (core && (uri == "norvane://app" || uri.starts_with("norvane://app/"))) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    answer = core->pages.answer(path ? path : "");
  }
  if (!answer) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(answer->body.size());
  // Copied byte for byte: a zero byte is part of the file (a string copy would blank what follows it).
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so this one can go. The stream is let go the
  // same way once the response has it.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  if (!answer->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy.c_str());
  }
  // The response takes the headers over, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Makes the context that create_view keeps in core->context. Site data and cache go to two
// separate folders under data_dir, so the cache can be cleared without touching the data.
WebKitWebContext* make_context(const std::shared_ptr<AppHandle::Core>& core) {
  const auto& dir = core->config.data_dir;
  const std::string data = (dir / "data").string();
  const std::string cache = (dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The context owns this weak pointer and frees it through free_core_ref when it drops the
  // registration.
  webkit_web_context_register_uri_scheme(context, "norvane", answer_page_request, new CoreRef(core), free_core_ref);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The web engine keeps some features for secure origins and allows CORS requests only to schemes
  // known for them. A custom scheme counts as neither until it is registered.
  webkit_security_manager_register_uri_scheme_as_secure(security, "norvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "norvane");
  return context;
}

// ---------------------------------------------------------------- calls from the page

// The paint report for the start-up benchmark: one line on the descriptor NORVANE_DESKTOP_PAINT_FD names.
int paint_report_fd() {
  // Worked out on the first call and kept, so relay_source and on_page_message agree on whether
  // painting is reported. "7" gives 7 if that descriptor is open; "7x", "2" and an empty or unset
  // variable give -1. Numbers below 3 are refused because they are the standard streams.
  static const int fd = [] {
    const char* text = std::getenv("NORVANE_DESKTOP_PAINT_FD");
    if (!text || !*text) return -1;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 3 || fcntl(static_cast<int>(n), F_GETFD) < 0) return -1;
    return static_cast<int>(n);
  }();
  return fd;
}

constexpr std::string_view kPaintedCall = "shell:painted";

// Takes one call from the relay, as JSON text with `command` and `args`. It checks the sender,
// reads the text and routes by name: the paint report, shell operations that the window's label
// allows, and the rest to config.dispatch. TRUE tells WebKit that the message was dealt with here,
// on the refused paths too.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core || !core->main || !core->main->view) return TRUE;
  WindowState& window = *core->main;
  // Only the app's own page gets answers; the relay already runs only in its top frame.
  const char* uri = webkit_web_view_get_uri(window.view);
  if (!uri || !AppHandle::Core::is_app_address(uri) || !jsc_value_is_string(value)) return TRUE;

  // The reply and the script context get references of their own, because a command may answer
  // after this handler has returned.
  auto target = std::make_shared<Reply::Target>();
  target->core = core;
  target->reply = webkit_script_message_reply_ref(reply);
  target->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer(std::move(target));

  // A call the reader refuses (a string holding half of a surrogate pair, nesting past the reader's limit)
  // is still answered: the relay takes a reply without a value for no answer, and the page would wait
  // for ever.
  char* raw = jsc_value_to_string(value);
  auto message = json::parse_value(raw ? raw : "");
  g_free(raw);
  if (!message) return answer.reject("the call could not be read: " + message.error().text()), TRUE;
  const json::Value* command = message->is_object() ? message->find("command") : nullptr;
  const json::Value* args = message->is_object() ? message->find("args") : nullptr;
  if (!command || !command->is_string()) return answer.reject("the call names no command"), TRUE;
  // Commands get an object in any case: missing args, null or [1] arrive as {}.
  json::Value arguments = args && args->is_object() ? *args : json::Value(json::Value::Object{});

  const std::string& name = *command->if_string();
  // Compared before the prefix, so the paint report goes through neither capability_allows nor
  // run_shell_operation. It is resolved even when there is no descriptor to write to.
  if (name == kPaintedCall) {
    if (const int fd = paint_report_fd(); fd >= 0) {
      [[maybe_unused]] auto written = write(fd, "painted\n", 8);
    }
    answer.resolve(nullptr);
  } else if (name.starts_with(kShellPrefix)) {
    if (capability_allows(window.label, name)) {
      run_shell_operation(core, window, name, arguments, std::move(answer));
    } else {
      answer.reject(refusal_text(window.label, name));
    }
  } else {
    // An empty dispatch counts as not handled. `pending` is tested as well, so a dispatch that
    // answered and still returned false doesn't cause a second reply.
    const bool handled =
        core->config.dispatch && core->config.dispatch(Call{name, std::move(arguments), window.label}, answer);
    if (!handled && answer.pending()) answer.reject("Command " + name + " not found");
  }
  return TRUE;
}

// ---------------------------------------------------------------- what may load in the window

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // TRUE means that the decision was made here. Navigation goes ahead only to the app's own
  // addresses, and one without an address is dropped like a foreign one. The remaining types, such
  // as responses, return FALSE and follow WebKit's default.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && AppHandle::Core::is_app_address(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Dropped before a view is asked for; on_create gives the same answer where WebKit asks for
      // the view itself.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// No page opens a window of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// A crashed or killed web process leaves an empty view: load the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  // Loads the entry address and not the one last shown, so the page starts afresh.
  auto core = static_cast<CoreRef*>(data)->lock();
  if (!core) return;
  webkit_web_view_load_uri(view, core->entry_uri().c_str());
}

// Gives the text injected into the page: the relay, followed by the paint reporter only when there
// is a descriptor to report to.
std::string relay_source() {
  std::string script(relay_script());
  // Injected at document start, the reporter finds no root element yet, so it waits for
  // DOMContentLoaded and then, if root is still empty, observes the document until it has a child.
  // The nested requestAnimationFrame matters: the first callback runs before the frame with that
  // content is drawn, the second one frame later.
  if (paint_report_fd() >= 0) {
    // Reports the first frame drawn once the page's script has rendered into its root element.
    script += R"js(
(() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvane;
  if (!h || window.top !== window) return;
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    h.postMessage(JSON.stringify({ command: "shell:painted", args: {} }))));
  const rendered = () => { const r = document.getElementById("root"); return r && r.childElementCount > 0; };
  const watch = () => {
    if (rendered()) return report();
    const o = new MutationObserver(() => { if (rendered()) { o.disconnect(); report(); } });
    o.observe(document.documentElement, { childList: true, subtree: true });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch); else watch();
})();)js";
  }
  return script;
}

}  // namespace

// Builds the view and notes it in window.view without taking a reference: the view is floating
// until create_window adds it to a container, which then owns it. Nothing is loaded here, because
// on_page_message needs core->main, which the caller sets afterwards.
WebKitWebView* create_view(const std::shared_ptr<AppHandle::Core>& core, WindowState& window,
                           const WindowSettings& window_settings) {
  // Made for the first window and kept, so a window created after that one was closed uses the
  // same context.
  if (!core->context) core->context = make_context(core);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered in the relay's script world only, so the page's own scripts don't see the handler
  // and have to go through the relay.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kRelayWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_page_message), new CoreRef(core),
                        reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { free_core_ref(data); }),
                        GConnectFlags{});
#ifdef NORVANE_DESKTOP_DEVELOPMENT
  const char* const allowed[] = {"norvane://app/*", "http://127.0.0.1:8765/*", nullptr};
#else
  const char* const allowed[] = {"norvane://app/*", nullptr};
#endif
  // `allowed` limits which addresses get the relay, while on_page_message and on_decide_policy ask
  // is_app_address. An address added to the list must pass there too, or its calls stay
  // unanswered.
  const std::string relay = relay_source();
  // At document start the relay is in place before the page's own scripts can post a call.
  WebKitUserScript* script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifdef NORVANE_DESKTOP_DEVELOPMENT
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view holds its own references to both by now.
  g_object_unref(content);
  g_object_unref(settings);

  const auto& bg = window_settings.background;
  // GdkRGBA wants 0 to 1. Dividing by 255.0 keeps the fraction: 51 becomes 0.2.
  GdkRGBA background{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  webkit_web_view_set_background_color(view, &background);

  // Connected before the first load, so the rules apply to that one as well.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), new CoreRef(core),
                        reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { free_core_ref(data); }),
                        GConnectFlags{});
  window.view = view;
  return view;
}

}  // namespace norvane::desktop::shell
