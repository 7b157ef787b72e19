// Gives the keyboard focus back, once a dialog or menu has gone, to the element that had it when it
// opened, so a keyboard user goes on from where they were. Focus that has moved on to something still
// on the page (a view that put it somewhere on purpose) is left where it is.
import { useEffect, useRef, type RefObject } from "react";

export function useFocusReturn(own: RefObject<HTMLElement | null>): void {
  // Read while it is first drawn, before its own parts take the focus.
  const opener = useRef<HTMLElement | null>(null);
  const read = useRef(false);
  if (!read.current) {
    read.current = true;
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }
  useEffect(() => {
    // Opened from a menu that went away as this came: the menu has given the focus back by now.
    if (!opener.current?.isConnected) {
      const now = document.activeElement;
      opener.current = now instanceof HTMLElement && !own.current?.contains(now) ? now : null;
    }
    return () => {
      const back = opener.current;
      const now = document.activeElement;
      if (back?.isConnected && back !== document.body && (now === null || now === document.body)) back.focus({ preventScroll: true });
    };
  }, [own]);
}
