// Plays the desktop shell's relay inside the page for the browser tests and the page benchmark: marks the
// document as shown by the shell, answers the page's calls from a scenario, records them, and pushes
// events. Installed as an init script before the page's own script runs; the scenario is in
// window.__scenario (set by an earlier init script) and can be changed while the page runs.
(() => {
  const TAG = "norvane-shell";
  // The root element may not exist yet when an init script runs.
  const mark = () => {
    const root = document.documentElement;
    if (!root) return false;
    root.dataset.norvaneShell = "1";
    root.dataset.norvaneWindowControls = "page";
    return true;
  };
  if (!mark()) {
    const observer = new MutationObserver(() => mark() && observer.disconnect());
    observer.observe(document, { childList: true });
  }
  const scenario = window.__scenario || {};
  const calls = [];
  // Beside each call: whether it has been answered (a held or pending one is not).
  const answered = [];
  const post = (message) => window.postMessage(message, "*");
  const wait = () => new Promise(() => {});
  const reply = (data) => ({ ok: true, data });
  const held = {};
  // A list of answers is a queue: each call takes the next, the last one stays.
  const next = (answer) => (Array.isArray(answer) ? (answer.length > 1 ? answer.shift() : answer[0]) : answer);

  function daemonReply(op) {
    const s = window.__scenario;
    if (op.op === "api") {
      const key = `${op.method} ${op.path}`;
      // An exact path first, then the path without its query.
      const api = s.api || {};
      const answer = next(api[key] !== undefined ? api[key] : api[`${op.method} ${String(op.path).split("?")[0]}`]);
      if (answer === undefined) return reply({ status: 404, body: { error: "no such thing", code: "not-found" } });
      // "hold": the reply waits until the test releases it by the call's method and path.
      if (answer === "hold") return new Promise((ok) => (held[key] ??= []).push(ok));
      return reply(answer);
    }
    if (op.op === "command") {
      const key = op.argv.filter((a) => a !== "--json").join(" ");
      const envelope = next((s.commands || {})[key]);
      // "hold": the command waits until the test releases it by its arguments (without "--json") with an envelope.
      if (envelope === "hold") return new Promise((ok) => (held[key] ??= []).push((value) => ok(reply(value))));
      const answer = reply(envelope === undefined ? { code: 0, ok: true, data: {}, error: null } : envelope);
      // A request for the text answer gets the scenario's text beside the envelope.
      return op.text ? { ...answer, text: (s.texts || {})[key] ?? "" } : answer;
    }
    const answer = next((s.ops || {})[op.op]);
    // "hold": the reply waits until the test releases it.
    if (answer === "hold") return new Promise((ok) => (held[op.op] ??= []).push(ok));
    return answer === undefined ? reply(null) : answer;
  }

  function answer(command, args) {
    const s = window.__scenario;
    // Backend commands the scenario answers itself: a value, {reject: text} or {pending: true}.
    const own = (s.backend || {})[command];
    if (own !== undefined) {
      if (own && own.pending) return wait();
      if (own && own.reject !== undefined) return Promise.reject(own.reject);
      return own;
    }
    // With `bridge` set, the service requests go to a real service through the test's bridge.
    if (command === "daemon_status") return s.bridge ? window.__bridgeStatus() : s.status === "pending" ? wait() : s.status;
    if (command === "daemon") return s.bridge ? window.__bridgeRequest(args.op) : daemonReply(args.op);
    if (command === "engine_capabilities") return { enabled: false, reason: null };
    if (command === "engine_cli_status") return s.cli || { found: null, compatible: false };
    if (command === "shell:window.isMaximized") return false;
    if (command.startsWith("shell:")) return (s.shell || {})[command] ?? null;
    return Promise.reject(`Command ${command} not found`);
  }

  window.addEventListener("message", (e) => {
    if (e.source !== window) return;
    const m = e.data;
    if (!m || m.tag !== TAG || m.kind !== "call") return;
    const n = calls.push({ command: m.command, args: JSON.parse(JSON.stringify(m.args || {})) }) - 1;
    answered[n] = false;
    Promise.resolve()
      .then(() => answer(m.command, m.args || {}))
      .then(
        (value) => post({ tag: TAG, kind: "reply", id: m.id, ok: true, value }),
        (error) => post({ tag: TAG, kind: "reply", id: m.id, ok: false, error: String(error) }),
      )
      .finally(() => (answered[n] = true));
  });

  window.__scenario = scenario;
  window.__fake = {
    calls,
    answered,
    emit: (event, payload) => post({ tag: TAG, kind: "event", event, payload }),
    release: (op, value) => (held[op] || []).splice(0).forEach((ok) => ok(value)),
    set: (key, value) => {
      window.__scenario[key] = value;
    },
  };
})();
