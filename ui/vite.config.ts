import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The export is embedded in the executable and served under a policy that allows no inline
// script, no data: address and no connection, so the build must produce none of them.
export default defineConfig({
  base: "/",
  plugins: [react()],
  server: { host: "127.0.0.1", strictPort: true },
  build: {
    outDir: "out",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
