#!/usr/bin/env node
// Writes the interface's static export as one C++ file for the executable (src/shell/assets.hpp):
// every file as one Brotli stream (identical files share one), the path table, the hashes of each
// HTML page's inline scripts in document order, and the content security policy's text.
// The same export and policy give the same bytes.
//
//   node scripts/embed-ui.mjs <export folder> <policy file> <output .cpp>
//
// Node's own zlib and crypto only: the build installs nothing.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

function fail(message) {
  process.stderr.write(`embed-ui: ${message}\n`);
  process.exit(1);
}

// Every regular file under `root` as [table path, absolute path], in byte order of the path.
function walk(root) {
  const files = [];
  const visit = (dir, prefix) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      const path = `${prefix}/${entry.name}`;
      const kind = entry.isSymbolicLink() ? statSync(full) : entry;
      if (kind.isDirectory()) visit(full, path);
      else if (kind.isFile()) files.push([path, full]);
    }
  };
  visit(root, "");
  const key = (p) => Buffer.from(p, "utf8");
  return files.sort((a, b) => Buffer.compare(key(a[0]), key(b[0])));
}

// The text of each inline script of an HTML page (a <script> without "src"), in document order,
// as the browser's parser sees it: raw up to the first "</script", line breaks normalised to LF.
function inlineScripts(html) {
  const text = html.replace(/\r\n?/g, "\n");
  const scripts = [];
  const lower = text.toLowerCase();
  let i = 0;
  while (i < text.length) {
    const lt = text.indexOf("<", i);
    if (lt < 0) break;
    if (text.startsWith("<!--", lt)) {
      const end = text.indexOf("-->", lt + 4);
      i = end < 0 ? text.length : end + 3;
      continue;
    }
    const tag = /^<script(?=[\s/>])/i.exec(text.slice(lt, lt + 8));
    if (!tag) {
      i = lt + 1;
      continue;
    }
    // The start tag's attributes, quotes respected, up to its ">".
    let j = lt + 7;
    let hasSrc = false;
    while (j < text.length && text[j] !== ">") {
      const name = /^[^\s"'>\/=]+/.exec(text.slice(j));
      if (!name) {
        j++;
        continue;
      }
      if (name[0].toLowerCase() === "src") hasSrc = true;
      j += name[0].length;
      const value = /^\s*=\s*("[^"]*"|'[^']*'|[^\s>]*)/.exec(text.slice(j));
      if (value) j += value[0].length;
    }
    const bodyStart = j + 1;
    let close = bodyStart;
    for (;;) {
      close = lower.indexOf("</script", close);
      if (close < 0 || /[\s/>]/.test(lower[close + 8] ?? ">")) break;
      close += 8;
    }
    const bodyEnd = close < 0 ? text.length : close;
    if (!hasSrc) scripts.push(text.slice(bodyStart, bodyEnd));
    i = bodyEnd;
  }
  return scripts;
}

function scriptHash(script) {
  return `'sha256-${createHash("sha256").update(script, "utf8").digest("base64")}'`;
}

// A C++ string literal of the UTF-8 bytes of `text`; octal escapes, which never run into the
// next character.
function literal(text) {
  let out = '"';
  for (const byte of Buffer.from(text, "utf8")) {
    const c = String.fromCharCode(byte);
    if (byte >= 0x20 && byte < 0x7f && c !== '"' && c !== "\\" && c !== "?") out += c;
    else out += "\\" + byte.toString(8).padStart(3, "0");
  }
  return out + '"';
}

function bytes(buffer) {
  const lines = [];
  for (let i = 0; i < buffer.length; i += 20) {
    lines.push("    " + Array.from(buffer.subarray(i, i + 20), (b) => `${b},`).join(""));
  }
  return lines.join("\n");
}

function generate(exportDir, policyFile) {
  const policy = readFileSync(policyFile, "utf8").trim();
  if (/[\r\n]/.test(policy)) fail(`${policyFile} must hold the policy on one line`);
  const files = walk(exportDir);
  if (!files.some(([path]) => path === "/index.html")) fail(`${exportDir} has no index.html`);

  const streams = []; // { name, data }
  const byDigest = new Map();
  const entries = [];
  const pages = [];
  for (const [path, full] of files) {
    const content = readFileSync(full);
    const digest = createHash("sha256").update(content).digest("hex");
    let stream = byDigest.get(digest);
    if (!stream) {
      const data = brotliCompressSync(content, {
        params: {
          [constants.BROTLI_PARAM_QUALITY]: 11,
          [constants.BROTLI_PARAM_SIZE_HINT]: content.length,
        },
      });
      stream = { name: `kStream${streams.length}`, data, first: path };
      streams.push(stream);
      byDigest.set(digest, stream);
    }
    entries.push({ path, stream });
    if (path.toLowerCase().endsWith(".html")) {
      pages.push({ path, hashes: inlineScripts(content.toString("utf8")).map(scriptHash) });
    }
  }

  const out = [];
  out.push("// Generated by scripts/embed-ui.mjs from the interface's export. Do not edit.");
  out.push('#include "assets.hpp"');
  out.push("");
  out.push("namespace assets {");
  out.push("namespace {");
  out.push("");
  for (const s of streams) {
    out.push(`// ${s.first.replace(/[^\x20-\x7e]/g, "?")}`);
    out.push(`const unsigned char ${s.name}[] = {`);
    out.push(bytes(s.data));
    out.push("};");
  }
  out.push("");
  out.push("const Entry kFiles[] = {");
  for (const e of entries) out.push(`    {${literal(e.path)}, ${e.stream.name}, sizeof ${e.stream.name}},`);
  out.push("};");
  out.push("");
  pages.forEach((page, n) => {
    if (page.hashes.length === 0) return;
    out.push(`const std::string_view kPage${n}[] = {`);
    for (const h of page.hashes) out.push(`    ${literal(h)},`);
    out.push("};");
  });
  out.push("const PageHashes kPages[] = {");
  pages.forEach((page, n) => {
    const list = page.hashes.length === 0 ? "{}" : `kPage${n}`;
    out.push(`    {${literal(page.path)}, ${list}},`);
  });
  out.push("};");
  out.push("");
  out.push(`constexpr std::string_view kPolicy = ${literal(policy)};`);
  out.push("");
  out.push("}  // namespace");
  out.push("");
  out.push("const Table& embedded() {");
  out.push("    static const Table table{kFiles, {}, kPages, kPolicy};");
  out.push("    return table;");
  out.push("}");
  out.push("");
  out.push("}  // namespace assets");
  return out.join("\n") + "\n";
}

function main(argv) {
  if (argv.length !== 3) fail("usage: embed-ui.mjs <export folder> <policy file> <output .cpp>");
  const [exportDir, policyFile, output] = argv;
  let text;
  try {
    text = generate(exportDir, policyFile);
  } catch (e) {
    fail(e.message);
  }
  // Written beside and renamed, so an interrupted build leaves no half file behind.
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(`${output}.tmp`, text);
  renameSync(`${output}.tmp`, output);
}

main(process.argv.slice(2));
