// The console's page-wide store: its lines and its recall list, kept while the panel is closed.
import { useSyncExternalStore } from "react";
import type { HistoryEntry } from "./commandLine";

export interface ConsoleLine {
  type: "in" | "out" | "err";
  text: string;
}

export interface ConsoleState {
  lines: ConsoleLine[];
  history: HistoryEntry[];
}

let state: ConsoleState = { lines: [], history: [] };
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
};

export function useConsole(): ConsoleState {
  return useSyncExternalStore(consoleStore.subscribe, consoleStore.get);
}
