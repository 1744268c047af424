// The launch flow: keep the game current, start it, and end the launcher.

import { downloadRecord, fetchManifest, INSTALL_SEGMENTS, member, VERSION_FILE, type DownloadRecord, type HttpResponse, type RemoteManifest } from "./manifest";
import { failure, isDiskFull, retryPause, SERVER_MESSAGE, SLOW_RETRY_MS } from "./retry";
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
  httpPost(url: string, headers: Record<string, string>, body: string, timeoutMs?: number): Promise<HttpResponse>;
  checkUpdate(): Promise<UpdateCheck>;
  /** Resolves when the update is installed; never settles when the installer ends the process. */
  installUpdate(): Promise<void>;
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (event: HostEvent<T>) => void): Promise<() => void>;
  /** Calls back once after `ms`; the function returned cancels it. */
  setTimer(ms: number, callback: () => void): () => void;
  /** One diagnostic line: a text and values, or values alone. */
  log(...values: unknown[]): void;
  /** A failure that ended a pass, with its cause. */
  report(error: unknown): void;
}

export interface FlowOptions {
  paramHost: string;
  windowLabel?: string;
  /** Start the installed game when the parameter service cannot be had; on unless turned off. */
  offlinePlay?: boolean;
}

interface Progress {
  progress?: unknown;
}

const VERIFY_DELAY_MS = 1000;
// The parameter service gets this long; then the request counts as failed.
export const MANIFEST_DEADLINE_MS = 15_000;
// The host ends its update check after 10 s; this only guards against an answer that never comes.
export const UPDATE_CHECK_DEADLINE_MS = 11_000;
export const OFFLINE_START_DELAY_MS = 3000;
// Downloads in a row whose digest does not match before the flow calls the download damaged.
export const MAX_MISMATCHES = 3;
/**
 * Beside the install directory, not in it: present from before the wipe until the unpacked
 * game is complete, so an install cut short anywhere, even halfway through the wipe, is redone.
 */
export const INCOMPLETE_SUFFIX = ".incomplete";

