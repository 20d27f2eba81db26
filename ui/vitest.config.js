import { defineConfig } from "vitest/config";

// Page logic tests: plain modules, run in Node.
export default defineConfig({
  test: {
    include: ["src/**/*.test.{js,jsx}"],
    environment: "node",
    passWithNoTests: true,
  },
});
