// A static server for the built export (ui/out) that sends the window's content security policy
// with every page, so browser tests run under the policy the window uses.
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = resolve(fileURLToPath(import.meta.url), "..", "..", "..");
export const outDir = join(uiDir, "out");

export async function policy() {
  return (await readFile(join(uiDir, "content-security-policy.txt"), "utf8")).trim();
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".ico": "image/x-icon",
};

/** Serves `root` on a free loopback port; resolves with the server and its base address. */
export async function serve(root = outDir) {
  const csp = await policy();
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      let path = normalize(decodeURIComponent(url.pathname));
      if (path.endsWith("/")) path += "index.html";
      let file = join(root, path);
      if (!file.startsWith(root + sep)) {
        res.writeHead(403).end();
        return;
      }
      // Unknown paths get the one page, as the window's asset server does.
      if (!(await stat(file).catch(() => null))?.isFile()) file = join(root, "index.html");
      const body = await readFile(file);
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type.startsWith("text/html")) headers["Content-Security-Policy"] = csp;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(500).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { server, base: `http://127.0.0.1:${port}` };
}
