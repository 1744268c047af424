// Builds the page into dist/ under the exact file names the host serves.
// Any missing or broken picture stops the build, and then no dist/ is left at all.

import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// Fixed, never taken from the command line: the folder is removed before every build.
const outDir = join(here, "dist");
const assets = join(outDir, "assets");

const SCRIPT = "index-0d1f9c49.js";
const STYLES = "index-a10b9aaf.css";
const PICTURES = ["logo-59080728.png", "bgr-ad00e5a3.png"];
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function paramHost() {
  const host = process.env.QV_PARAM_HOST || "api.quorvale.example";
  // A host with an optional port; anything else would make a wrong URL at run time.
  if (!/^[A-Za-z0-9.-]+(:\d{1,5})?$/.test(host)) throw new Error(`QV_PARAM_HOST is not a host[:port]: '${host}'`);
  return host;
}

function offlinePlay() {
  // CMake's truth values; a deployment that requires the newest game sets OFF.
  const value = (process.env.QV_OFFLINE_PLAY ?? "ON").trim().toUpperCase();
  if (["ON", "1", "TRUE", "YES", "Y"].includes(value)) return true;
  if (["OFF", "0", "FALSE", "NO", "N", ""].includes(value)) return false;
  throw new Error(`QV_OFFLINE_PLAY is not ON or OFF: '${process.env.QV_OFFLINE_PLAY}'`);
}

async function readPng(path) {
  let bytes;
  try {
    bytes = await readFile(path);
  } catch (error) {
    throw new Error(`missing picture ${path}: ${error.message}`);
  }
  if (!bytes.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error(`not a PNG file: ${path}`);
  return bytes;
}

async function styleSheet() {
  const require = createRequire(import.meta.url);
  const normalize = await readFile(require.resolve("normalize.css/normalize.css"), "utf8");
  const ours = await readFile(join(here, "src", "styles.css"), "utf8");
  const pictures = [...ours.matchAll(/url\("\.\/images\/([\w.-]+\.png)"\)/g)];
  if (pictures.length === 0) throw new Error("styles.css names no inlined pictures");
  let inlined = ours;
  for (const [reference, name] of pictures) {
    const png = await readPng(join(here, "src", "images", name));
    inlined = inlined.replace(reference, `url("data:image/png;base64,${png.toString("base64")}")`);
  }
  if (/url\(\s*["']?\.\/images\//.test(inlined)) throw new Error("styles.css names a picture in a form the build does not inline");
  return `${normalize}\n${inlined}`;
}

async function main() {
  await rm(outDir, { recursive: true, force: true });
  const css = await styleSheet();
  const pictures = await Promise.all(PICTURES.map((name) => readPng(join(here, "public", "assets", name))));
  const html = await readFile(join(here, "index.html"));
  await mkdir(assets, { recursive: true });
  await build({
    entryPoints: [join(here, "src", "main.ts")],
    outfile: join(assets, SCRIPT),
    bundle: true,
    format: "esm",
    target: "es2020",
    minify: true,
    legalComments: "none",
    define: { __QV_PARAM_HOST__: JSON.stringify(paramHost()), __QV_OFFLINE_PLAY__: JSON.stringify(offlinePlay()) },
    logLevel: "warning",
  });
  await writeFile(join(assets, STYLES), css);
  await Promise.all(PICTURES.map((name, i) => writeFile(join(assets, name), pictures[i])));
  await writeFile(join(outDir, "index.html"), html);
}

main().catch(async (error) => {
  console.error(`page build failed: ${error.message}`);
  await rm(outDir, { recursive: true, force: true });
  process.exit(1);
});
