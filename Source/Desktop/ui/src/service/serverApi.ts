// Server API calls passed through the service with its stored sign-in: plain calls, calls that may become
// server jobs, following a job, and raw bytes.
import { classifyError, clearConnectionNotices } from "./classifyError";
import { daemonOp, type Op } from "./daemon";
import type { PageError } from "./errors";
import { isLimitCode, notifyLimitHit } from "./limitSignal";
import { speaksForSession } from "./sessionServer";

export interface ServerApi {
  <T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  job<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  follow<T = unknown>(jobId: unknown): Promise<T>;
  withBytes<T = unknown>(method: string, path: string, base64: string, contentType: string): Promise<T>;
}

interface ApiAnswer {
  status?: number;
  body?: unknown;
}

interface JobAnswer {
  job?: { state?: string; result?: unknown; error?: { error?: unknown; code?: unknown } | null };
}

type Refuse = ((message: string) => void) | null;

function field(value: unknown, key: string): unknown {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>)[key] : undefined;
}

function statusError(status: number, body: unknown): PageError {
  const text = field(body, "error");
  const code = field(body, "code");
  return {
    message: typeof text === "string" && text !== "" ? text : `The server answered ${status}.`,
    code: typeof code === "string" ? code : undefined,
    status,
  };
}

// Builds the `api` function of one server (none: the ops carry no `server`) inside one refusal boundary.
export function makeServerApi(server: string | null | undefined, refuse: Refuse = null): ServerApi {
  const withServer = (op: Op): Op => (server ? { ...op, server } : op);

  async function api<T>(method: string, path: string, ...rest: unknown[]): Promise<T> {
    const op: Op = withServer({ op: "api", method, path });
    if (rest.length > 0) op.body = rest[0] === undefined ? null : rest[0];
    let answer: ApiAnswer;
    try {
      answer = (await daemonOp<ApiAnswer>(op)) ?? {};
    } catch (error) {
      // A late answer of a server the session has left says nothing of the one shown now.
      throw speaksForSession(server) ? classifyError(error as PageError) : error;
    }
    const status = typeof answer.status === "number" ? answer.status : 0;
    if (status >= 400) {
      const error: PageError = { ...statusError(status, answer.body), body: answer.body };
      if (error.code === "not-enabled" && method === "GET" && refuse) refuse(error.message);
      if (isLimitCode(error.code)) notifyLimitHit();
      throw speaksForSession(server) ? classifyError(error) : error;
    }
    if (speaksForSession(server)) clearConnectionNotices();
    return answer.body as T;
  }

  async function follow<T>(jobId: unknown): Promise<T> {
    const answer = (await daemonOp<JobAnswer>(withServer({ op: "job", job: jobId }))) ?? {};
    const job = answer.job ?? {};
    if (job.state === "done") return job.result as T;
    if (job.state === "interrupted") {
      throw { message: "The server restarted before it finished. Try again.", code: "interrupted" } satisfies PageError;
    }
    const err = job.error ?? undefined;
    if (isLimitCode(err?.code)) notifyLimitHit();
    throw {
      message: typeof err?.error === "string" && err.error !== "" ? err.error : "The server could not finish that.",
      code: typeof err?.code === "string" ? err.code : undefined,
      body: err,
    } satisfies PageError;
  }

  async function job<T>(method: string, path: string, ...rest: unknown[]): Promise<T> {
    let answer: unknown;
    try {
      answer = await api(method, path, ...rest);
    } catch (error) {
      const e = error as PageError;
      const running = field(e.body, "job");
      if (e.code !== "job-running" || field(running, "id") === undefined || field(running, "id") === null) throw error;
      answer = e.body;
    }
    const started = field(answer, "job");
    if (started !== undefined && started !== null) return follow<T>(field(started, "id"));
    return answer as T;
  }

  async function withBytes<T>(method: string, path: string, base64: string, contentType: string): Promise<T> {
    const answer = (await daemonOp<ApiAnswer>(withServer({ op: "api", method, path, bodyBase64: base64, contentType }))) ?? {};
    const status = typeof answer.status === "number" ? answer.status : 0;
    if (status >= 400) throw statusError(status, answer.body);
    return answer.body as T;
  }

  const fn = api as ServerApi;
  fn.job = job;
  fn.follow = follow;
  fn.withBytes = withBytes;
  return fn;
}
