// The launch flow: keep the game current, start it, and end the launcher.

import { fetchManifest, INSTALL_SEGMENTS, member, VERSION_FILE, type HttpResponse } from "./manifest";
import type { ViewUpdate } from "./view";
import { versionOrder } from "./version-order";

export interface HostEvent<T> {
  event: string;
  windowLabel: string | null;
  payload: T;
}

export interface UpdateCheck {
  available: boolean;
  version?: string;
  date?: string | null;
  body?: string;
}

/** Everything the flow needs from outside the page, so tests can stand in for the host. */
export interface Platform {
  exists(path: string): Promise<boolean>;
  readTextFile(path: string): Promise<string>;
  /** Creates or truncates the file. */
  writeTextFile(path: string, contents: string): Promise<void>;
  removeFile(path: string): Promise<void>;
  /** Succeeds when the folder already exists. */
  createDirAll(path: string): Promise<void>;
  removeDirAll(path: string): Promise<void>;
  localDataDir(): Promise<string>;
  join(...paths: string[]): Promise<string>;
  basename(path: string): Promise<string>;
  platformName(): Promise<string>;
  /** Hands the path to the system's default handler; resolves once handed over. */
  open(path: string): Promise<void>;
  exit(code: number): Promise<void>;
  httpPost(url: string, headers: Record<string, string>, body: string): Promise<HttpResponse>;
  checkUpdate(): Promise<UpdateCheck>;
  /** Resolves when the update is installed; never settles when the installer ends the process. */
  installUpdate(): Promise<void>;
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<() => void>;
  setTimer(ms: number, callback: () => void): void;
  /** One diagnostic line: a text and values, or values alone. */
  log(...values: unknown[]): void;
  /** A failure that ended a pass; never shown to the user. */
  report(error: unknown): void;
}

export interface FlowOptions {
  paramHost: string;
  windowLabel?: string;
}

interface Progress {
  progress?: unknown;
}

const VERIFY_DELAY_MS = 1000;

