// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import { classifyError, clearConnectionNotices, panelErrorText } from "./classifyError";
import type { PageError } from "./errors";
import { allNotices, clearNotice, setNotice } from "./notices";

beforeEach(() => {
  for (const n of allNotices()) clearNotice(n.key);
});

describe("classifyError", () => {
  it.each<[string, PageError, string | null]>([
    ["unreachable", { message: "the server can't be reached", code: "unreachable" }, "server"],
    ["client version", { message: "update the app", code: "client-version" }, "server"],
    ["untrusted", { message: "not trusted", code: "untrusted" }, "server"],
    ["exit code 4", { message: "offline", exit: 4 }, "server"],
    ["not signed in", { message: "x", code: "not-signed-in" }, "signin"],
    ["exit code 3", { message: "x", exit: 3 }, "signin"],
    ["a panel's own failure", { message: "no such file", code: "not-found", status: 404 }, null],
  ])("%s", (_name, error, key) => {
    const same = classifyError(error);
    expect(same).toBe(error);
    expect(same.general === true).toBe(key !== null);
    expect(allNotices().map((n) => n.key)).toEqual(key ? [key] : []);
    expect(panelErrorText(same)).toBe(key ? null : error.message);
  });

  it("capitalises the server notice and offers sign-in on the signin notice", () => {
    classifyError({ message: "the server can't be reached", code: "unreachable" });
    classifyError({ message: "x", exit: 3 });
    const [server, signin] = allNotices();
    expect(server).toMatchObject({ key: "server", level: "error", text: "The server can't be reached" });
    expect(signin).toMatchObject({
      key: "signin",
      level: "warning",
      text: "You aren't signed in to this server.",
      action: { label: "Sign In", modal: "connections" },
    });
    clearConnectionNotices();
    expect(allNotices()).toEqual([]);
  });

  it("adds no signin notice while the signed-out banner is up, but still marks the error general", () => {
    setNotice("session", { level: "warning", text: "You aren't signed in to Studio." });
    const e = classifyError<PageError>({ message: "x", exit: 3 });
    expect(e.general).toBe(true);
    expect(allNotices().map((n) => n.key)).toEqual(["session"]);
  });

  it("panelErrorText of nothing is none", () => {
    expect(panelErrorText(null)).toBeNull();
  });
});
