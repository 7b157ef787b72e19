// Service requests and command lines sent through the backend command `daemon`, and the two other
// backend commands of the connection.
import { backendClient } from "./backendClient";
import { classifyError, clearConnectionNotices } from "./classifyError";
import { rejectionText, type PageError } from "./errors";
import { speaksForSession } from "./sessionServer";

export type Op = { op: string; [key: string]: unknown };

interface Reply {
  id?: number;
  ok?: boolean;
  data?: unknown;
  error?: unknown;
  [key: string]: unknown;
}

export interface Envelope {
  code?: number;
  ok?: boolean;
  data?: unknown;
  error?: string | null;
}

export interface DaemonStatus {
  connected: boolean;
  daemonVersion: string | null;
  welcome: unknown;
  error: string | null;
}

async function invokeDaemon(op: Op): Promise<Reply> {
  try {
    const reply = await backendClient.invoke<Reply>("daemon", { op });
    return typeof reply === "object" && reply !== null ? reply : {};
  } catch (reason) {
    throw { message: rejectionText(reason) } satisfies PageError;
  }
}

function refusalMessage(reply: Reply): string {
  return typeof reply.error === "string" && reply.error !== "" ? reply.error : "The Norvane daemon refused the request.";
}

// One service request: resolves with the reply's `data`, rejects with the reply's members and `message`.
export async function daemonOp<T = unknown>(op: Op): Promise<T> {
  const reply = await invokeDaemon(op);
  if (reply.ok === true) return reply.data as T;
  const { id: _id, ok: _ok, error: _error, ...rest } = reply;
  throw { ...rest, message: refusalMessage(reply) } satisfies PageError;
}

// The same, resolving with the whole reply (where its extra members matter).
export async function daemonOpRaw<T extends Reply = Reply>(op: Op): Promise<T> {
  const reply = await invokeDaemon(op);
  if (reply.ok === true) return reply as T;
  throw { ...reply, message: refusalMessage(reply) } satisfies PageError;
}

export interface CommandOptions {
  cwd?: string;
  env?: Record<string, string>;
}

// The argument list with the answer asked for as JSON: "--json" goes before a "--", since every word after
// that is a value (a trailing "--json" would be taken as a name, or as a typed password).
export function withJsonFlag(argv: readonly string[]): string[] {
  const dashes = argv.indexOf("--");
  return dashes < 0 ? [...argv, "--json"] : [...argv.slice(0, dashes), "--json", ...argv.slice(dashes)];
}

// Runs one command line through the service; resolves with the command's answer data.
export async function runCommand<T = unknown>(argv: string[], options: CommandOptions = {}): Promise<T> {
  const envelope = await daemonOp<Envelope>({
    op: "command",
    argv: withJsonFlag(argv),
    cwd: options.cwd ?? "/",
    env: options.env ?? {},
  });
  // A command run for a server the session has left since says nothing of the one shown now.
  const current = speaksForSession(options.env?.NORVANE_SERVER);
  if (!envelope || envelope.ok !== true) {
    const error = {
      message: typeof envelope?.error === "string" && envelope.error !== "" ? envelope.error : "The command failed.",
      exit: envelope?.code,
      data: envelope?.data,
    } as PageError;
    throw current ? classifyError(error) : error;
  }
  if (current) clearConnectionNotices();
  return envelope.data as T;
}

export function openHostingPanel(server: string): Promise<unknown> {
  return backendClient.invoke("open_hosting_panel", { server });
}

export function daemonStatus(): Promise<DaemonStatus> {
  return backendClient.invoke<DaemonStatus>("daemon_status");
}
