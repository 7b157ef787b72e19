import type { ChildProcess } from "node:child_process";
export function binaries(): { norvane: string; testserver: string };
export function startTestServer(testserver: string, dataDir: string): Promise<{ child: ChildProcess; http: string; setupCode: string; controlToken: string }>;
export class Person {
  constructor(norvane: string, root: string, name: string);
  norvane: string;
  home: string;
  configDir: string;
  runtimeDir: string;
  env(extra?: Record<string, string>): Record<string, string>;
  run(args: string[], extra?: Record<string, string>): any;
  serve(): Promise<void>;
  stopService(): void;
}
export function startStudio(): Promise<{
  root: string;
  server: { child: ChildProcess; http: string; setupCode: string; controlToken: string };
  ann: Person;
  version: string;
  control(method: string, path: string, body?: unknown): Promise<any>;
  stop(): void;
}>;
