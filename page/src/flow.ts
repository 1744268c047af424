// The launch flow: keep the game current, start it, and end the launcher.

import { archiveFileName, downloadRecord, fetchManifest, INSTALL_SEGMENTS, member, VERSION_FILE, type DownloadRecord, type HttpResponse, type RemoteManifest } from "./manifest";
import { failure, type FailureKind, type FlowFailure, installKind, isDiskFull, isShortOfSpace, retryPause, sizeText, SLOW_RETRY_MS } from "./retry";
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
  /** The offered version, held back because its install failed at an earlier try. */
  failedVersion?: string;
  /** Why, for the log. */
  reason?: string;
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
export const LAUNCHER_UPDATE_FAILED = "Launcher update failed; starting the game...";
// Downloads in a row whose digest does not match before the flow calls the download damaged.
export const MAX_MISMATCHES = 3;
// Failures of an update that leave the installed release whole: it is started instead.
const OFFLINE_KINDS = new Set<FailureKind>(["unreachable", "interrupted", "disk", "space", "damaged", "in-use", "unfinished"]);
/**
 * Beside the install directory: earlier launchers left it there from before their wipe until
 * the unpacked game was complete. Still read, so an install they cut short is redone whole.
 */
export const INCOMPLETE_SUFFIX = ".incomplete";
/**
 * Beside the install directory, on the same disk: the new release is downloaded and unpacked
 * here, and the host swaps it in only once it is complete, verified and on the disk.
 */
export const STAGING_SUFFIX = ".staging";

/** What the host's update download answers. */
interface UpdateDownload {
  delta?: unknown;
}

/** The install under way: what was fetched, from what, and what version.json will say. */
interface PendingInstall {
  record: DownloadRecord;
  /** The installed release's archive, or "" when there is none to go by. */
  base: string;
  /**
   * The install folder when a complete release is installed, else "": the host takes the
   * pieces of a new archive with a chunk index from its files, with or without a base.
   */
  installed: string;
  /** Fetched whole even with a base: a rebuilt copy did not match. */
  whole: boolean;
  archivePath: string;
  manifestText: string;
  /** The archive was rebuilt from the installed one and the server's byte ranges. */
  delta: boolean;
}

