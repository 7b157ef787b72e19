// The availability hook against a server whose answers the test hands out one by one, in the order a
// slow network can give them.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAvailability, type AvailabilityValue } from "./useAvailability";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Pending {
  method: string;
  path: string;
  body: unknown;
  answer(value: unknown): void;
  fail(error: unknown): void;
}
let pending: Pending[] = [];
const api = (method: string, path: string, body?: unknown) =>
  new Promise((answer, fail) => pending.push({ method, path, body, answer, fail }));
vi.mock("../service/useApi", () => ({ useApi: () => api }));
vi.mock("../state/SessionProvider", () => ({
  useSession: () => ({ signedIn: true, workspace: null, account: { handle: "ada" }, isAdmin: false }),
}));
vi.mock("../state/PeopleProvider", () => ({ usePeople: () => ({ members: [{ handle: "ada", displayName: "Ada" }] }) }));

let value: AvailabilityValue;
function Probe() {
  value = useAvailability(1);
  return null;
}
let host: HTMLDivElement;
let root: Root;
const settle = () => act(async () => {});
const take = (method: string, path: string) => {
  const i = pending.findIndex((p) => p.method === method && p.path.startsWith(path));
  expect(i).toBeGreaterThanOrEqual(0);
  return pending.splice(i, 1)[0];
};

const originalZone = process.env.TZ;
afterAll(() => {
  process.env.TZ = originalZone;
});

beforeEach(async () => {
  process.env.TZ = "UTC";
  pending = [];
  host = document.createElement("div");
  root = createRoot(host);
  act(() => root.render(<Probe />));
  take("GET", "/api/meetings").answer({ meetings: [] });
  take("GET", "/api/availability").answer({ people: [{ handle: "ada", slots: [] }] });
  await settle();
});
afterEach(() => act(() => root.unmount()));

describe("saving the user's hours", () => {
  it("a read after a failed save, answered before the next save went through, keeps the hours of that save", async () => {
    let first!: Promise<void>;
    let second!: Promise<void>;
    await act(async () => {
      first = value.setMyAvailability(new Set(["0-10"]));
      second = value.setMyAvailability(new Set(["0-10", "0-11"]));
    });
    const [put1, put2] = [take("PUT", "/api/availability"), take("PUT", "/api/availability")];
    expect([put1.body, put2.body]).toEqual([{ slots: [10] }, { slots: [10, 11] }]);
    await act(async () => {
      put1.fail({ message: "The server is busy." });
      await first;
    });
    expect(value.error).toBe("The server is busy.");
    // The read reaches the server before the second save does.
    await act(async () => take("GET", "/api/availability").answer({ people: [{ handle: "ada", slots: [] }] }));
    await act(async () => {
      put2.answer({});
      await second;
    });
    expect(value.availability.ada?.sort()).toEqual(["0-10", "0-11"]);
  });
});
