// The console's page-wide store: its lines, its recall list and whether a command runs, kept while the
// panel is closed, so a panel shown again waits for the command still running before it takes another.
import { useSyncExternalStore } from "react";
import type { HistoryEntry } from "./commandLine";

export interface ConsoleLine {
  type: "in" | "out" | "err";
  text: string;
}

export interface ConsoleState {
  lines: ConsoleLine[];
  history: HistoryEntry[];
  busy: boolean;
}

let state: ConsoleState = { lines: [], history: [], busy: false };
const listeners = new Set<() => void>();

function set(next: ConsoleState): void {
  state = next;
  for (const l of [...listeners]) l();
}

export const consoleStore = {
  get: () => state,
  subscribe(listener: () => void) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  addLine(line: ConsoleLine) {
    set({ ...state, lines: [...state.lines, line] });
  },
  addHistory(entry: HistoryEntry) {
    set({ ...state, history: [...state.history, entry] });
  },
  setBusy(busy: boolean) {
    if (state.busy !== busy) set({ ...state, busy });
  },
};

export function useConsole(): ConsoleState {
  return useSyncExternalStore(consoleStore.subscribe, consoleStore.get);
}
