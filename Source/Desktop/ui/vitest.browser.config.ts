import { defineConfig } from "vitest/config";

// The browser suite: the built page in Debian's Chromium, one file at a time.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser/**/*.browser.test.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
    // A shared, loaded machine can take seconds to render what a test waits for.
    expect: { poll: { timeout: 10000 } },
  },
});
