// The page's one road to the desktop program: backend commands (one answer each), events pushed by the
// backend, and the window shell's own operations (window controls, dialogs, opener, clipboard, file drops).
// Inside the desktop window the shell's relay marks the document and carries the messages; outside it
// (a plain browser, the page's tests) `inDesktopShell` is false and calls reject.

export type Unlisten = () => void;

export interface MessageOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// A file drag over the window: `paths` of the dragged items, `position` in physical pixels (absent
// when the shell gives none).
export interface FileDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
  position?: { x: number; y: number };
}

export interface WindowControls {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Promise<Unlisten>;
}

export interface Shell {
  // Whether the page runs inside the desktop window.
  readonly inDesktopShell: boolean;
  // Whether the window has no system controls, so the page must draw minimise, maximise and close itself.
  readonly drawsOwnWindowControls: boolean;
  // Calls a backend command: resolves with its answer or rejects with its failure text (a string).
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Listens to a backend event; events emitted before listening are not replayed.
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  // The window operations, or none outside the desktop window.
  readonly windowControls: WindowControls | null;
  // Starts moving the window with the pointer (from a press on the page's drag region).
  startDragging(): Promise<void>;
  message(text: string, options?: MessageOptions): Promise<void>;
  // The chosen path (a list with `multiple`), or null when cancelled.
  open(options?: OpenOptions): Promise<string | string[] | null>;
  save(options?: SaveOptions): Promise<string | null>;
  revealItemInDir(paths: string | string[]): Promise<void>;
  writeClipboardText(text: string): Promise<void>;
  onFileDrop(handler: (event: FileDropEvent) => void): Promise<Unlisten>;
}

// ------------------------------------------------------------------ the relay's message shapes

const TAG = "norvane-shell";

interface CallMessage {
  tag: typeof TAG;
  kind: "call";
  id: number;
  command: string;
  args: Record<string, unknown>;
}

interface ReplyMessage {
  tag: typeof TAG;
  kind: "reply";
  id: number;
  ok: boolean;
  value?: unknown;
  error?: string;
}

interface EventMessage {
  tag: typeof TAG;
  kind: "event";
  event: string;
  payload: unknown;
}

type IncomingMessage = ReplyMessage | EventMessage;

function isIncoming(data: unknown): data is IncomingMessage {
  if (typeof data !== "object" || data === null) return false;
  const m = data as { tag?: unknown; kind?: unknown };
  return m.tag === TAG && (m.kind === "reply" || m.kind === "event");
}

// The names of the shell's own operations (the backend's commands have plain names).
export const shellOps = {
  minimize: "shell:window.minimize",
  toggleMaximize: "shell:window.toggleMaximize",
  close: "shell:window.close",
  isMaximized: "shell:window.isMaximized",
  startDragging: "shell:window.startDragging",
  message: "shell:dialog.message",
  open: "shell:dialog.open",
  save: "shell:dialog.save",
  reveal: "shell:opener.revealItemInDir",
  clipboardWrite: "shell:clipboard.writeText",
} as const;

// Events the shell itself emits.
export const shellEvents = {
  resized: "shell:window-resized",
  fileDrop: "shell:file-drop",
} as const;

// Builds the shell's operations on top of a call and a listen function; the real shell and the fake share it.
export function shellOver(
  inDesktopShell: boolean,
  drawsOwnWindowControls: boolean,
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>,
  listen: <T>(event: string, handler: (payload: T) => void) => Promise<Unlisten>,
): Shell {
  const op = <T>(name: string, args?: Record<string, unknown>) => invoke<T>(name, args);
  const windowControls: WindowControls | null = inDesktopShell
    ? {
        minimize: () => op<void>(shellOps.minimize),
        toggleMaximize: () => op<void>(shellOps.toggleMaximize),
        close: () => op<void>(shellOps.close),
        isMaximized: () => op<boolean>(shellOps.isMaximized),
        onResized: (handler) => listen<unknown>(shellEvents.resized, () => handler()),
      }
    : null;
  return {
    inDesktopShell,
    drawsOwnWindowControls,
    invoke,
    listen,
    windowControls,
    startDragging: () => op<void>(shellOps.startDragging),
    message: (text, options) => op<void>(shellOps.message, { text, ...options }),
    open: (options) => op<string | string[] | null>(shellOps.open, { ...options }),
    save: (options) => op<string | null>(shellOps.save, { ...options }),
    revealItemInDir: (paths) => op<void>(shellOps.reveal, { paths: Array.isArray(paths) ? paths : [paths] }),
    writeClipboardText: (text) => op<void>(shellOps.clipboardWrite, { text }),
    onFileDrop: (handler) =>
      inDesktopShell ? listen<FileDropEvent>(shellEvents.fileDrop, handler) : Promise.resolve(() => {}),
  };
}

// ------------------------------------------------------------------ the real shell

function createDesktopShell(): Shell {
  const root = typeof document === "undefined" ? null : document.documentElement;
  const inShell = root?.dataset.norvaneShell === "1";
  const ownControls = inShell && root?.dataset.norvaneWindowControls === "page";
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let nextId = 1;

  if (inShell) {
    window.addEventListener("message", (e: MessageEvent) => {
      if (e.source !== window || !isIncoming(e.data)) return;
      const m = e.data;
      if (m.kind === "reply") {
        const p = pending.get(m.id);
        if (!p) return;
        pending.delete(m.id);
        if (m.ok) p.resolve(m.value);
        else p.reject(m.error ?? "");
      } else {
        for (const handler of [...(listeners.get(m.event) ?? [])]) handler(m.payload);
      }
    });
  }

  function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!inShell) return Promise.reject(`not inside the desktop window: ${command}`);
    const id = nextId++;
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      const message: CallMessage = { tag: TAG, kind: "call", id, command, args };
      window.postMessage(message, "*");
    });
  }

  function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return Promise.resolve(() => {
      set.delete(h);
    });
  }

  return shellOver(inShell, ownControls, invoke, listen);
}

let current: Shell | null = null;

// The page's shell: the desktop window's, or the one a test installed.
export function shell(): Shell {
  current ??= createDesktopShell();
  return current;
}

// Replaces the shell (the page's tests install a fake); none goes back to the real one.
export function setShell(next: Shell | null): void {
  current = next;
}
