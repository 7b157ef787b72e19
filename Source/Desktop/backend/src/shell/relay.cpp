#include "shell/relay.h"

namespace norvane::desktop::shell {

namespace {

// Marks the document as shown by the desktop shell (and that the page draws the window controls, because
// the window has no system frame), then relays: a call the page posts to its own window goes to the
// handler, whose answer {ok, value | error} comes back as a reply message; events come from the shell
// through __norvaneRelay.event. Messages from any other window (a frame) are ignored.
constexpr std::string_view kScript = R"js((() => {
  const TAG = "norvane-shell";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.norvane;
  if (!handler || window.top !== window) return;
  const root = document.documentElement;
  root.dataset.norvaneShell = "1";
  root.dataset.norvaneWindowControls = "page";
  const post = (message) => window.postMessage(message, "*");
  window.addEventListener("message", (e) => {
    if (e.source !== window) return;
    const m = e.data;
    if (!m || m.tag !== TAG || m.kind !== "call" || typeof m.id !== "number") return;
    const id = m.id;
    let text;
    try {
      text = JSON.stringify({ command: String(m.command), args: m.args === undefined ? {} : m.args });
    } catch (err) {
      post({ tag: TAG, kind: "reply", id, ok: false, error: "the arguments are not JSON: " + err });
      return;
    }
    handler.postMessage(text).then(
      (answer) => {
        const a = JSON.parse(answer);
        post({ tag: TAG, kind: "reply", id, ok: a.ok === true, value: a.value, error: a.error });
      },
      (err) => post({ tag: TAG, kind: "reply", id, ok: false, error: String((err && err.message) || err) }),
    );
  });
  globalThis.__norvaneRelay = {
    event: (event, payload) => post({ tag: TAG, kind: "event", event, payload }),
  };
})();)js";

}  // namespace

std::string_view relay_script() {
  return kScript;
}

}  // namespace norvane::desktop::shell
