import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { allNotices, clearNotice, visibleNotices } from "../service/notices";
import { typeInto } from "../testing/typeInto";

// Every server read and command line waits until the test answers it, so answers can come in any order.
const { pending, answer, api, command } = await vi.hoisted(async () => (await import("../testing/heldAnswers")).heldAnswers());

vi.mock("../service/useApi", () => ({ useApi: () => api, useCommand: () => command }));
vi.mock("../state/SessionProvider", () => ({ useSession: () => ({ account: { handle: "@ana" }, prefs: {} }) }));
vi.mock("../state/LimitsProvider", () => ({
  useLimits: () => ({ limits: null, refreshLimits: () => {}, openHostingPanel: () => {} }),
  limitRefusal: () => null,
}));

const { UsersPanel } = await import("./UsersPanel");
const { mountWithFooter, unmount } = await import("../testing/mount");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let mounted: ReturnType<typeof mountWithFooter>;
const users = (bob: string, cy: string) => ({
  users: [
    { handle: "@ana", displayName: "Ana", role: "admin" },
    { handle: "@bob", displayName: "Bob", role: bob },
    { handle: "@cy", displayName: "Cy", role: cy },
  ],
});
const roleShown = (name: string) =>
  [...host.querySelectorAll(".admin-box-head")].find((h) => h.querySelector(".admin-box-name")?.textContent === name)?.lastElementChild?.textContent;

