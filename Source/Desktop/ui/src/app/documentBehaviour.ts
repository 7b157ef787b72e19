// Document-wide habits of the page: no web-view context menu, and no auto-correction, auto-capitalisation
// or spell checking in any text entry, present or added later.
const NOT_TEXT = new Set(["checkbox", "radio", "button", "file", "range", "color", "submit", "reset"]);

function quieten(el: Element): void {
  const isText =
    el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && !NOT_TEXT.has((el.getAttribute("type") ?? "text").toLowerCase()));
  if (!isText) return;
  el.setAttribute("autocorrect", "off");
  el.setAttribute("autocapitalize", "off");
  el.setAttribute("spellcheck", "false");
}

function quietenAll(root: ParentNode): void {
  if (root instanceof Element) quieten(root);
  root.querySelectorAll("input, textarea").forEach(quieten);
}

export function installDocumentBehaviour(): () => void {
  const noMenu = (e: Event) => e.preventDefault();
  document.addEventListener("contextmenu", noMenu);
  quietenAll(document);
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      r.addedNodes.forEach((n) => n instanceof Element && quietenAll(n));
      if (r.type === "attributes" && r.target instanceof Element) quieten(r.target);
    }
  });
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["type"] });
  return () => {
    document.removeEventListener("contextmenu", noMenu);
    observer.disconnect();
  };
}
