export interface Bridge {
  welcome: any;
  status(): { connected: boolean; daemonVersion: string; welcome: any; error: null };
  request(op: Record<string, unknown>): Promise<any>;
  close(): void;
}
export function serviceSocket(configDir: string, runtimeDir: string): string;
export function connectBridge(options: { configDir: string; runtimeDir: string; clientVersion: string; onEvent?: (event: any) => void }): Promise<Bridge>;