function chooseRole(name: string, role: string) {
  const head = [...host.querySelectorAll<HTMLButtonElement>(".admin-box-head")].find((h) => h.querySelector(".admin-box-name")?.textContent === name)!;
  if (head.getAttribute("aria-expanded") !== "true") act(() => head.click());
  const select = host.querySelector<HTMLSelectElement>(`[aria-label="Role of ${name}"]`)!;
  act(() => {
    select.value = role;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

beforeEach(() => {
  pending.length = 0;
  mounted = mountWithFooter(<UsersPanel onChanged={() => {}} onShowDevices={() => {}} />);
  host = mounted.host;
});

afterEach(() => {
  if (mounted.host.isConnected) unmount(mounted);
  for (const n of allNotices()) clearNotice(n.key);
});

describe("reading the people again after changes", () => {
  it("keeps the newest read's people when the read after an earlier change answers last", async () => {
    await answer("GET /api/admin/users", users("member", "member"));
    chooseRole("Bob", "admin");
    await answer("setrole -- @bob admin", {});
    chooseRole("Cy", "admin");
    await answer("setrole -- @cy admin", {});
    // The read after the second change answers first, the one after the first change after it.
    await answer("GET /api/admin/users", users("admin", "admin"), "last");
    expect([roleShown("Bob"), roleShown("Cy")]).toEqual(["Admin", "Admin"]);
    await answer("GET /api/admin/users", users("admin", "member"));
    expect([roleShown("Bob"), roleShown("Cy")]).toEqual(["Admin", "Admin"]);
  });
});

describe("a read after a change that fails", () => {
  it("shows the server's message above the people it could not read again", async () => {
    await answer("GET /api/admin/users", users("member", "member"));
    chooseRole("Bob", "admin");
    await answer("setrole -- @bob admin", {});
    const read = pending.find((p) => p.what === "GET /api/admin/users")!;
    pending.splice(pending.indexOf(read), 1);
    await act(async () => read.fail({ message: "The people can't be read now.", code: "internal" }));
    expect(host.querySelector(".bl-err--block")?.textContent).toBe("The people can't be read now.");
  });
});

describe("the passwords typed in the person dialogs", () => {
  const press = (text: string) => act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === text)!.click());
  function type(label: string, text: string) {
    const field = document.querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!;
    typeInto(field, text);
  }
  const take = (what: string) => pending.splice(pending.findIndex((p) => p.what === what), 1)[0];
  // Opens the people list and asks to add @dee with the password "dee-secret".
  async function addDee() {
    await answer("GET /api/admin/users", users("member", "member"));
    press("Add Person…");
    type("@handle", "dee");
    type("Password", "dee-secret");
    type("Password again", "dee-secret");
    press("Add");
  }

  it("stay out of the page's markup after a refused and after an accepted addition, and travel in the environment", async () => {
    await addDee();
    const refused = take("adduser -- @dee");
    expect(refused.env).toEqual({ NORVANE_NEW_PASSWORD: "dee-secret" });
    await act(async () => refused.fail({ message: "That handle is taken." }));
    expect(document.querySelector(".connection-card-error")?.textContent).toBe("That handle is taken.");
    expect(document.body.innerHTML).not.toContain("dee-secret");
    press("Add");
    const accepted = take("adduser -- @dee");
    expect(accepted.env).toEqual({ NORVANE_NEW_PASSWORD: "dee-secret" });
    await act(async () => accepted.answer({}));
    expect(document.body.innerHTML).not.toContain("dee-secret");
  });

  it("a change that answers after its dialog was cancelled leaves the dialog opened in its place open", async () => {
    const title = () => document.querySelector(".app-modal-title")?.textContent;
    await addDee();
    press("Cancel");
    act(() => [...host.querySelectorAll<HTMLButtonElement>(".admin-box-head")].find((h) => h.textContent?.includes("Bob"))!.click());
    press("Reset Password…");
    expect(title()).toBe("Reset Bob's password");
    await act(async () => take("adduser -- @dee").answer({}));
    expect(title()).toBe("Reset Bob's password");
    type("New password", "bob-new");
    type("New password again", "bob-new");
    press("Reset and sign out");
    press("Cancel");
    press("Add Person…");
    await act(async () => take("password -- @bob").answer({}));
    expect(title()).toBe("Add a person");
  });

  it("pressing Add Person… again while its addition runs keeps that dialog, which closes when the addition answers", async () => {
    await addDee();
    press("Add Person…");
    await act(async () => take("adduser -- @dee").answer({}));
    expect(document.querySelector(".app-modal-title")).toBeNull();
  });

  it("a reset dialog opened for another person in place of one starts empty and sends nothing typed for the first", async () => {
    await answer("GET /api/admin/users", users("member", "member"));
    const openBox = (name: string) =>
      act(() => [...host.querySelectorAll<HTMLButtonElement>(".admin-box-head")].find((h) => h.textContent?.includes(name))!.click());
    openBox("Bob");
    openBox("Cy");
    const resetButtons = () => [...host.querySelectorAll<HTMLButtonElement>("button")].filter((b) => b.textContent === "Reset Password…");
    act(() => resetButtons()[0].click());
    type("New password", "bob-new");
    type("New password again", "bob-new");
    // The page behind the dialog can still be reached from the keyboard: Cy's reset is opened in its place.
    act(() => resetButtons()[1].click());
    expect(document.querySelector(".app-modal-title")?.textContent).toBe("Reset Cy's password");
    expect(document.querySelector<HTMLInputElement>('[aria-label="New password"]')!.value).toBe("");
    press("Reset and sign out");
    expect(pending.filter((p) => p.what === "password -- @cy")).toEqual([]);
    expect(document.querySelector(".connection-card-error")?.textContent).toBe("Enter a password.");
  });
  // A dialog left while its change runs can't tell the change's failure: the page's notices do.
  it.each([
    { name: "an addition", open: addDee, what: "adduser -- @dee", leave: "Cancel", told: ["Adding @dee failed: The server refused the change."] },
    {
      name: "a password reset",
      open: async () => {
        await answer("GET /api/admin/users", users("member", "member"));
        act(() => [...host.querySelectorAll<HTMLButtonElement>(".admin-box-head")].find((h) => h.textContent?.includes("Bob"))!.click());
        press("Reset Password…");
        type("New password", "bob-new");
        type("New password again", "bob-new");
        press("Reset and sign out");
      },
      what: "password -- @bob",
      leave: "Escape",
      told: ["Resetting Bob's password failed: The server refused the change."],
    },
    { name: "an addition still in its dialog", open: addDee, what: "adduser -- @dee", leave: null, told: [] },
  ])("$name that fails after its dialog was left is told once", async ({ open, what, leave, told }) => {
    await open();
    if (leave === "Cancel") press("Cancel");
    if (leave === "Escape") act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(document.querySelector(".app-modal-title") === null).toBe(leave !== null);
    await act(async () => take(what).fail({ message: "The server refused the change." }));
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual(told.map((text) => ["error", text, true]));
    expect(document.querySelector(".connection-card-error")?.textContent ?? null).toBe(leave === null ? "The server refused the change." : null);
  });
});

describe("changes to two people at once", () => {
  const roleBox = (name: string) => host.querySelector<HTMLSelectElement>(`[aria-label="Role of ${name}"]`)!;

  it("keep each person's role box locked until that person's own change has answered", async () => {
    await answer("GET /api/admin/users", users("member", "member"));
    chooseRole("Bob", "admin");
    chooseRole("Cy", "admin");
    expect([roleBox("Bob").disabled, roleBox("Cy").disabled]).toEqual([true, true]);
    await answer("setrole -- @bob admin", {});
    expect([roleBox("Bob").disabled, roleBox("Cy").disabled]).toEqual([false, true]);
    // A second choice for Cy while the first still runs sends nothing.
    chooseRole("Cy", "admin");
    expect(pending.filter((p) => p.what === "setrole -- @cy admin")).toHaveLength(1);
    await answer("setrole -- @cy admin", {});
    expect(roleBox("Cy").disabled).toBe(false);
  });
});

describe("a change that fails after the panel was left", () => {
  const take = (what: string) => pending.splice(pending.findIndex((p) => p.what === what), 1)[0];
  function removeBob() {
    const head = [...host.querySelectorAll<HTMLButtonElement>(".admin-box-head")].find((h) => h.textContent?.includes("Bob"))!;
    act(() => head.click());
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "Remove from Server")!.click());
    act(() => document.querySelector<HTMLButtonElement>("button.nrv-btn--danger")!.click());
  }
  // Another category chosen while the change runs: the panel can't show the failure any more.
  it.each([
    { name: "a role change", change: () => chooseRole("Bob", "admin"), what: "setrole -- @bob admin", told: "Changing Bob's role failed: The server refused the change." },
    { name: "a removal", change: removeBob, what: "deluser -- @bob", told: "Removing Bob failed: The server refused the change." },
  ])("is told once as a notice: $name", async ({ change, what, told }) => {
    await answer("GET /api/admin/users", users("member", "member"));
    change();
    const sent = take(what);
    unmount(mounted);
    await act(async () => sent.fail({ message: "The server refused the change." }));
    expect(visibleNotices().map((n) => [n.level, n.text, n.dismissable])).toEqual([["error", told, true]]);
  });

  it("is shown in the panel, not as a notice, while the panel is open", async () => {
    await answer("GET /api/admin/users", users("member", "member"));
    chooseRole("Bob", "admin");
    await act(async () => take("setrole -- @bob admin").fail({ message: "The server refused the change." }));
    expect(host.querySelector(".bl-err--block")?.textContent).toBe("The server refused the change.");
    expect(visibleNotices()).toEqual([]);
  });
});
