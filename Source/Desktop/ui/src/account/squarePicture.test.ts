import { describe, expect, it } from "vitest";
import { base64Of, centredSquare } from "./squarePicture";

describe("centredSquare", () => {
  it.each([
    [300, 200, { sx: 50, sy: 0, side: 200 }],
    [200, 300, { sx: 0, sy: 50, side: 200 }],
    [128, 128, { sx: 0, sy: 0, side: 128 }],
    [301, 200, { sx: 50.5, sy: 0, side: 200 }],
  ])("%i × %i", (w, h, square) => expect(centredSquare(w, h)).toEqual(square));

  it("the base64 part follows the first comma", () => {
    expect(base64Of("data:image/png;base64,iVBOR,w0")).toBe("iVBOR,w0");
  });
});
