import { act } from "react";
import { expect } from "vitest";

// Server requests and command lines that wait until the test answers them, so answers can come in any order.
export interface Held {
  // "GET /api/devices" for a request, the arguments joined by spaces for a command line.
  what: string;
  // What a request sent with it.
  body?: unknown;
  // The folder a command line was run in.
  cwd?: string;
  // The environment entries a command line was run with.
  env?: Record<string, string>;
  answer(value: unknown): void;
  fail(reason: unknown): void;
}

const never = () => new Promise<never>(() => {});

export function heldAnswers() {
  const pending: Held[] = [];
  const held = (what: string, sent: { body?: unknown; cwd?: string; env?: Record<string, string> } = {}) =>
    new Promise((resolve, reject) => pending.push({ what, ...sent, answer: resolve, fail: reject }));

  // Answers the first (or the last) request still waiting by that name, and gives what it sent.
  async function answer(what: string, value: unknown, which: "first" | "last" = "first") {
    const index = which === "first" ? pending.findIndex((p) => p.what === what) : pending.map((p) => p.what).lastIndexOf(what);
    expect(index, `a request ${what}`).toBeGreaterThanOrEqual(0);
    const [p] = pending.splice(index, 1);
    await act(async () => p.answer(value));
    return p.body;
  }

  // A server's requests held by method and path; jobs, follow-ups and uploads never settle.
  const api = Object.assign((method: string, path: string, body?: unknown) => held(`${method} ${path}`, { body }), {
    job: never,
    follow: never,
    withBytes: never,
  });
  const command = (argv: string[], options?: { cwd?: string; env?: Record<string, string> }) =>
    held(argv.join(" "), { cwd: options?.cwd, env: options?.env });

  return { pending, held, answer, api, command };
}
