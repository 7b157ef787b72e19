import { beforeAll, describe, expect, it } from "vitest";
import { createFakeShell, type FakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { avatarDataUrl, forgetAvatar, loadAvatar } from "./avatars";

let fake: FakeShell;
let answer: unknown;
beforeAll(() => {
  fake = createFakeShell();
  fake.handle("daemon", () => answer);
  setShell(fake);
});

describe("avatarDataUrl", () => {
  it.each<[unknown, unknown, string | null]>([
    ["image/png", "iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["image/jpeg", "AAAA", "data:image/jpeg;base64,AAAA"],
    ["image/webp", "AAAA", "data:image/webp;base64,AAAA"],
    ["image/gif", "AAAA", "data:image/gif;base64,AAAA"],
    ["IMAGE/PNG", "AAAA", "data:image/png;base64,AAAA"],
    ["image/png; charset=binary", "AAAA", null],
    ["image/svg+xml", "PHN2Zz4=", null],
    ["text/html", "PGI+", null],
    ['image/png;base64,"><script>', "AAAA", null],
    ["image/png", "AA\"><b>", null],
    [undefined, "AAAA", null],
  ])("%s", (type, data, url) => expect(avatarDataUrl(type, data)).toBe(url));
});

describe("loadAvatar", () => {
  it("asks once per person, caches a missing picture too, and asks again after forgetAvatar", async () => {
    answer = { id: 1, ok: true, data: { status: 200, contentType: "image/png", base64: "AAAA" } };
    const [a, b] = await Promise.all([loadAvatar("https://s", "ada lovelace"), loadAvatar("https://s", "ada lovelace")]);
    expect(a).toBe("data:image/png;base64,AAAA");
    expect(b).toBe(a);
    expect(fake.calls.map((c) => c.args.op)).toEqual([
      { op: "api", server: "https://s", method: "GET", path: "/api/avatars/ada%20lovelace", binary: true },
    ]);
    answer = { id: 1, ok: true, data: { status: 404 } };
    expect(await loadAvatar("https://s", "bob")).toBeNull();
    expect(await loadAvatar("https://s", "bob")).toBeNull();
    expect(fake.calls).toHaveLength(2);
    forgetAvatar("https://s", "bob");
    answer = { id: 1, ok: false, error: "not signed in to that server" };
    expect(await loadAvatar("https://s", "bob")).toBeNull();
    expect(fake.calls).toHaveLength(3);
  });
});
