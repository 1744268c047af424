// Compiles the tests with esbuild into a temporary folder and runs them with node's test runner.

import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtemp, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const tests = (await readdir(here)).filter((name) => name.endsWith(".test.ts")).sort();
if (tests.length === 0) {
  console.error("no tests found");
  process.exit(1);
}

const outDir = await mkdtemp(join(tmpdir(), "qv-page-tests-"));
let status = 1;
try {
  await build({
    entryPoints: tests.map((name) => join(here, name)),
    outdir: outDir,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    sourcemap: "inline",
    define: { __QV_PARAM_HOST__: JSON.stringify("params.test.example"), __QV_OFFLINE_PLAY__: "true" },
    logLevel: "warning",
  });
  const compiled = tests.map((name) => join(outDir, name.replace(/\.ts$/, ".mjs")));
  const run = spawnSync(process.execPath, ["--enable-source-maps", "--test", ...compiled], { stdio: "inherit" });
  status = run.status ?? 1;
} finally {
  await rm(outDir, { recursive: true, force: true });
}
process.exit(status);
