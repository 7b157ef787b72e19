// @vitest-environment node
import { describe, expect, it } from "vitest";
import { chooseCurrent, chooseSession, visibleWorkspaces, type ServerEntry, type WorkspaceEntry } from "./workspaces";

const S = "https://studio.example";
const ws = (root: string, user: string | null, host = S): WorkspaceEntry => ({ root, host, user, project: "P", projectId: "p" });

describe("visibleWorkspaces", () => {
  it.each<[string, ServerEntry[], WorkspaceEntry[], string[]]>([
    ["no user on the workspace", [{ host: S, user: "ada", signedIn: true }], [ws("/a", null)], ["/a"]],
    ["the server not signed in", [{ host: S, user: "bob", signedIn: false }], [ws("/a", "ada")], ["/a"]],
    ["signed in as the same user, any case", [{ host: S, user: "ADA", signedIn: true }], [ws("/a", "ada")], ["/a"]],
    ["signed in as someone else", [{ host: S, user: "bob", signedIn: true }], [ws("/a", "ada"), ws("/b", "bob")], ["/b"]],
  ])("%s", (_n, servers, workspaces, roots) => expect(visibleWorkspaces(servers, workspaces).map((w) => w.root)).toEqual(roots));
});

describe("chooseCurrent", () => {
  const visible = [ws("/a", null), ws("/b", null)];
  it.each<[string | null, WorkspaceEntry[], string | null]>([
    ["-", visible, null],
    [null, visible, "/a"],
    ["/b", visible, "/b"],
    ["/hidden", visible, "/a"],
    [null, [], null],
  ])("stored %s gives %s", (stored, v, want) => expect(chooseCurrent(stored, v)).toBe(want));
});

describe("chooseSession", () => {
  const servers: ServerEntry[] = [
    { host: "https://other", user: "zed", signedIn: true },
    { host: S, user: "bob", signedIn: false },
    { host: S, user: "Ada", signedIn: true, retryAfter: 5 },
  ];
  it("takes the workspace's server and the entry of its user", () => {
    const c = chooseSession(servers, [ws("/a", "ada")], "/a");
    expect(c.server).toBe(S);
    expect(c.entry).toBe(servers[2]);
  });
  it("without a workspace, the first signed-in entry", () => {
    expect(chooseSession(servers, [], null)).toEqual({ workspace: null, entry: servers[0], server: "https://other" });
    expect(chooseSession([], [], null)).toEqual({ workspace: null, entry: null, server: null });
  });
});
