// Keyboard focus and navigation over a list of items: arrows move the focus, Space toggles the focused
// item's selection, Enter selects it alone.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";

export interface ListKeyboard {
  containerRef: RefObject<HTMLDivElement | null>;
  onKeyDown(e: KeyboardEvent): void;
  register(id: string, element: HTMLElement | null): void;
  focusedId: string | null;
  setFocus(id: string | null): void;
}

export function useListKeyboard(
  ids: readonly string[],
  selectedIds: ReadonlySet<string>,
  toggleSelect: (id: string) => void,
  selectSingle: (id: string) => void,
  enabled: boolean,
  scrollFallback?: (index: number) => void,
): ListKeyboard {
  const containerRef = useRef<HTMLDivElement | null>(null);
  const elements = useRef(new Map<string, HTMLElement>());
  const [focused, setFocused] = useState<string | null>(null);
  const present = focused !== null && ids.includes(focused);
  const focusedId = present ? focused : (ids.find((id) => selectedIds.has(id)) ?? ids[0] ?? null);
  useEffect(() => {
    if (focusedId !== focused) setFocused(focusedId);
  }, [focusedId, focused]);

  const register = useCallback((id: string, element: HTMLElement | null) => {
    if (element) elements.current.set(id, element);
    else elements.current.delete(id);
  }, []);

  const bringIntoView = (id: string, index: number) => {
    const run = () => {
      const el = elements.current.get(id);
      if (el) el.scrollIntoView({ block: "nearest" });
      else scrollFallback?.(index);
    };
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
    else run();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (!enabled || ids.length === 0) return;
    const index = focusedId === null ? -1 : ids.indexOf(focusedId);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = Math.max(0, Math.min(ids.length - 1, index + (e.key === "ArrowDown" ? 1 : -1)));
      setFocused(ids[next]);
      bringIntoView(ids[next], next);
    } else if ((e.key === " " || e.code === "Space") && focusedId !== null) {
      e.preventDefault();
      toggleSelect(focusedId);
    } else if (e.key === "Enter" && focusedId !== null) {
      e.preventDefault();
      selectSingle(focusedId);
    }
  };

  return { containerRef, onKeyDown, register, focusedId, setFocus: setFocused };
}
