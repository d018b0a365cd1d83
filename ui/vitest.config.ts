import { defineConfig } from "vitest/config";

// Zone and locale are pinned for every worker: a zone with clock changes shows day arithmetic
// that a fixed 24-hour day would get wrong.
const env = { TZ: "Europe/Berlin", LANG: "en_US.UTF-8", LC_ALL: "en_US.UTF-8" };
Object.assign(process.env, env);

export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
    env,
    pool: "forks",
  },
});
