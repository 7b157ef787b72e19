// While a dialog of the menu bar or of a panel's header is open, the page behind it takes no focus and no
// input: the keyboard stays in the dialog instead of tabbing on to the menu bar or a panel's buttons and
// pressing them unseen. Dialogs are drawn into the document body, outside the page's root, so they stay
// usable. Holds nest; the page is given back when the last one ends.
import { createContext, useContext, useLayoutEffect } from "react";

let holders = 0;

export function holdPageInert(): () => void {
  holders += 1;
  document.getElementById("root")?.setAttribute("inert", "");
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    holders -= 1;
    if (holders === 0) document.getElementById("root")?.removeAttribute("inert");
  };
}

// Around a dialog that keeps the page while it is open: its frames hold the page only while they are
// drawn, so a dialog that has nothing to show yet leaves the page usable.
export const HoldsPage = createContext(false);

export function usePageHold(): void {
  const holds = useContext(HoldsPage);
  // A layout effect, so the page is given back before a closed dialog returns the focus to its opener.
  useLayoutEffect(() => (holds ? holdPageInert() : undefined), [holds]);
}
