// A studio for end-to-end runs: the test server, one person's settings folder signed in as its first
// administrator, and that person's background service, all on loopback under one temporary folder.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { serviceSocket } from "./serviceBridge.mjs";

export function binaries() {
  const norvane = process.env.NORVANE_BIN;
  const testserver = process.env.NORVANE_TESTSERVER;
  if (!norvane || !testserver) throw new Error("set NORVANE_BIN and NORVANE_TESTSERVER (CTest sets both)");
  // The programs run in folders of their own: a path given relative to where this started is made whole.
  return { norvane: resolve(norvane), testserver: resolve(testserver) };
}

export async function startTestServer(testserver, dataDir) {
  const child = spawn(testserver, ["--data", dataDir], { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once("line", ok);
    child.once("exit", (code) => fail(new Error(`the test server ended with ${code}`)));
  });
  return { child, ...JSON.parse(line) };
}

export class Person {
  constructor(norvane, root, name) {
    this.norvane = norvane;
    this.home = join(root, name);
    this.configDir = join(this.home, "config");
    this.runtimeDir = join(this.home, "run");
    mkdirSync(this.configDir, { recursive: true });
    mkdirSync(this.runtimeDir, { recursive: true, mode: 0o700 });
  }

  env(extra = {}) {
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("NORVANE_")));
    return { ...env, NORVANE_CONFIG_DIR: this.configDir, XDG_RUNTIME_DIR: this.runtimeDir, HOME: this.home, ...extra };
  }

  run(args, extra = {}) {
    const r = spawnSync(this.norvane, [...args, "--json"], { cwd: this.home, env: this.env(extra), encoding: "utf8" });
    if (r.status !== 0) throw new Error(`norvane ${args.join(" ")} failed (${r.status}): ${r.stdout} ${r.stderr}`);
    return JSON.parse(r.stdout.trim().split("\n").at(-1));
  }

  // Starts this person's background service and waits until it listens.
  async serve() {
    this.service = spawn(this.norvane, ["daemon", "serve"], { cwd: this.home, env: this.env(), stdio: "ignore" });
    const listening = () => {
      try {
        return existsSync(serviceSocket(this.configDir, this.runtimeDir));
      } catch {
        return false;
      }
    };
    while (!listening()) {
      if (this.service.exitCode !== null) throw new Error(`the service ended with ${this.service.exitCode}`);
      await new Promise((ok) => setTimeout(ok, 20));
    }
  }

  stopService() {
    this.service?.kill("SIGTERM");
  }
}

export async function startStudio() {
  const { norvane, testserver } = binaries();
  const root = mkdtempSync(join(tmpdir(), "norvane-page-e2e-"));
  const server = await startTestServer(testserver, join(root, "server"));
  const ann = new Person(norvane, root, "ann");
  try {
    ann.run(["setup", server.http, server.setupCode, "--user", "@ann"], { NORVANE_PASSWORD: "ann-password-1" });
    await ann.serve();
  } catch (error) {
    ann.stopService();
    server.child.kill("SIGTERM");
    throw error;
  }
  const version = spawnSync(norvane, ["--version"], { encoding: "utf8" }).stdout.trim().split(" ").at(-1);
  return {
    root,
    server,
    ann,
    version,
    control: (method, path, body) =>
      fetch(server.http + path, {
        method,
        headers: { "X-Control-Token": server.controlToken, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      }).then((r) => r.json()),
    stop() {
      ann.stopService();
      server.child.kill("SIGTERM");
      rmSync(root, { recursive: true, force: true });
    },
  };
}
