// Buttons that a dialog's content puts into its frame's footer element.
import { createContext, useContext, type ReactNode } from "react";
import { createPortal } from "react-dom";

export const FooterSlot = createContext<HTMLElement | null>(null);

export function FooterButtons({ children }: { children?: ReactNode }) {
  const slot = useContext(FooterSlot);
  return slot ? createPortal(children, slot) : null;
}
