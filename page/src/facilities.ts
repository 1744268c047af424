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
    // The host copies console lines to its standard output, where an object would read
    // "[object Object]"; written as JSON it stays legible there.
    log: (...values) => console.log(...values.map(legible)),
    report: (error) => console.error(error),
  };
}

function legible(value: unknown): unknown {
  if (typeof value !== "object" || value === null || value instanceof Error) return value;
  try {
    return JSON.stringify(value);
  } catch {
    return value;
  }
}
