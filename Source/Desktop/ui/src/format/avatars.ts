// People's pictures, read once per server and handle through the service's API pass-through.
import { daemonOp } from "../service/daemon";

export const FALLBACK_AVATAR = "assets/account.svg";

// Only these content types become a picture; anything else would carry server text into a data URL.
const PICTURE_TYPES = new Set(["image/png", "image/jpeg", "image/webp", "image/gif"]);
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

const cache = new Map<string, Promise<string | null>>();

const keyOf = (server: string, handle: string) => `${server} ${handle}`;

export function avatarDataUrl(contentType: unknown, base64: unknown): string | null {
  if (typeof contentType !== "string" || typeof base64 !== "string") return null;
  const type = contentType.trim().toLowerCase();
  if (!PICTURE_TYPES.has(type) || !BASE64.test(base64)) return null;
  return `data:${type};base64,${base64}`;
}

export function loadAvatar(server: string, handle: string): Promise<string | null> {
  const key = keyOf(server, handle);
  let result = cache.get(key);
  if (!result) {
    result = daemonOp<{ status?: number; contentType?: string; base64?: string }>({
      op: "api",
      server,
      method: "GET",
      path: `/api/avatars/${encodeURIComponent(handle)}`,
      binary: true,
    }).then(
      (answer) => (answer?.status === 200 ? avatarDataUrl(answer.contentType, answer.base64) : null),
      () => null,
    );
    cache.set(key, result);
  }
  return result;
}

export function forgetAvatar(server: string, handle: string): void {
  cache.delete(keyOf(server, handle));
}
