// The flow's platform, made of the shell's page facilities and host commands.

import type { Platform, UpdateCheck } from "./flow";
import { emit, facility, invoke, listen } from "./ipc";
import type { HttpResponse } from "./manifest";

interface HttpAnswer {
  status: number;
  headers: Record<string, string>;
  body: string;
}

// The launcher self-update's events; the host uses the same names.
const UPDATE_EVENTS = {
  checkRequest: "launcher-update:check",
  available: "launcher-update:available",
  installRequest: "launcher-update:install",
  status: "launcher-update:status",
} as const;

interface UpdateManifest {
  version: string;
  date: string | null;
  body: string;
}

interface StatusEvent {
  status: string;
  error: string | null;
  /** With "ERROR" from a check: the offered version, whose install failed at an earlier try. */
  failedVersion?: string;
}

type Settle<T> = { resolve: T } | { reject: unknown };

/**
 * Emits an updater request and settles with the first host event that `answer` turns
 * into an outcome. Listening starts before the request goes out, so no answer is missed.
 */
function askUpdater<T>(request: string, answer: (event: string, payload: unknown) => Settle<T> | undefined): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    let stops: (() => void)[] = [];
    const settle = (outcome: Settle<T>) => {
      if (settled) return;
      settled = true;
      for (const stop of stops) stop();
      if ("resolve" in outcome) resolve(outcome.resolve);
      else reject(outcome.reject);
    };
    const onEvent = (event: { event: string; payload: unknown }) => {
      const outcome = answer(event.event, event.payload);
      if (outcome) settle(outcome);
    };
    Promise.all([listen(UPDATE_EVENTS.available, onEvent), listen(UPDATE_EVENTS.status, onEvent)])
      .then((unlisten) => {
        stops = unlisten;
        if (settled) for (const stop of unlisten) stop();
        return emit(request);
      })
      .catch((error: unknown) => settle({ reject: error }));
  });
}

/** Whether a newer launcher exists; rejects with the updater's error text. */
function checkUpdate(): Promise<UpdateCheck> {
  return askUpdater<UpdateCheck>(UPDATE_EVENTS.checkRequest, (event, payload) => {
    if (event === UPDATE_EVENTS.available) {
      const offer = payload as UpdateManifest;
      return { resolve: { available: true, version: offer.version, date: offer.date, body: offer.body } };
    }
    const { status, error, failedVersion } = payload as StatusEvent;
    if (status === "UPTODATE") return { resolve: { available: false } };
    if (status === "ERROR" && typeof failedVersion === "string")
      return { resolve: { available: false, failedVersion, reason: error ?? undefined } };
    if (status === "ERROR") return { reject: error };
    return undefined;
  });
}

/** Completes when the update is installed; never settles when the install ends the process. */
function installUpdate(): Promise<void> {
  return askUpdater<void>(UPDATE_EVENTS.installRequest, (event, payload) => {
    if (event !== UPDATE_EVENTS.status) return undefined;
    const { status, error } = payload as StatusEvent;
    if (status === "DONE") return { resolve: undefined };
    if (status === "ERROR") return { reject: error };
    return undefined;
  });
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
    httpPost: async (url, headers, body, timeoutMs): Promise<HttpResponse> => {
      const request = { method: "POST", url, headers, body, ...(timeoutMs === undefined ? {} : { timeout: timeoutMs }) };
      const answer = await facility<HttpAnswer>("http", "request", request);
      return { status: answer.status, body: answer.body };
    },
    checkUpdate,
    installUpdate,
    invoke: (cmd, args) => invoke(cmd, args),
    // Async, so a missing host channel surfaces as a rejection rather than a throw.
    listen: async (event, handler) => listen(event, handler),
    setTimer: (ms, callback) => {
      const timer = setTimeout(callback, ms);
      return () => clearTimeout(timer);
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
