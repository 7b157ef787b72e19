// The engine-integration backend commands, as thin wrappers returning their promises.
import { backendClient } from "../service/backendClient";
import { shell } from "../shell/shell";

export interface EngineCapabilities {
  enabled: boolean;
  reason: string | null;
}

export interface CliStatus {
  found?: { path?: string; version?: string } | null;
  compatible?: boolean;
  installDir?: string;
  shadowedBy?: string | null;
}

export const engineCapabilities = () => backendClient.invoke<EngineCapabilities>("engine_capabilities");
export const engineStatus = (workspace: string) => backendClient.invoke("engine_status", { workspace });
export const enginePlan = (workspace: string, choice: string, targetDir: string) =>
  backendClient.invoke("engine_plan", { workspace, choice, targetDir });
export const engineInstall = (workspace: string, choice: string, targetDir: string) =>
  backendClient.invoke("engine_install", { workspace, choice, targetDir });
export const engineRemove = (workspace: string, targetDir: string) =>
  backendClient.invoke("engine_remove", { workspace, targetDir });
export const engineCliStatus = () => backendClient.invoke<CliStatus>("engine_cli_status");
export const engineCliInstall = () => backendClient.invoke<CliStatus>("engine_cli_install");
export const chooseFolder = (defaultPath?: string, title?: string) => shell().open({ directory: true, defaultPath, title });
