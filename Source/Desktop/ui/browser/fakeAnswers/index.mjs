// The whole-page suite's fake shell answers, gathered from every `*.answers.mjs` file in this folder. Each
// file exports `answers` with any of the tables `api` ("METHOD /path" or "METHOD /path?query"), `commands`
// (argv without --json), `ops` (service request ops) and `backend` (backend commands); later files add to
// earlier ones and win on the same key. A panel gives the suite plausible data by adding a file here.
import { readdirSync } from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";
import { join } from "node:path";

const here = fileURLToPath(new URL(".", import.meta.url));
const TABLES = ["api", "commands", "ops", "backend"];

export async function loadAnswers() {
  const merged = Object.fromEntries(TABLES.map((t) => [t, {}]));
  const files = readdirSync(here)
    .filter((f) => f.endsWith(".answers.mjs"))
    .sort();
  for (const file of files) {
    const { answers } = await import(pathToFileURL(join(here, file)).href);
    for (const t of TABLES) Object.assign(merged[t], answers?.[t] ?? {});
  }
  return { files, ...merged };
}
