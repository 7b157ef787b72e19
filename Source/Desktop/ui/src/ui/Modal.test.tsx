import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { Modal } from "./Modal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const escape = () => act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));

it("Escape closes only the modal opened last, then the one under it", () => {
  const closeAccount = vi.fn();
  const closePassword = vi.fn();
  const view = (password: boolean) => (
    <>
      <Modal title="Account" onClose={closeAccount} />
      {password && <Modal title="Change Password" onClose={closePassword} />}
    </>
  );
  act(() => root.render(view(true)));
  escape();
  expect([closeAccount.mock.calls.length, closePassword.mock.calls.length]).toEqual([0, 1]);
  act(() => root.render(view(false)));
  escape();
  expect([closeAccount.mock.calls.length, closePassword.mock.calls.length]).toEqual([1, 1]);
});
