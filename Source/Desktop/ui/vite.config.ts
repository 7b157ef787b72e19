import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is served by the desktop program from its own origin, so every address stays relative.
// The development page server answers on 127.0.0.1:8765 (used only by a development build of the program).
export default defineConfig({
  plugins: [react()],
  base: "./",
  server: { host: "127.0.0.1", port: 8765, strictPort: true },
  build: { outDir: "../dist", emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  test: { environment: "jsdom" },
});
