import { describe, expect, it } from "vitest";
import { ADMIN_CATEGORY_KEY, storedAdminCategory } from "./categories";
import { badPreferenceMessage, changedSet, checkFailures, numberFieldValue, saveTip, sentence, visibleSections } from "./preferences";

const saved = { name: "Studio", maxDevicesPerUser: 3, onlineWindowSeconds: 120, inviteCodesEnabled: true, membersScope: "project" };

describe("preference checks (only changed keys)", () => {
  it.each([
    [{ name: "Studio" }, {}],
    [{ name: "  " }, { name: "Must be 1 to 64 characters with no control characters." }],
    [{ name: "x".repeat(64) }, {}],
    [{ name: "x".repeat(65) }, { name: "Must be 1 to 64 characters with no control characters." }],
    [{ name: "A\u0007B" }, { name: "Must be 1 to 64 characters with no control characters." }],
    [{ name: "Tab\u007f" }, { name: "Must be 1 to 64 characters with no control characters." }],
    [{ maxDevicesPerUser: "" }, { maxDevicesPerUser: "Must be a whole number from 1 to 10000." }],
    [{ maxDevicesPerUser: 0 }, { maxDevicesPerUser: "Must be a whole number from 1 to 10000." }],
    [{ maxDevicesPerUser: 10000 }, {}],
    [{ maxDevicesPerUser: 2.5 }, { maxDevicesPerUser: "Must be a whole number from 1 to 10000." }],
    [{ onlineWindowSeconds: 9 }, { onlineWindowSeconds: "Must be a whole number from 10 to 3600." }],
    [{ onlineWindowSeconds: 3600 }, {}],
    [{ onlineWindowSeconds: Number.NaN }, { onlineWindowSeconds: "Must be a whole number from 10 to 3600." }],
  ])("%j gives %j", (edit, failures) => {
    expect(checkFailures(saved, { ...saved, ...edit })).toEqual(failures);
  });

  it("does not check a key the server already holds, even when it would fail", () => {
    const odd = { ...saved, maxDevicesPerUser: 0 };
    expect(checkFailures(odd, { ...odd })).toEqual({});
  });

  it.each([
    [0, undefined],
    [1, "Fix 1 value before saving."],
    [2, "Fix 2 values before saving."],
  ])("save tip for %i failures", (n, tip) => expect(saveTip(n)).toBe(tip));
});

describe("changed set of a save", () => {
  it.each([
    [{ onlineWindowSeconds: 300 }, { onlineWindowSeconds: 300 }],
    [{ onlineWindowSeconds: 120 }, {}],
    [{ maxDevicesPerUser: "3" }, { maxDevicesPerUser: "3" }],
    [{ name: "New", inviteCodesEnabled: false }, { name: "New", inviteCodesEnabled: false }],
    [{ defaultTimezone: "Europe/Oslo" }, { defaultTimezone: "Europe/Oslo" }],
  ])("editing %j sends %j", (edit, sent) => {
    expect(changedSet(saved, { ...saved, ...edit })).toEqual(sent);
  });
});

describe("texts", () => {
  it.each([
    ["name must be short", "name", "Must be short."],
    ["name  is taken.", "name", "Is taken."],
    ["nameless", "name", "Less."],
    ["something else", "name", "Something else."],
    ["value too big", "maxDevicesPerUser", "Value too big."],
  ])("server refusal %j for %s reads %j", (message, key, shown) => {
    expect(badPreferenceMessage(message, key)).toBe(shown);
  });

  it.each([
    ["", ""],
    ["done.", "Done."],
    ["x", "X."],
  ])("sentence(%j) = %j", (text, shown) => expect(sentence(text)).toBe(shown));

  it.each([["", ""], ["3", 3], ["12a", Number.NaN]])("number field %j holds %j", (text, value) => {
    expect(numberFieldValue(text)).toEqual(value);
  });
});

describe("search and categories", () => {
  it.each([
    ["", ["Server", "Files", "People", "Organization"], 11],
    ["invite", ["People"], 1],
    ["  INVITE ", ["People"], 1],
    ["windows", ["Files"], 1],
    ["zzz", [], 0],
  ])("query %j shows sections %j", (query, sections, fields) => {
    const shown = visibleSections(query);
    expect(shown.map((s) => s.section)).toEqual(sections);
    expect(shown.flatMap((s) => s.fields).length).toBe(fields);
  });

  it("the query 'invite' shows the row Joining", () => {
    expect(visibleSections("invite")[0].fields.map((f) => f.label)).toEqual(["Joining"]);
  });

  it.each([
    ["storage", "storage"],
    ["users", "users"],
    ["settings", "server"],
    [null, "server"],
  ])("stored category %j opens %s", (stored, shown) => {
    expect(storedAdminCategory((key) => (key === ADMIN_CATEGORY_KEY ? stored : null))).toBe(shown);
  });

  it("unreadable storage opens server", () => {
    expect(
      storedAdminCategory(() => {
        throw new Error("denied");
      }),
    ).toBe("server");
  });
});
