// A stand-in for the host: an in-memory file system, a parameter service, the three host
// commands (which emit their events as the real ones do), the updater and a manual timer.

import type { HostEvent, Platform, UpdateCheck } from "../src/flow";
import type { HttpResponse } from "../src/manifest";
import { initialViewState, nextViewState, present, type ViewState } from "../src/view";

export const DATA_DIR = "/home/player/.local/share";
export const INSTALL_DIR = `${DATA_DIR}/Tandrel Studios Inc/Quorvale Launcher`;
export const VERSION_PATH = `${INSTALL_DIR}/version.json`;
export const DIGEST = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
export const WIN_DIGEST = "de9f2c7fd25e1b3afad3e85a0bd17d9b100db4b3";
export const MAC_DIGEST = "a9993e364706816aba3e25717850c26c9cd0d89d";
export const ARCHIVE_URL = "https://cdn.example/builds/game-1.0.0.zip";
export const ARCHIVE_PATH = `${INSTALL_DIR}/game-1.0.0.zip`;
export const STAGING_DIR = `${INSTALL_DIR}.staging`;
/** Where a new archive is downloaded before it is installed. */
export const STAGED_ARCHIVE = `${STAGING_DIR}/game-1.0.0.zip`;

export function manifest(changes: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    force: "1.0.0",
    entry: "bin/game",
    download: {
      win: { url: "https://cdn.example/builds/game-win.zip", checksum: WIN_DIGEST },
      mac: { url: "https://cdn.example/builds/game-mac.zip", checksum: MAC_DIGEST },
      linux: { url: ARCHIVE_URL, checksum: DIGEST },
    },
    ...changes,
  };
}

export interface Timer {
  ms: number;
  due: number;
  callback: () => void;
}

type Command = (args: Record<string, unknown>) => Promise<unknown>;
type Handler = (event: HostEvent<unknown>) => void;

export class FakeHost implements Platform {
  files = new Map<string, string>();
  dirs = new Set<string>(["/", "/home", "/home/player", "/home/player/.local", DATA_DIR]);
  platform = "linux";
  /** What the parameter service answers; a function may reject to play a service that is down. */
  service: () => Promise<HttpResponse>;
  requests: { url: string; headers: Record<string, string>; body: string; timeoutMs?: number }[] = [];
  update: () => Promise<UpdateCheck> = async () => ({ available: false });
  install: () => Promise<void> = async () => {};
  installs = 0;
  /** Digest the hash command answers; the manifest's checksum by default. */
  digest = DIGEST;
  /** Files, relative to the target folder, that unpacking the archive writes. */
  archiveFiles = ["bin/game"];
  failOpen = false;
  /** What download_update answers: rebuilt from the kept archive, or fetched whole. */
  delta = true;
  /** Whether the install keeps the archive beside the game (whole, or hollow for a chunked one). */
  keepsArchive = true;
  /** What recover_update answers. */
  recovered = "none";
  commands: Record<string, Command>;
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  listeners = new Map<string, Handler[]>();
  /** The fake clock, in ms since the flow was created, and the timers it has armed. */
  now = 0;
  timers: Timer[] = [];
  logs: unknown[][] = [];
  reports: unknown[] = [];
  opened: string[] = [];
  exits: number[] = [];

