// A stand-in for the desktop program's bridge: one connection to the real background service, speaking its
// line protocol (the front end's hello, the service's welcome, requests with ids, replies and events).
// Shared by the page's end-to-end tests and the transfer benchmark.
import { readFileSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";

const PIPE_PREFIX = "\\\\.\\pipe\\";

// The socket file the service listens on, found the way every front end finds it.
export function serviceSocket(configDir, runtimeDir) {
  const name = readFileSync(join(configDir, "daemon", "address"), "utf8").trim();
  if (!name.startsWith(PIPE_PREFIX)) throw new Error(`unexpected service address ${name}`);
  return join(runtimeDir, "norvane", name.slice(PIPE_PREFIX.length));
}

export async function connectBridge({ configDir, runtimeDir, clientVersion, onEvent = () => {} }) {
  const token = readFileSync(join(configDir, "daemon", "frontend-token"), "utf8").trim();
  const socket = createConnection(serviceSocket(configDir, runtimeDir));
  await new Promise((ok, fail) => socket.once("connect", ok).once("error", fail));
  socket.setEncoding("utf8");
  const waiting = new Map();
  let welcome = null;
  let greeted;
  const greeting = new Promise((ok) => (greeted = ok));
  let buffer = "";
  socket.on("data", (chunk) => {
    buffer += chunk;
    for (let at = buffer.indexOf("\n"); at >= 0; at = buffer.indexOf("\n")) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + 1);
      if (line === "") continue;
      const message = JSON.parse(line);
      if (welcome === null) {
        welcome = message;
        greeted(message);
      } else if (typeof message.id === "number" && waiting.has(message.id)) {
        waiting.get(message.id)(message);
        waiting.delete(message.id);
      } else if (typeof message.event === "string") {
        onEvent(message);
      }
    }
  });
  socket.write(JSON.stringify({ clientKind: "desktop", clientVersion, protocol: 2, token }) + "\n");
  await greeting;
  if (welcome.ok !== true) throw new Error(`the service refused the bridge: ${JSON.stringify(welcome)}`);
  let next = 1;
  return {
    welcome,
    status: () => ({ connected: true, daemonVersion: welcome.daemonVersion, welcome, error: null }),
    request(op) {
      const id = next++;
      return new Promise((ok) => {
        waiting.set(id, ok);
        socket.write(JSON.stringify({ ...op, id }) + "\n");
      });
    },
    close: () => socket.destroy(),
  };
}