export function createFlow(platform: Platform, view: ViewUpdate, options: FlowOptions) {
  const windowLabel = options.windowLabel ?? "main";
  const offlinePlay = options.offlinePlay ?? true;
  let started = false;
  let launcherUpdatePending = false;
  let localDataDir = "";
  let installDir = "";
  let markerPath = "";
  let archiveName = "";
  // The download record of the archive fetched last.
  let archive: DownloadRecord | undefined;
  // An archive that failed its check MAX_MISMATCHES times in a row: not fetched again
  // until the service offers another (or the launcher starts again).
  let damaged: DownloadRecord | undefined;
  let failuresInARow = 0;
  let mismatchesInARow = 0;
  let retryPending = false;
  // Hidden from the first check on, as the percentage of a repeated download means little.
  let percentHidden = false;
  let offlineTried = false;

  // The page names its window in every command; the host ignores it.
  const command = <T>(cmd: string, args: Record<string, unknown>) =>
    platform.invoke<T>(cmd, { ...args, window: windowLabel });

  /** Settles as `promise` does, or fails once `ms` have passed without an answer. */
  function withDeadline<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const cancel = platform.setTimer(ms, () => reject(new Error(`${what} did not answer within ${ms / 1000} s`)));
      promise.then(
        (value) => {
          cancel();
          resolve(value);
        },
        (error: unknown) => {
          cancel();
          reject(error);
        },
      );
    });
  }

  // A failed pass says what happened and tries again by itself.
  const pass = async (run: () => Promise<void>) => {
    try {
      await run();
    } catch (error) {
      await failed(error);
    }
  };

  function requestManifest(): Promise<RemoteManifest> {
    // The host is asked to give up at the same time, so a stuck request does not hold a connection.
    const fetched = fetchManifest(platform.httpPost.bind(platform), options.paramHost, MANIFEST_DEADLINE_MS);
    return withDeadline(fetched, MANIFEST_DEADLINE_MS, "the parameter service");
  }

  async function locate() {
    localDataDir = await platform.localDataDir();
    installDir = await platform.join(localDataDir, ...INSTALL_SEGMENTS);
    markerPath = installDir + INCOMPLETE_SUFFIX;
  }

  /** The manifest and its version; `strict` also refuses an error status. */
  async function acceptManifest(request: Promise<RemoteManifest>, strict: boolean) {
    const remote = await request;
    if (strict && (remote.status < 200 || remote.status > 299)) throw new Error(`the parameter service answered with status ${remote.status}`);
    const force = member(remote.value, "force");
    platform.log("force version", force);
    // A manifest the flow cannot act on is a wrong answer of the service.
    versionOrder(force, force);
    if (typeof member(remote.value, "entry") !== "string") throw new Error("the manifest has no text member entry");
    return { remote, force };
  }

  async function checkVersion(early?: Promise<RemoteManifest>): Promise<void> {
    let remote: RemoteManifest;
    let remoteForce: unknown;
    try {
      let accepted: Awaited<ReturnType<typeof acceptManifest>> | undefined;
      if (early !== undefined) {
        try {
          accepted = await acceptManifest(early, true);
        } catch (error) {
          // The service may have been down for a moment at start-up: its failure must not
          // stand for the answer it gives now.
          platform.log("the manifest asked for at start-up failed; asking again", error);
        }
      }
      accepted ??= await acceptManifest(requestManifest(), false);
      remote = accepted.remote;
      remoteForce = accepted.force;
    } catch (error) {
      throw failure("unreachable", error);
    }

    await locate();
    const versionPath = await platform.join(installDir, VERSION_FILE);
    const incomplete = await platform.exists(markerPath);

    let stored: unknown;
    if (!(await platform.exists(versionPath))) {
      platform.log("new game");
      stored = remote.value;
    } else {
      platform.log("old game");
      if (!incomplete) stored = await readStored(versionPath);
    }

    let newer = false;
    let redo = incomplete || stored === undefined;
    if (incomplete) {
      platform.log("install incomplete");
    } else if (!redo) {
      try {
        newer = versionOrder(remoteForce, member(stored, "force")) === 1;
        platform.log("check Version?", newer);
      } catch (error) {
        // Only the stored side can be wrong here; what is on disk is then not to be trusted.
        platform.log("version.json holds no valid version", error);
        redo = true;
      }
    }

    const platformName = await platform.platformName();
    const entryPath = await entryPathOf(remote.value, platformName);
    if (redo || newer || !(await platform.exists(entryPath))) {
      await reinstall(remote.compact, member(remote.value, "download"), platformName, versionPath);
    } else {
      await openGame(entryPath);
    }
  }

  /** The stored manifest, or nothing when version.json cannot be read as JSON. */
  async function readStored(versionPath: string): Promise<unknown> {
    try {
      return JSON.parse(await platform.readTextFile(versionPath));
    } catch (error) {
      platform.log("version.json cannot be read", error);
      return undefined;
    }
  }

  async function entryPathOf(manifest: unknown, platformName: string): Promise<string> {
    const entry = member(manifest, "entry");
    if (typeof entry !== "string") throw new Error("the manifest has no text member entry");
    return (await platform.join(installDir, entry)) + entrySuffix(platformName);
  }

  async function reinstall(manifestText: string, download: unknown, platformName: string, versionPath: string) {
    const key = archiveKey(platformName);
    let record: DownloadRecord | undefined;
    if (key !== undefined) {
      // Checked before anything is wiped: a wrong answer must not cost the player a working game.
      const checked = downloadRecord(download, key);
      if (checked instanceof Error) throw failure("unreachable", checked);
      record = checked;
      if (sameRecord(record, damaged)) throw failure("damaged", `the service still offers the damaged ${record.url}`);
      // Another archive gets its own tries.
      if (!sameRecord(record, archive)) mismatchesInARow = 0;
    }

    try {
      await platform.createDirAll(await platform.join(localDataDir, INSTALL_SEGMENTS[0]));
      await platform.writeTextFile(markerPath, manifestText);
      try {
        if (await platform.exists(installDir)) await platform.removeDirAll(installDir);
      } catch (error) {
        // Creating the folder below still succeeds, and a stale archive is removed before the download.
        platform.log(error);
      }
      await platform.createDirAll(installDir);
      await platform.writeTextFile(versionPath, manifestText);
    } catch (error) {
      throw failure(isDiskFull(error) ? "disk" : "install", error);
    }

    if (record === undefined) return;
    archiveName = await platform.basename(record.url);
    archive = record;
    await downloadGame(record.url, installDir, archiveName);
  }

  async function openGame(entryPath: string) {
    platform.log("Open game");
    view({ statusText: "Open..." });
    try {
      await platform.open(entryPath);
    } catch (error) {
      throw failure("start", error);
    }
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
    // After a failure the percentage comes back as the download had it.
    view({ statusText: "Loading...", hidePercent: percentHidden });
    try {
      await command<null>("download_file", { url, path: archivePath });
    } catch (error) {
      throw failure(isDiskFull(error) ? "disk" : "interrupted", error);
    }
  }

  async function unzipGame(archivePath: string, directory: string) {
    platform.log("unzip game");
    view({ statusText: "Unzip..." });
    try {
      await command<null>("extract_file", { path: archivePath, desc: directory });
    } catch (error) {
      throw failure(isDiskFull(error) ? "disk" : "install", error);
    }
  }

  async function verify() {
    percentHidden = true;
    view({ statusText: "Installing...", hidePercent: true });
    const archivePath = await platform.join(installDir, archiveName);
    let digest: string;
    try {
      digest = await command<string>("hash_sha1", { path: archivePath });
    } catch (error) {
      throw failure("install", error);
    }
    platform.log("checkHashSum", archivePath, digest, archive?.checksum);
    // The manifest's letters may be either case.
    if (typeof digest === "string" && digest.toLowerCase() === archive?.checksum) {
      mismatchesInARow = 0;
      await unzipGame(archivePath, installDir);
      return;
    }
    mismatchesInARow += 1;
    if (mismatchesInARow >= MAX_MISMATCHES) {
      damaged = archive;
      throw failure("damaged", `${mismatchesInARow} downloads in a row did not match their checksum`);
    }
    await checkVersion();
  }

  /** Says what went wrong, then starts the installed game or a new pass after a pause. */
  async function failed(error: unknown) {
    const why = failure("install", error);
    platform.report(why);
    // Once only: a game that then fails to start is retried with the pauses below.
    if (why.kind === "unreachable" && !offlineTried && (await startInstalled())) {
      offlineTried = true;
      return;
    }
    // Passes may overlap; one countdown is enough.
    if (retryPending) return;
    retryPending = true;
    failuresInARow += 1;
    const pause = why.kind === "damaged" ? SLOW_RETRY_MS : retryPause(failuresInARow);
    platform.log("retry in", pause / 1000, "s");
    let left = Math.ceil(pause / 1000);
    const tick = () => {
      if (left > 0) {
        // Plain words only: a percentage beside them would read as part of the countdown.
        view({ statusText: why.statusText(left), hidePercent: true });
        left -= 1;
        platform.setTimer(1000, tick);
        return;
      }
      retryPending = false;
      view({ statusText: why.statusText() });
      void pass(() => checkVersion());
    };
    tick();
  }

  /** Offline play: when the last install is complete, starts it after a moment; false otherwise. */
  async function startInstalled(): Promise<boolean> {
    if (!offlinePlay) return false;
    let entryPath: string;
    try {
      await locate();
      const versionPath = await platform.join(installDir, VERSION_FILE);
      if ((await platform.exists(markerPath)) || !(await platform.exists(versionPath))) return false;
      // The stored manifest names the installed game; nothing else is known without the service.
      const stored: unknown = JSON.parse(await platform.readTextFile(versionPath));
      entryPath = await entryPathOf(stored, await platform.platformName());
      if (!(await platform.exists(entryPath))) return false;
    } catch (error) {
      platform.log("no complete install to start", error);
      return false;
    }
    platform.log("start installed game", entryPath);
    view({ statusText: `${SERVER_MESSAGE}. Starting the installed version...`, hidePercent: true });
    platform.setTimer(OFFLINE_START_DELAY_MS, () => void pass(() => openGame(entryPath)));
    return true;
  }

  function onProgress(event: HostEvent<Progress>) {
    const progress = member(event.payload, "progress");
    if (typeof progress === "number" && progress > 0) view({ percent: progress * 100 });
  }

  // The check and the unpack show their own progress with the percentage.
  function onStepProgress(event: HostEvent<Progress>) {
    const progress = member(event.payload, "progress");
    if (typeof progress === "number" && progress >= 0) view({ percent: progress * 100, hidePercent: false });
  }

  function onComplete(event: HostEvent<Progress>) {
    view({ percent: Number(member(event.payload, "progress")) * 100 });
    platform.setTimer(VERIFY_DELAY_MS, () => void pass(verify));
  }

  function onUnzipDone(event: HostEvent<unknown>) {
    platform.log(event);
    failuresInARow = 0;
    void pass(async () => {
      // All of the game is on disk: from now on version.json speaks for it.
      try {
        if (await platform.exists(markerPath)) await platform.removeFile(markerPath);
      } catch (error) {
        throw failure(isDiskFull(error) ? "disk" : "install", error);
      }
      await checkVersion();
    });
  }

  /** Whether an update was offered; a check without an answer in time counts as none. */
  async function updateLauncher(): Promise<boolean> {
    try {
      const answer = await withDeadline(platform.checkUpdate(), UPDATE_CHECK_DEADLINE_MS, "the launcher update check");
      platform.log(answer.available === true);
      if (answer.available === true) {
        platform.log("should update");
        launcherUpdatePending = true;
        await platform.installUpdate();
        view({ statusText: "Please, restart the app manually" });
        return true;
      }
    } catch (error) {
      platform.log(error);
    }
    return launcherUpdatePending;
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
      subscribe("HASH_PROGRESS", onStepProgress);
      subscribe("UNZIP_PROGRESS", onStepProgress);
      // Sent now, taken up only once the update check has ended: the check still comes
      // first, and the manifest is there by then on a distant server.
      const early = requestManifest();
      early.catch(() => undefined);
      const updateOffered = await updateLauncher();
      // After an update the manifest is asked for again, as it may have aged meanwhile.
      await pass(() => checkVersion(updateOffered ? undefined : early));
    },
  };
}

export type Flow = ReturnType<typeof createFlow>;

function sameRecord(a: DownloadRecord | undefined, b: DownloadRecord | undefined): boolean {
  return a !== undefined && b !== undefined && a.url === b.url && a.checksum === b.checksum;
}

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