  constructor(remote: unknown = manifest()) {
    this.service = async () => ({ status: 200, body: JSON.stringify({ meta: JSON.stringify(remote) }) });
    this.commands = {
      download_whole: async ({ url, path }) => {
        this.emit("UPDATE_SIZE", { bytes: 400_000_000, total: 400_000_000, write: 900_000_000, unpacked: true, free: 5e9 });
        this.emit("PROGRESS", { progress: 0.5 });
        this.writeFile(String(path), `archive from ${String(url)}`);
        this.emit("COMPLETE", { progress: 1 });
        return { delta: false, fetched: 400_000_000, size: 400_000_000 };
      },
      hash_sha1: async ({ path }) => {
        if (!this.files.has(String(path))) throw "Error while reading file";
        this.emit("HASH_PROGRESS", { progress: 0.4 });
        this.emit("HASH_PROGRESS", { progress: 1 });
        return this.digest;
      },
      download_update: async ({ url, path }) => {
        const bytes = this.delta ? 12_345_678 : 400_000_000;
        this.emit("UPDATE_SIZE", { bytes, total: 400_000_000, write: 430_000_000, unpacked: true, free: 5e9 });
        this.emit("PROGRESS", { progress: 0.5 });
        this.writeFile(String(path), `archive from ${String(url)}`);
        this.emit("COMPLETE", { progress: 1 });
        return { delta: this.delta, fetched: 12_345_678, size: 400_000_000 };
      },
      // The swap as the host makes it: the new files, the archive and version.json in place
      // at once, the old archive gone, the staging folder removed.
      install_update: async ({ path, base, desc, staging, manifest: text }) => {
        const archive = String(path);
        const kept = `${String(desc)}/${archive.slice(archive.lastIndexOf("/") + 1)}`;
        for (const name of this.archiveFiles) this.seed(`${String(desc)}/${name}`, "game");
        if (this.keepsArchive) this.seed(kept, this.files.get(archive) ?? "");
        else this.files.delete(kept);
        if (base !== "" && (base !== kept || !this.keepsArchive)) this.files.delete(String(base));
        this.seed(`${String(desc)}/version.json`, String(text));
        await this.removeDirAll(String(staging));
        this.emit("UNZIP_PROGRESS", { progress: 0.5 });
        this.emit("UNZIP_PROGRESS", { progress: 1 });
        this.emit("UNZIP_DONE", { appPath: path });
        return { written: this.archiveFiles.length, unchanged: 0, removed: 0 };
      },
      recover_update: async () => ({ state: this.recovered }),
      extract_file: async ({ path, desc }) => {
        for (const name of this.archiveFiles) this.seed(`${String(desc)}/${name}`, "game");
        this.emit("UNZIP_DONE", { appPath: path });
        return null;
      },
    };
  }

  // --- the file system ---

  private under(path: string): (other: string) => boolean {
    return (other) => other === path || other.startsWith(`${path}/`);
  }

  private parent(path: string): string {
    return path.slice(0, path.lastIndexOf("/")) || "/";
  }

  writeFile(path: string, contents: string) {
    if (!this.dirs.has(this.parent(path))) throw `no folder for '${path}'`;
    this.files.set(path, contents);
  }

  /** Puts a file in place as if an earlier run or the user had left it there. */
  seed(path: string, contents = "") {
    for (let dir = this.parent(path); !this.dirs.has(dir); dir = this.parent(dir)) this.dirs.add(dir);
    this.files.set(path, contents);
  }

  async exists(path: string) {
    return this.files.has(path) || this.dirs.has(path);
  }
  async readTextFile(path: string) {
    const contents = this.files.get(path);
    if (contents === undefined) throw `failed to read '${path}'`;
    return contents;
  }
  async writeTextFile(path: string, contents: string) {
    this.writeFile(path, contents);
  }
  async removeFile(path: string) {
    if (!this.files.delete(path)) throw `no file '${path}'`;
  }
  async createDirAll(path: string) {
    for (let dir = path; !this.dirs.has(dir); dir = this.parent(dir)) this.dirs.add(dir);
  }
  async removeDirAll(path: string) {
    const inside = this.under(path);
    for (const file of [...this.files.keys()]) if (inside(file)) this.files.delete(file);
    for (const dir of [...this.dirs]) if (inside(dir)) this.dirs.delete(dir);
  }
  async localDataDir() {
    return DATA_DIR;
  }
  async join(...paths: string[]) {
    return paths.join("/");
  }
  async basename(path: string) {
    return path.slice(path.lastIndexOf("/") + 1);
  }
  async platformName() {
    return this.platform;
  }

  // --- the rest of the platform ---

