// The flow's platform, made of the shell's page facilities and host commands.

import type { Platform, UpdateCheck } from "./flow";
import { facility, invoke, listen } from "./ipc";
import type { HttpResponse } from "./manifest";

interface HttpAnswer {
  status: number;
  headers: Record<string, string>;
  body: string;
}

export function createPlatform(): Platform {
  return {
    exists: (path) => facility<boolean>("fs", "exists", { path }),
    readTextFile: (path) => facility<string>("fs", "readTextFile", { path }),
    writeTextFile: async (path, contents) => {
      await facility("fs", "writeTextFile", { path, contents });
    },
    removeFile: async (path) => {
      await facility("fs", "removeFile", { path });
    },
    createDirAll: async (path) => {
      await facility("fs", "createDir", { path, recursive: true });
    },
    removeDirAll: async (path) => {
      await facility("fs", "removeDir", { path, recursive: true });
    },
    localDataDir: () => facility<string>("path", "localDataDir"),
    join: (...paths) => facility<string>("path", "join", { paths }),
    basename: (path) => facility<string>("path", "basename", { path }),
    platformName: () => facility<string>("os", "platform"),
    open: async (path) => {
      await facility("shell", "open", { path });
    },
    exit: async (code) => {
      await facility("process", "exit", { code });
    },
    httpPost: async (url, headers, body): Promise<HttpResponse> => {
      const answer = await facility<HttpAnswer>("http", "request", { method: "POST", url, headers, body });
      return { status: answer.status, body: answer.body };
    },
    checkUpdate: () => facility<UpdateCheck>("updater", "check"),
    installUpdate: async () => {
      await facility("updater", "install");
    },
    invoke: (cmd, args) => invoke(cmd, args),
    // Async, so a missing host channel surfaces as a rejection rather than a throw.
    listen: async (event, handler) => listen(event, handler),
    setTimer: (ms, callback) => {
      setTimeout(callback, ms);
    },
    log: (...values) => diagnostic(console.log, values),
    report: (error) => diagnostic(console.error, [error]),
  };
}

// A diagnostic goes to the page's console and, as the same line, to the launcher's
// standard output, so a log of the launcher shows the flow's steps.
function diagnostic(write: (...values: unknown[]) => void, values: unknown[]): void {
  const shown = values.map(legible);
  write(...shown);
  const line = shown.map((value) => String(value)).join(" ");
  facility("console", "line", { text: line }).catch(() => undefined);
}

// Objects are written as JSON, so they stay legible as a line of text.
function legible(value: unknown): unknown {
  if (typeof value !== "object" || value === null || value instanceof Error) return value;
  try {
    return JSON.stringify(value);
  } catch {
    return value;
  }
}
