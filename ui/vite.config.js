import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is served from the application's own scheme in release builds and from this
// development server (port 1420) in development builds.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    // Every image stays a file of its own in assets/: the application serves them from its
    // embedded table, and the content security policy allows no inline script.
    assetsInlineLimit: 0,
    target: "es2021",
    sourcemap: false,
  },
});