export function createFlow(platform: Platform, view: ViewUpdate, options: FlowOptions) {
  const windowLabel = options.windowLabel ?? "main";
  const offlinePlay = options.offlinePlay ?? true;
  let started = false;
  let launcherUpdatePending = false;
  let localDataDir = "";
  let installDir = "";
  let markerPath = "";
  let stagingDir = "";
  let pending: PendingInstall | undefined;
  // An archive whose rebuilt copy did not match: fetched whole from then on.
  let wholeOnly: DownloadRecord | undefined;
  // The host is swapping files in: no recovery may run meanwhile.
  let installing = false;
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
    stagingDir = installDir + STAGING_SUFFIX;
  }

  /**
   * Finishes or rolls back a swap that an earlier run (a crash, a power cut) left halfway.
   * One that must wait (a file that cannot be replaced) or that the host set aside leaves
   * the installed release whole: it is started, and the update is tried at the next start.
   */
  async function recover(): Promise<FlowFailure | undefined> {
    if (installing) return undefined;
    let answer: unknown;
    try {
      answer = await command<unknown>("recover_update", { desc: installDir, staging: stagingDir });
    } catch (error) {
      throw failure(installKind(error), error);
    }
    const state = member(answer, "state");
    if (state !== undefined && state !== "none") platform.log("an interrupted update was", state);
    if (state === "rolled-back" || state === "set-aside") {
      const reason = member(answer, "reason") ?? `the update was ${state}`;
      return failure(installKind(reason, "unfinished"), reason, true);
    }
    return undefined;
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
    const unfinished = await recover();
    if (unfinished !== undefined) throw unfinished;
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
      // Only a complete install's record names an archive that matches the files on disk.
      await reinstall(remote.compact, remote.value, platformName, versionPath, redo ? undefined : stored);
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

  async function reinstall(manifestText: string, manifest: unknown, platformName: string, versionPath: string, stored: unknown) {
    const download = member(manifest, "download");
    const key = archiveKey(platformName);
    if (key === undefined) {
      // Nothing is offered for this system: the manifest is recorded, and nothing is fetched.
      try {
        await platform.createDirAll(installDir);
        await platform.writeTextFile(versionPath, manifestText);
      } catch (error) {
        throw failure(isDiskFull(error) ? "disk" : "install", error);
      }
      return;
    }
    // Checked before anything is touched: a wrong answer must not cost the player a working game.
    const record = downloadRecord(download, key);
    if (record instanceof Error) throw failure("unreachable", record);
    if (sameRecord(record, damaged)) throw failure("damaged", `the service still offers the damaged ${record.url}`);
    // Another archive gets its own tries.
    if (!sameRecord(record, archive)) mismatchesInARow = 0;

    // The installed release stays as it is until the new one is complete: all of it goes
    // to the staging folder first.
    try {
      await platform.createDirAll(stagingDir);
    } catch (error) {
      throw failure(isDiskFull(error) ? "disk" : "install", error);
    }
    archive = record;
    const base = await keptArchive(stored, key, platformName);
    // Only a complete install's files are worth cutting; a first install has none.
    const installed = stored !== undefined && (await platform.exists(versionPath)) ? installDir : "";
    const name = archiveFileName(await platform.basename(record.url), member(manifest, "entry"), entrySuffix(platformName));
    const archivePath = await platform.join(stagingDir, name);
    pending = { record, base, installed, whole: sameRecord(record, wholeOnly), archivePath, manifestText, delta: false };
    await downloadGame(pending);
  }

  /** The installed release's archive, which a new one is rebuilt from; "" when there is none. */
  async function keptArchive(stored: unknown, key: string, platformName: string): Promise<string> {
    const url = member(member(member(stored, "download"), key), "url");
    if (typeof url !== "string" || url === "") return "";
    try {
      // Named as when that release was installed.
      const name = archiveFileName(await platform.basename(url), member(stored, "entry"), entrySuffix(platformName));
      const path = await platform.join(installDir, name);
      return (await platform.exists(path)) ? path : "";
    } catch (error) {
      platform.log("the installed archive cannot be looked for", error);
      return "";
    }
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

  async function downloadGame(install: PendingInstall) {
    const { url } = install.record;
    platform.log("download", url, install.archivePath);
    if (await platform.exists(install.archivePath)) await platform.removeFile(install.archivePath);
    // After a failure the percentage comes back as the download had it.
    view({ statusText: "Loading...", hidePercent: percentHidden });
    try {
      if ((install.base === "" && install.installed === "") || install.whole) {
        // Whole, but measured against the installed release: the host says what it writes.
        await command<UpdateDownload | null>("download_whole", { url, path: install.archivePath, base: install.base });
        install.delta = false;
      } else {
        platform.log("update from", install.base, install.installed);
        const answer = await command<UpdateDownload | null>("download_update", {
          url,
          path: install.archivePath,
          base: install.base,
          installed: install.installed,
        });
        install.delta = member(answer, "delta") === true;
      }
    } catch (error) {
      throw failure(isShortOfSpace(error) ? "space" : isDiskFull(error) ? "disk" : "interrupted", error);
    }
  }

  async function installGame(install: PendingInstall) {
    platform.log("unzip game");
    view({ statusText: "Unzip..." });
    installing = true;
    try {
      await command<unknown>("install_update", {
        path: install.archivePath,
        base: install.base,
        desc: installDir,
        staging: stagingDir,
        manifest: install.manifestText,
      });
    } catch (error) {
      throw failure(installKind(error), error);
    } finally {
      installing = false;
    }
  }

  async function verify() {
    const install = pending;
    if (install === undefined) return;
    percentHidden = true;
    view({ statusText: "Installing...", hidePercent: true });
    let digest: string;
    try {
      digest = await command<string>("hash_sha1", { path: install.archivePath });
    } catch (error) {
      throw failure("install", error);
    }
    platform.log("checkHashSum", install.archivePath, digest, install.record.checksum);
    // The manifest's letters may be either case.
    if (typeof digest === "string" && digest.toLowerCase() === install.record.checksum) {
      mismatchesInARow = 0;
      await installGame(install);
      return;
    }
    if (install.delta) {
      // The server's archive is not what the installed one and its ranges made: fetch it whole,
      // which is the check that counts.
      platform.log("the rebuilt archive does not match; downloading it whole");
      wholeOnly = install.record;
      // The installed release is still the base of the install: the player's files stay.
      install.whole = true;
      await downloadGame(install);
      return;
    }
    mismatchesInARow += 1;
    if (mismatchesInARow >= MAX_MISMATCHES) {
      damaged = install.record;
      throw failure("damaged", `${mismatchesInARow} downloads in a row did not match their checksum`);
    }
    await checkVersion();
  }

  /** Says what went wrong, then starts the installed game or a new pass after a pause. */
  async function failed(error: unknown) {
    const why = failure("install", error);
    platform.report(why);
    // Once only: a game that then fails to start is retried with the pauses below.
    if (OFFLINE_KINDS.has(why.kind) && !offlineTried && (await startInstalled(why))) {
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
  async function startInstalled(why: FlowFailure): Promise<boolean> {
    if (!offlinePlay) return false;
    let entryPath: string;
    try {
      await locate();
      if (!why.settled) await recover();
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
    view({ statusText: why.offlineText(), hidePercent: true });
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

  // What the download fetches and what the update writes, said before either begins. Without
  // the new directory (a host that sends no ranges) only the archive's part is known.
  function onUpdateSize(event: HostEvent<unknown>) {
    const bytes = member(event.payload, "bytes");
    if (typeof bytes !== "number" || bytes < 0) return;
    const write = member(event.payload, "write");
    let figures = sizeText(bytes);
    if (typeof write === "number" && write >= 0) {
      figures += member(event.payload, "unpacked") === false ? `, at least ${sizeText(write)} to write` : `, ${sizeText(write)} to write`;
    }
    const what = pending === undefined || (pending.base === "" && pending.installed === "") ? "Downloading the game" : "Downloading update";
    view({ statusText: `${what} (${figures})...`, hidePercent: percentHidden });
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
        try {
          await platform.installUpdate();
        } catch (error) {
          // The build that runs is whole: the game starts on it, and the launcher ends as usual.
          launcherUpdatePending = false;
          platform.log(error);
          view({ statusText: LAUNCHER_UPDATE_FAILED });
          return false;
        }
        view({ statusText: "Please, restart the app manually" });
        return true;
      }
      if (answer.failedVersion !== undefined) {
        platform.log(answer.reason ?? `the launcher update to ${answer.failedVersion} failed earlier`);
        view({ statusText: LAUNCHER_UPDATE_FAILED });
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
      subscribe("UPDATE_SIZE", onUpdateSize);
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

