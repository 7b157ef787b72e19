// @vitest-environment node
import { describe, expect, it } from "vitest";
import { layoutsText, loadLayouts } from "./layoutStorage";
import { defaultLayout, type LayoutNode } from "./layoutTree";

const custom: LayoutNode = { type: "split", direction: "vertical", ratio: 0.3, first: { type: "leaf", panelId: "history" }, second: { type: "leaf", panelId: "repo" } };
const admin: LayoutNode = { type: "split", direction: "horizontal", ratio: 0.5, first: { type: "leaf", panelId: "admin" }, second: { type: "leaf", panelId: "console" } };
const org: LayoutNode = { type: "leaf", panelId: "members" };
const store = (entries: Record<string, unknown>) => (key: string) => (key in entries ? (typeof entries[key] === "string" ? (entries[key] as string) : JSON.stringify(entries[key])) : null);

describe("loadLayouts", () => {
  it.each([
    {
      name: "nothing stored",
      stored: {},
      want: { revision: defaultLayout("revision"), organization: defaultLayout("organization"), administration: defaultLayout("administration") },
    },
    {
      name: "current key, current versions",
      stored: { "nrv-layouts": { versions: { revision: 1, organization: 3, administration: 2 }, layouts: { revision: custom, organization: org, administration: admin } } },
      want: { revision: custom, organization: org, administration: admin },
    },
    {
      name: "current key, an outdated page version",
      stored: { "nrv-layouts": { versions: { revision: 1, organization: 2, administration: 2 }, layouts: { revision: custom, organization: org, administration: admin } } },
      want: { revision: custom, organization: defaultLayout("organization"), administration: admin },
    },
    {
      name: "the v3 key: revision kept, the others at their defaults",
      stored: { "nrv-layout-v3": { revision: custom, organization: org, administration: admin } },
      want: { revision: custom, organization: defaultLayout("organization"), administration: defaultLayout("administration") },
    },
    {
      name: "the v4 key wins over v3",
      stored: { "nrv-layout-v4": { revision: custom, organization: org, administration: admin }, "nrv-layout-v3": {} },
      want: { revision: custom, organization: org, administration: admin },
    },
    {
      name: "a current key without versions falls back to the older keys",
      stored: { "nrv-layouts": { layouts: {} }, "nrv-layout-v3": { revision: custom } },
      want: { revision: custom, organization: defaultLayout("organization"), administration: defaultLayout("administration") },
    },
    {
      name: "an older key holding a bare node is not a layouts object",
      stored: { "nrv-layout-v4": custom },
      want: { revision: defaultLayout("revision"), organization: defaultLayout("organization"), administration: defaultLayout("administration") },
    },
    {
      name: "text that is not JSON",
      stored: { "nrv-layouts": "{oops", "nrv-layout-v4": "[" },
      want: { revision: defaultLayout("revision"), organization: defaultLayout("organization"), administration: defaultLayout("administration") },
    },
    {
      name: "a stored tree is cleaned",
      stored: { "nrv-layouts": { versions: { revision: 1, organization: 3, administration: 2 }, layouts: { revision: { ...custom, second: { type: "leaf", panelId: "history" } } } } },
      want: { revision: { type: "leaf", panelId: "history" }, organization: defaultLayout("organization"), administration: defaultLayout("administration") },
    },
  ])("$name", ({ stored, want }) => expect(loadLayouts(store(stored))).toEqual(want));

  it("saves under the current key with the current versions", () => {
    const layouts = loadLayouts(store({ "nrv-layout-v3": { revision: custom } }));
    expect(JSON.parse(layoutsText(layouts))).toEqual({ versions: { revision: 1, organization: 3, administration: 2 }, layouts });
  });
});
