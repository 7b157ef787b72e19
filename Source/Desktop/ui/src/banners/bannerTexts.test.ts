import { describe, expect, it } from "vitest";
import { serverDisplayName, serviceBannerText, storageNotice } from "./bannerTexts";

describe("service banner", () => {
  it.each<[boolean, number, string | null, string | null]>([
    [true, 1, null, null],
    [false, 0, null, "Norvane's background service is starting…"],
    [false, 0, "the Norvane daemon didn't answer", "the Norvane daemon didn't answer"],
    [false, 2, null, "Reconnecting to Norvane's background service…"],
    [false, 2, "gone", "Reconnecting to Norvane's background service… gone"],
  ])("connected %s, generation %s, problem %s", (c, g, p, text) => expect(serviceBannerText(c, g, p)).toBe(text));
});

describe("server name", () => {
  it.each<[string | null, string | null, string | null]>([
    ["Studio", "https://s.example", "Studio"],
    [null, "https://s.example:8443", "s.example:8443"],
    [null, "http://s.example", "s.example"],
    [null, null, null],
  ])("%s / %s", (name, server, shown) => expect(serverDisplayName(name, server)).toBe(shown));
});

describe("storage banner", () => {
  const GB = 1024 ** 3;
  it.each([
    { name: "no warning", limits: { storage: { warn: false } }, want: null },
    {
      name: "84% on a plain server",
      limits: { storage: { warn: true, basis: "quota", usedBytes: 84 * GB, limitBytes: 100 * GB } },
      want: { step: "quota:16", text: "This server has used 84% of its storage limit. Free some space soon.", withAction: false },
    },
    {
      name: "85% on a managed server with a manage page",
      limits: { managed: true, manageUrl: "https://host/manage", storage: { warn: true, basis: "quota", usedBytes: 85 * GB, limitBytes: 100 * GB } },
      want: { step: "quota:17", text: "This organization has used 85% of its storage.", withAction: true },
    },
    {
      name: "no limit",
      limits: { managed: true, storage: { warn: true, basis: "quota", usedBytes: 5 } },
      want: { step: "quota:20", text: "This organization has used 100% of its storage.", withAction: false },
    },
    {
      name: "low disk",
      limits: { storage: { warn: true, basis: "disk", freeBytes: 1536 * 1024 * 1024 } },
      want: { step: "disk", text: "This server is running low on disk space (1.5 GB left). Free some space soon.", withAction: false },
    },
  ])("$name", ({ limits, want }) => expect(storageNotice(limits)).toEqual(want));
});