export function createFlow(platform: Platform, view: ViewUpdate, options: FlowOptions) {
  const windowLabel = options.windowLabel ?? "main";
  let started = false;
  let launcherUpdatePending = false;
  let localDataDir = "";
  let installDir = "";
  let archiveName = "";
  let archiveChecksum: unknown = "";

  // The page names its window in every command; the host ignores it.
  const command = <T>(cmd: string, args: Record<string, unknown>) =>
    platform.invoke<T>(cmd, { ...args, window: windowLabel });

  // A failed pass stalls silently: the status keeps its last text.
  const pass = async (run: () => Promise<void>) => {
    try {
      await run();
    } catch (error) {
      platform.report(error);
    }
  };

  async function checkVersion(): Promise<void> {
    const remote = await fetchManifest(platform.httpPost.bind(platform), options.paramHost);
    const remoteForce = member(remote.value, "force");
    platform.log("force version", remoteForce);

    localDataDir = await platform.localDataDir();
    installDir = await platform.join(localDataDir, ...INSTALL_SEGMENTS);
    const versionPath = await platform.join(installDir, VERSION_FILE);

    let stored: unknown;
    if (!(await platform.exists(versionPath))) {
      platform.log("new game");
      stored = remote.value;
    } else {
      platform.log("old game");
      stored = JSON.parse(await platform.readTextFile(versionPath));
    }

    const newer = versionOrder(remoteForce, member(stored, "force")) === 1;
    platform.log("check Version?", newer);

    const platformName = await platform.platformName();
    const entry = member(remote.value, "entry");
    if (typeof entry !== "string") throw new Error("the manifest has no text member entry");
    const entryPath = (await platform.join(installDir, entry)) + entrySuffix(platformName);

    if (newer || !(await platform.exists(entryPath))) {
      await reinstall(remote.compact, member(remote.value, "download"), platformName, versionPath);
    } else {
      await openGame(entryPath);
    }
  }

  async function reinstall(manifestText: string, download: unknown, platformName: string, versionPath: string) {
    try {
      if (await platform.exists(installDir)) await platform.removeDirAll(installDir);
    } catch (error) {
      // Creating the folder below still succeeds, and a stale archive is removed before the download.
      platform.log(error);
    }
    await platform.createDirAll(installDir);
    await platform.writeTextFile(versionPath, manifestText);

    const key = archiveKey(platformName);
    if (key === undefined) return;
    const record = member(download, key);
    const url = member(record, "url");
    if (typeof url !== "string") throw new Error(`the manifest has no text member download.${key}.url`);
    archiveName = await platform.basename(url);
    archiveChecksum = member(record, "checksum");
    await downloadGame(url, installDir, archiveName);
  }

  async function openGame(entryPath: string) {
    platform.log("Open game");
    view({ statusText: "Open..." });
    await platform.open(entryPath);
    if (launcherUpdatePending) {
      // The new launcher is in place but did not take over: leave the user a visible hint.
      view({ statusText: "Updating launcher...", percent: 100, hidePercent: true });
      return;
    }
    await platform.exit(0);
  }

  async function downloadGame(url: string, directory: string, fileName: string) {
    const archivePath = await platform.join(directory, fileName);
    platform.log("download", url, archivePath);
    if (await platform.exists(archivePath)) await platform.removeFile(archivePath);
    view({ statusText: "Loading..." });
    await command<null>("download_file", { url, path: archivePath });
  }

  async function unzipGame(archivePath: string, directory: string) {
    platform.log("unzip game");
    view({ statusText: "Unzip..." });
    await command<null>("extract_file", { path: archivePath, desc: directory });
  }

  async function verify() {
    view({ statusText: "Installing...", hidePercent: true });
    const archivePath = await platform.join(installDir, archiveName);
    const digest = await command<string>("hash_sha1", { path: archivePath });
    platform.log("checkHashSum", archivePath, digest, archiveChecksum);
    if (digest === archiveChecksum) {
      await unzipGame(archivePath, installDir);
    } else {
      await checkVersion();
    }
  }

  function onProgress(event: HostEvent<Progress>) {
    const progress = member(event.payload, "progress");
    if (typeof progress === "number" && progress > 0) view({ percent: progress * 100 });
  }

  function onComplete(event: HostEvent<Progress>) {
    view({ percent: Number(member(event.payload, "progress")) * 100 });
    platform.setTimer(VERIFY_DELAY_MS, () => void pass(verify));
  }

  function onUnzipDone(event: HostEvent<unknown>) {
    platform.log(event);
    void pass(checkVersion);
  }

  async function updateLauncher() {
    try {
      const answer = await platform.checkUpdate();
      platform.log(answer.available === true);
      if (answer.available === true) {
        platform.log("should update");
        launcherUpdatePending = true;
        await platform.installUpdate();
        view({ statusText: "Please, restart the app manually" });
      }
    } catch (error) {
      platform.log(error);
    }
  }

  function subscribe<T>(event: string, handler: (event: HostEvent<T>) => void) {
    // Not awaited: the flow goes on while the host confirms.
    platform.listen(event, handler).catch((error: unknown) => platform.report(error));
  }

  return {
    /** Runs once; a second call does nothing. Resolves when the first pass has ended. */
    async start(): Promise<void> {
      if (started) return;
      started = true;
      platform.log("Init events");
      subscribe("PROGRESS", onProgress);
      subscribe("COMPLETE", onComplete);
      subscribe("UNZIP_DONE", onUnzipDone);
      await updateLauncher();
      await pass(checkVersion);
    },
  };
}

export type Flow = ReturnType<typeof createFlow>;

function entrySuffix(platformName: string): string {
  if (platformName === "darwin") return ".app";
  if (platformName === "win32") return ".exe";
  return "";
}

/** The member of `download` that holds this platform's archive, if any. */
function archiveKey(platformName: string): string | undefined {
  if (platformName === "darwin") return "mac";
  if (platformName === "win32") return "win";
  if (platformName === "linux") return "linux";
  return undefined;
}
