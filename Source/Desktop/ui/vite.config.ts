import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";
import { themesCss } from "./src/styles/theme/deriveThemes";

// The theme colours are derived when the page is built and reach the style sheet as plain values.
function themes(): Plugin {
  const id = "virtual:norvane-themes.css";
  const resolved = "\0norvane-themes.css";
  return {
    name: "norvane-themes",
    resolveId: (source) => (source === id ? resolved : null),
    load: (source) => (source === resolved ? themesCss() : null),
  };
}

// The page is served by the desktop program from its own origin, so every address stays relative.
// The development page server answers on 127.0.0.1:8765 (used only by a development build of the program).
export default defineConfig({
  plugins: [react(), themes()],
  base: "./",
  // The icons are copied as they are to assets/<name>.svg.
  publicDir: "src/icons",
  server: { host: "127.0.0.1", port: 8765, strictPort: true },
  build: { outDir: "../dist", emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  // Each test file runs in a fresh VM context of one worker process, not in a fresh process of its own: on
  // two cores starting a process, a module graph and jsdom for each of the files cost more than the tests.
  // A test's time limit is generous: the property tests' work takes ten times as long on a loaded machine,
  // and ctest's own limit still stops a test that hangs.
  test: { environment: "jsdom", include: ["src/**/*.test.{ts,tsx}"], pool: "vmForks", testTimeout: 30_000 },
});
