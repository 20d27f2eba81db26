import { defineConfig } from "vitest/config";

// Page logic tests: plain modules, run in Node. A component test that fires events on rendered
// elements asks for a DOM (jsdom) in its first line.
export default defineConfig({
  test: {
    include: ["src/**/*.test.{js,jsx}"],
    environment: "node",
    passWithNoTests: true,
  },
});
