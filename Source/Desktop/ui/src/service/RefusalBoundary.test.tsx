import { act, useEffect } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFakeShell } from "../shell/fakeShell";
import { setShell } from "../shell/shell";
import { RefusalBoundary, useServerApi } from "./RefusalBoundary";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
// Answers still to come, by the server they were asked of.
let pending: Map<string, (reply: unknown) => void>;

function BuildsList({ server }: { server: string }) {
  const api = useServerApi(server);
  useEffect(() => {
    api("GET", "/api/builds").catch(() => {});
  }, [api]);
  return <p>builds of {server}</p>;
}

const show = (server: string) =>
  act(() =>
    root.render(
      <RefusalBoundary>
        <BuildsList server={server} />
      </RefusalBoundary>,
    ),
  );
const notEnabled = { id: 1, ok: true, data: { status: 403, body: { error: "Build drive is off on this server.", code: "not-enabled" } } };

beforeEach(() => {
  pending = new Map();
  const fake = createFakeShell();
  fake.handle("daemon", (args) => new Promise((resolve) => pending.set((args.op as { server: string }).server, resolve)));
  setShell(fake);
  host = document.createElement("div");
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  setShell(null);
});

describe("refusal boundary", () => {
  it("a feature switched off on the server shown replaces the panel", async () => {
    show("https://a.example");
    await act(async () => pending.get("https://a.example")!(notEnabled));
    expect(host.textContent).toBe("Build drive is off on this server.Try again");
  });

  it("a refusal from the server shown before a switch, arriving late, leaves the new server's panel alone", async () => {
    show("https://a.example");
    show("https://b.example");
    await act(async () => pending.get("https://a.example")!(notEnabled));
    expect(host.textContent).toBe("builds of https://b.example");
  });
});
