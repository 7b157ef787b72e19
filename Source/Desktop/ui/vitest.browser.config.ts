import { defineConfig } from "vitest/config";

// The browser suite: the built page in Debian's Chromium, one file at a time.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser/**/*.browser.test.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
