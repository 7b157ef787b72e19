// @vitest-environment node
import { describe, expect, it } from "vitest";
import { hostWithoutScheme, normaliseHandle } from "./handles";

describe("normaliseHandle", () => {
  it.each([
    ["lumo", "@lumo"],
    ["  lumo ", "@lumo"],
    ["@lumo", "@lumo"],
    [" @lumo", "@lumo"],
    ["", ""],
    ["   ", ""],
    ["@", "@"],
  ])("%j → %j", (text, handle) => expect(normaliseHandle(text)).toBe(handle));
});

describe("hostWithoutScheme", () => {
  it.each([
    ["https://studio.example:8443", "studio.example:8443"],
    ["http://127.0.0.1:9000", "127.0.0.1:9000"],
    ["HTTPS://x", "x"],
    ["studio.example", "studio.example"],
    [null, ""],
  ])("%j → %j", (origin, host) => expect(hostWithoutScheme(origin)).toBe(host));
});
