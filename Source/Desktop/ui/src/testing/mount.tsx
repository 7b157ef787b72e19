import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { FooterSlot } from "../ui/FooterButtons";

export interface Mounted {
  host: HTMLDivElement;
  // Where the panel puts its footer buttons.
  slot: HTMLDivElement;
  root: Root;
}

// Renders a panel into a host element of the document, with a footer slot of its own beside it.
export function mountWithFooter(node: ReactNode): Mounted {
  const host = document.createElement("div");
  const slot = document.createElement("div");
  document.body.append(host, slot);
  const root = createRoot(host);
  act(() => root.render(<FooterSlot.Provider value={slot}>{node}</FooterSlot.Provider>));
  return { host, slot, root };
}

export function unmount({ host, slot, root }: Mounted) {
  act(() => root.unmount());
  host.remove();
  slot.remove();
}
