// The texts of the service, sign-in and storage banners.
import { formatBytes } from "../format/format";
import type { Limits } from "../state/LimitsProvider";

export function serviceBannerText(connected: boolean, generation: number, problem: string | null): string | null {
  if (connected) return null;
  if (generation > 0) return `Reconnecting to Norvane's background service…${problem ? ` ${problem}` : ""}`;
  return problem || "Norvane's background service is starting…";
}

export function serverDisplayName(serverName: string | null, server: string | null): string | null {
  if (serverName) return serverName;
  return server ? server.replace(/^https?:\/\//i, "") : null;
}

export interface StorageNotice {
  step: string;
  text: string;
  withAction: boolean;
}

export function storageNotice(limits: Limits | null): StorageNotice | null {
  const storage = limits?.storage;
  if (!storage?.warn) return null;
  if (storage.basis === "quota") {
    const used = storage.usedBytes ?? 0;
    const p = storage.limitBytes ? Math.floor((100 * used) / storage.limitBytes) : 100;
    const managed = limits?.managed === true;
    return {
      step: `quota:${Math.floor(p / 5)}`,
      text: managed ? `This organization has used ${p}% of its storage.` : `This server has used ${p}% of its storage limit. Free some space soon.`,
      withAction: managed && !!limits?.manageUrl,
    };
  }
  return {
    step: "disk",
    text: `This server is running low on disk space (${formatBytes(storage.freeBytes ?? 0)} left). Free some space soon.`,
    withAction: false,
  };
}
