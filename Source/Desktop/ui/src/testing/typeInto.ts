import { act } from "react";

// Types the text into the field as the user would: through the element's own value setter and an input
// event, so that React's change handler sees it.
export function typeInto(field: HTMLInputElement, text: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    set.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
