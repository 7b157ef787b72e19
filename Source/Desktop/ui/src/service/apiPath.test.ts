// @vitest-environment node
import { describe, expect, it } from "vitest";
import { apiPath } from "./apiPath";

describe("apiPath", () => {
  it.each([
    [["admin", "projects", "p1", "members"], "/api/admin/projects/p1/members"],
    [["admin", "projects", "a/b", "invites"], "/api/admin/projects/a%2Fb/invites"],
    [["admin", "projects", "x?all=true", "members"], "/api/admin/projects/x%3Fall%3Dtrue/members"],
    [["admin", "projects", "x#y", "invites", "permanent"], "/api/admin/projects/x%23y/invites/permanent"],
    [["admin", "backups", "Game 2026-12-16.nrvbak", "verify"], "/api/admin/backups/Game%202026-12-16.nrvbak/verify"],
    [["builds", "100%"], "/api/builds/100%25"],
    [["builds", "a..b"], "/api/builds/a..b"],
    [["builds", 7], "/api/builds/7"],
  ])("%j gives %s", (segments, path) => {
    expect(apiPath(...segments)).toBe(path);
  });

  it.each([[""], ["."], [".."]])("refuses the segment %j", (segment) => {
    expect(() => apiPath("builds", segment)).toThrow();
  });
});
