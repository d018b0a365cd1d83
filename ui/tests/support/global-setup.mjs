// Starts the static server once for the whole run; workers read its address from the environment.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { outDir, serve } from "./server.mjs";

export default async function globalSetup() {
  if (!existsSync(join(outDir, "index.html"))) {
    throw new Error(`no built export in ${outDir}: run "npx vite build" first`);
  }
  const { server, base } = await serve();
  process.env.QUILLET_UI_BASE = base;
  return async () => {
    await new Promise((ok) => server.close(ok));
  };
}
