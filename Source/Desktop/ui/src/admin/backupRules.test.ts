import { describe, expect, it } from "vitest";
import { backupMatches, checkState, jobStatusText, transferEndText, transferStatus } from "./backupRules";

describe("backup texts", () => {
  it.each([
    [{ kind: "backup" as const, name: "" }, "Game", "Backing up Game…"],
    [{ kind: "backup" as const, name: "" }, null, "Backing up the project…"],
    [{ kind: "check" as const, name: "b1" }, "Game", "Checking b1…"],
    [{ kind: "restore" as const, name: "b1" }, null, "Restoring b1…"],
  ])("job %j", (job, project, text) => expect(jobStatusText(job, project)).toBe(text));

  it.each([
    [{ id: 1, kind: "upload" as const, path: "/a.nrvbak", bytes: 0 }, "Checking /a.nrvbak · keeps going if you leave", "choose the same file again"],
    [{ id: 1, kind: "upload" as const, path: "/a.nrvbak", bytes: 5 }, "Uploading /a.nrvbak · keeps going if you leave", "choose the same file again"],
    [{ id: 1, kind: "download" as const, path: "/b.nrvbak", bytes: 0 }, "Downloading /b.nrvbak · keeps going if you leave", "download it again to the same file"],
  ])("transfer %j", (t, text, middle) => {
    const s = transferStatus(t);
    expect(s.text).toBe(text);
    expect(s.tip).toBe(`Closing this doesn't stop it. If the connection drops, ${middle} and it carries on from where it stopped.`);
  });

  it.each([
    [{ id: 1, kind: "upload" as const, path: "/a", done: true, error: "disk full" }, "Uploading /a stopped: disk full"],
    [{ id: 1, kind: "download" as const, path: "/b", done: true, error: "gone" }, "Downloading /b stopped: gone"],
    [{ id: 1, kind: "download" as const, path: "/b", done: true }, "Saved /b."],
    [{ id: 1, kind: "download" as const, path: "moon-1", to: "/home/ann/moon.nrvbak", done: true }, "Saved /home/ann/moon.nrvbak."],
    [{ id: 1, kind: "upload" as const, path: "/a", done: true }, null],
  ])("end of %j", (t, text) => expect(transferEndText(t)).toBe(text));

  it("a download started here is saved where it was asked to go", () => {
    expect(transferEndText({ id: 1, kind: "download", path: "moon-1", done: true }, "/home/ann/moon.nrvbak")).toBe("Saved /home/ann/moon.nrvbak.");
  });

  it.each([
    [{ name: "b" }, undefined, true, "◌ Checking…"],
    [{ name: "b" }, ["x"], false, "⚠ 1 problem"],
    [{ name: "b" }, ["x", "y"], false, "⚠ 2 problems"],
    [{ name: "b", verifiedAt: "2026-12-16T10:00:00Z" }, [], false, "✓ Verified · "],
    [{ name: "b" }, [], false, "● Not checked"],
  ])("check state of %j", (b, problems, checking, text) => {
    expect(checkState(b, problems, checking).text.startsWith(text)).toBe(true);
  });

  it("search looks at the name and the project", () => {
    expect(backupMatches({ name: "B-001", projectName: "Game" }, " game ")).toBe(true);
    expect(backupMatches({ name: "B-001", projectName: "Game" }, "tools")).toBe(false);
  });
});