  async open(path: string) {
    if (this.failOpen) throw "failed to open";
    this.opened.push(path);
  }
  async exit(code: number) {
    this.exits.push(code);
  }
  async httpPost(url: string, headers: Record<string, string>, body: string, timeoutMs?: number) {
    this.requests.push({ url, headers, body, timeoutMs });
    return this.service();
  }
  async checkUpdate() {
    return this.update();
  }
  async installUpdate() {
    this.installs += 1;
    return this.install();
  }
  async invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    this.calls.push({ cmd, args });
    const command = this.commands[cmd];
    if (!command) throw `unknown command ${cmd}`;
    return (await command(args)) as T;
  }
  async listen<T>(event: string, handler: (event: HostEvent<T>) => void) {
    const handlers = this.listeners.get(event) ?? [];
    handlers.push(handler as Handler);
    this.listeners.set(event, handlers);
    return () => {};
  }
  setTimer(ms: number, callback: () => void) {
    const timer = { ms, due: this.now + ms, callback };
    this.timers.push(timer);
    return () => {
      this.timers = this.timers.filter((other) => other !== timer);
    };
  }

  /** Takes the timer due first (the earlier armed among equals) and moves the clock to it. */
  nextTimer(): Timer | undefined {
    let first: Timer | undefined;
    for (const timer of this.timers) if (!first || timer.due < first.due) first = timer;
    if (!first) return undefined;
    this.timers = this.timers.filter((other) => other !== first);
    this.now = Math.max(this.now, first.due);
    return first;
  }
  log(...values: unknown[]) {
    this.logs.push(values);
  }
  report(error: unknown) {
    this.reports.push(error);
  }

  emit(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, windowLabel: "main", payload });
  }

  commandsCalled(cmd: string) {
    return this.calls.filter((call) => call.cmd === cmd);
  }
}

/** Records what the view shows of the flow's changes, so a test can read the screen's history. */
export class ViewRecorder {
  state: ViewState = initialViewState();
  history: ViewState[] = [];
  update = (change: Partial<ViewState>) => {
    this.state = nextViewState(this.state, change);
    this.history.push({ ...this.state });
  };
  /** Each different screen in order: the status line as read, and the fill's width. */
  screens(): string[] {
    const seen = [initialViewState(), ...this.history].map((state) => {
      const shown = present(state);
      const percent = shown.showPercent && shown.percentText ? ` ${shown.percentText}` : "";
      return `${shown.statusText}${percent} [${shown.fillWidth}]`;
    });
    return seen.filter((screen, i) => i === 0 || screen !== seen[i - 1]);
  }
  statuses(): string[] {
    const texts = [initialViewState().statusText, ...this.history.map((state) => state.statusText)];
    return texts.filter((text, i) => i === 0 || text !== texts[i - 1]);
  }
}

/**
 * Where a history of screens goes back, as the player would see it: a new status that
 * comes in with a percentage, or one status whose bar or percentage falls, or whose
 * percentage goes away once shown. Empty when it never does.
 */
export function stepsBack(history: ViewState[]): string[] {
  const found: string[] = [];
  const states = [initialViewState(), ...history];
  for (let i = 1; i < states.length; i += 1) {
    const [before, after] = [present(states[i - 1]), present(states[i])];
    const where = `${JSON.stringify(before)} -> ${JSON.stringify(after)}`;
    const visible = (p: typeof before) => (p.showPercent ? p.percentText : "");
    if (after.statusText !== before.statusText) {
      if (visible(after) !== "") found.push(`a new status starts with a percentage: ${where}`);
      continue;
    }
    if (parseFloat(after.fillWidth) < parseFloat(before.fillWidth)) found.push(`the bar falls: ${where}`);
    if (visible(before) !== "" && visible(after) === "") found.push(`the percentage goes away: ${where}`);
    if (visible(before) !== "" && parseFloat(visible(after)) < parseFloat(visible(before))) found.push(`the percentage falls: ${where}`);
  }
  return found;
}

/** Lets every promise chain that can move on do so. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve));
}

/** Fires the armed timers in the order they fall due, settling after each, up to a limit (retries go on forever). */
export async function fireTimers(host: FakeHost, limit = 10): Promise<number> {
  let fired = 0;
  await settle();
  while (fired < limit) {
    const timer = host.nextTimer();
    if (!timer) break;
    timer.callback();
    fired += 1;
    await settle();
  }
  return fired;
}

/** Moves the fake clock on by `ms`, firing every timer that falls due meanwhile. */
export async function advance(host: FakeHost, ms: number): Promise<void> {
  const until = host.now + ms;
  await settle();
  for (;;) {
    const next = host.timers.reduce<Timer | undefined>((first, t) => (!first || t.due < first.due ? t : first), undefined);
    if (!next || next.due > until) break;
    host.nextTimer()!.callback();
    await settle();
  }
  host.now = until;
}
