import { defineConfig } from "vitest/config";

// The page against the real background service and test server, in Debian's Chromium, one file at a time.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.test.ts"],
    testTimeout: 120000,
    hookTimeout: 120000,
    fileParallelism: false,
    // A shared, loaded machine can take seconds to show what a test waits for.
    expect: { poll: { timeout: 10000 } },
  },
});
