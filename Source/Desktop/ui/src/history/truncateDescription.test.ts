// @vitest-environment node
import { describe, expect, it } from "vitest";
import { truncateDescription } from "./truncateDescription";

describe("truncateDescription", () => {
  const a120 = "a".repeat(120);
  it.each([
    ["", { text: "", truncated: false }],
    [a120, { text: a120, truncated: false }],
    [`${a120}b`, { text: `${a120}…`, truncated: true }],
    // Cut at a blank: the trailing blanks go.
    [`${"a".repeat(117)}   tail`, { text: `${"a".repeat(117)}…`, truncated: true }],
    // Code points, not UTF-16 units: 120 emoji are not cut.
    ["😀".repeat(120), { text: "😀".repeat(120), truncated: false }],
    ["😀".repeat(121), { text: `${"😀".repeat(120)}…`, truncated: true }],
  ])("%#", (text, result) => expect(truncateDescription(text)).toEqual(result));
});
