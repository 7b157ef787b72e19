// A small terminal: command lines run by the service in the current workspace, answered with the text
// the command line would print; values a command asks for are asked in place.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { daemonOpRaw, type Envelope } from "../service/daemon";
import { rejectionText } from "../service/errors";
import { useDaemon } from "../state/DaemonProvider";
import { useSession } from "../state/SessionProvider";
import { consoleAsk, prepareLine, withOption, type ConsoleAsk } from "./commandLine";
import { consoleStore, useConsole } from "./consoleStore";

interface PendingAsk {
  ask: ConsoleAsk;
  argv: string[];
  env: Record<string, string>;
  // The folder the command ran in: the server it works on follows from it, so the answer goes there
  // even when another workspace became current meanwhile.
  cwd: string;
}

interface CommandReply {
  data?: Envelope;
  text?: string;
}

export function ConsolePanel() {
  const { lines, history, busy } = useConsole();
  const { current } = useDaemon();
  const { serverName, workspace, handle } = useSession();
  const [input, setInput] = useState("");
  const [pending, setPending] = useState<PendingAsk | null>(null);
  const [cursor, setCursor] = useState<number | null>(null);
  const container = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const askField = useRef<HTMLInputElement>(null);
  // An ask lives only in the panel: when the panel closes (or is closed before the ask arrives) the
  // command is dropped, and the console says so rather than leaving the echoed line without an end.
  const onScreen = useRef(true);
  const asking = useRef(false);
  asking.current = pending !== null;
  useEffect(() => {
    onScreen.current = true;
    return () => {
      onScreen.current = false;
      if (asking.current) consoleStore.addLine({ type: "err", text: "Cancelled." });
    };
  }, []);

  useEffect(() => {
    const el = container.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines.length, pending]);
  useEffect(() => {
    if (pending) askField.current?.focus();
  }, [pending]);

  async function run(argv: string[], env: Record<string, string>, cwd: string = current ?? "/") {
    consoleStore.setBusy(true);
    try {
      const reply = (await daemonOpRaw({ op: "command", argv, cwd, env, text: true })) as CommandReply;
      const envelope: Envelope = reply.data ?? {};
      const text = typeof reply.text === "string" ? reply.text : "";
      const askName = envelope.ok !== true ? (envelope.data as { ask?: unknown } | null | undefined)?.ask : undefined;
      const ask = consoleAsk(askName);
      if (ask) {
        if (onScreen.current) setPending({ ask, argv, env, cwd });
        else consoleStore.addLine({ type: "err", text: "Cancelled." });
        return;
      }
      if (envelope.ok === true) {
        if (text !== "") consoleStore.addLine({ type: "out", text });
      } else {
        consoleStore.addLine({ type: "err", text: `${text !== "" ? text : (envelope.error ?? "")} (exit ${envelope.code ?? 1})` });
      }
    } catch (error) {
      consoleStore.addLine({ type: "err", text: rejectionText(error) });
    } finally {
      consoleStore.setBusy(false);
      setTimeout(() => field.current?.focus(), 0);
    }
  }

  function enter() {
    const typed = input.trim();
    if (typed === "" || busy) return;
    const recalled = cursor !== null ? (history[cursor] ?? null) : null;
    setInput("");
    setCursor(null);
    const line = prepareLine(typed, recalled);
    if (!line.ok) {
      consoleStore.addLine({ type: "in", text: typed });
      consoleStore.addLine({ type: "err", text: line.message });
      return;
    }
    const shown = line.shown.join(" ");
    consoleStore.addHistory({ text: shown, words: line.words });
    consoleStore.addLine({ type: "in", text: shown });
    void run(line.argv, line.env);
  }

  function onKey(e: KeyboardEvent<HTMLInputElement>) {
    if (e.key === "Enter") {
      e.preventDefault();
      enter();
    } else if (e.key === "ArrowUp" && history.length > 0) {
      e.preventDefault();
      const next = cursor === null ? history.length - 1 : Math.max(0, cursor - 1);
      setCursor(next);
      setInput(history[next].text);
    } else if (e.key === "ArrowDown" && cursor !== null) {
      e.preventDefault();
      if (cursor + 1 >= history.length) {
        setCursor(null);
        setInput("");
      } else {
        setCursor(cursor + 1);
        setInput(history[cursor + 1].text);
      }
    }
  }

  function onAskKey(e: KeyboardEvent<HTMLInputElement>) {
    if (!pending) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setPending(null);
      consoleStore.addLine({ type: "err", text: "Cancelled." });
      return;
    }
    if (e.key !== "Enter") return;
    e.preventDefault();
    const given = askField.current?.value ?? "";
    const { ask, argv, env, cwd } = pending;
    setPending(null);
    if (given === "") {
      consoleStore.addLine({ type: "err", text: "Cancelled." });
      return;
    }
    if (ask.env) void run(argv, { ...env, [ask.env]: given }, cwd);
    else void run(withOption(argv, ask.option ?? "", given), env, cwd);
  }

  // A click that ends selecting some output leaves the selection to be copied: moving the focus into
  // the field would drop it.
  function focusOnClick() {
    if (pending) return;
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed && selection.toString() !== "") return;
    field.current?.focus();
  }

  const banner =
    "Connected to " +
    (serverName ?? "the server") +
    (workspace?.project ? ` / ${workspace.project}` : "") +
    (handle ? ` as ${handle}` : "");
  return (
    <div className="console-container" ref={container} onClick={focusOnClick}>
      <div className="console-banner">{banner}</div>
      <div className="console-modules">Type "help" for a list of commands.</div>
      {lines.map((line, i) => (
        <div
          key={i}
          className={`console-line${line.type === "in" ? " console-line--input" : line.type === "err" ? " console-line--error" : ""}`}
        >
          {line.type === "in" ? `> ${line.text}` : line.text}
        </div>
      ))}
      {pending ? (
        <div key="ask" className="console-prompt">
          <span className="console-prompt-symbol">{pending.ask.label}:</span>
          {/* Read when Enter is pressed, not held by the view: a field whose value the view sets also
              carries it as a markup attribute, where a password must not be written. */}
          <input
            ref={askField}
            className="console-input"
            aria-label={pending.ask.label}
            type={pending.ask.masked ? "password" : "text"}
            spellCheck={false}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            onKeyDown={onAskKey}
          />
        </div>
      ) : (
        <div key="command" className="console-prompt">
          <span className="console-prompt-symbol">&gt;</span>
          <input
            ref={field}
            className="console-input"
            aria-label="Command"
            value={input}
            disabled={busy}
            spellCheck={false}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKey}
          />
        </div>
      )}
    </div>
  );
}
