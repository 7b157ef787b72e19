// Gives the keyboard focus back, once a dialog has gone, to the element that had it when the dialog
// opened, so a keyboard user goes on from where they were. Focus that has moved on to something still
// on the page (a dialog that put it somewhere on purpose) is left where it is.
import { useEffect, useState } from "react";

export function useFocusReturn(): void {
  // Read while the dialog is first drawn, before its own parts take the focus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  useEffect(
    () => () => {
      const now = document.activeElement;
      if (opener?.isConnected && opener !== document.body && (now === null || now === document.body)) opener.focus({ preventScroll: true });
    },
    [opener],
  );
}
