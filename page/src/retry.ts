// What a failed pass tells the player, and how long the flow waits before it tries again.

export type FailureKind = "unreachable" | "interrupted" | "disk" | "space" | "damaged" | "install" | "in-use" | "unfinished" | "start";

const REASONS: Record<FailureKind, string> = {
  unreachable: "Cannot reach the game server",
  interrupted: "The download was interrupted",
  disk: "Not enough disk space",
  space: "Not enough disk space",
  damaged: "The download is damaged",
  install: "The game could not be installed",
  "in-use": "The game is in use and could not be updated",
  unfinished: "The update could not be finished",
  start: "The game could not be started",
};

// What the flow does once the pause is over, where it is not simply trying again: a
// damaged archive is not downloaded again until the server offers another.
const NEXT: Partial<Record<FailureKind, string>> = {
  damaged: "Checking for a new download",
};

/** A failure that ended a pass, with the plain words the status line shows for it. */
export class FlowFailure extends Error {
  /** What the status line says of it. */
  readonly words: string;

  constructor(
    readonly kind: FailureKind,
    readonly reason: unknown,
    /** The host has just left the install folder with one release whole: no need to ask again. */
    readonly settled = false,
  ) {
    const words = kind === "space" ? shortageWords(reason) : REASONS[kind];
    super(`${words}: ${describe(reason)}`);
    this.words = words;
  }

  /** The status line while the installed release is started in its place. */
  offlineText(): string {
    return `${this.words}. Starting the installed version...`;
  }

  /** The status line while the flow waits; the pause in whole seconds, or none once it is over. */
  statusText(secondsLeft?: number): string {
    const next = NEXT[this.kind] ?? "Retrying";
    return secondsLeft === undefined ? `${this.words}. ${next}...` : `${this.words}. ${next} in ${secondsLeft} s...`;
  }
}

export function failure(kind: FailureKind, reason: unknown, settled = false): FlowFailure {
  return reason instanceof FlowFailure ? reason : new FlowFailure(kind, reason, settled);
}

const IN_USE = "The game is in use and could not be updated";

/** What a failed install or swap was, by the host's text; `otherwise` when it says no more. */
export function installKind(reason: unknown, otherwise: FailureKind = "install"): FailureKind {
  if (isShortOfSpace(reason)) return "space";
  if (isDiskFull(reason)) return "disk";
  const text = describe(reason);
  if (text === IN_USE) return "in-use";
  if (text.startsWith("Failed to replace the file ")) return "unfinished";
  return otherwise;
}

function describe(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export const SERVER_MESSAGE = REASONS.unreachable;

/** Pauses after the first, second, third failure in a row; every later one waits the last. */
export const RETRY_PAUSES_MS = [5_000, 10_000, 20_000, 60_000] as const;
export const SLOW_RETRY_MS = RETRY_PAUSES_MS[RETRY_PAUSES_MS.length - 1];

export function retryPause(failuresInARow: number): number {
  const i = Math.min(Math.max(failuresInARow, 1), RETRY_PAUSES_MS.length) - 1;
  return RETRY_PAUSES_MS[i];
}

// The host's texts name no cause; a failed write of the archive or of an unpacked file is
// almost always a full disk, and the file facilities pass the system's own words on.
const DISK_FULL = /no space left|disk full|quota exceeded|ENOSPC|^Error while writing to file$|^Failed to write the file /i;

export function isDiskFull(reason: unknown): boolean {
  return DISK_FULL.test(describe(reason));
}

// The host's text when it found, before writing anything, that the disk lacks the room.
const SHORTAGE = /^Not enough disk space: (\d+) bytes needed, (\d+) bytes free/;

export function isShortOfSpace(reason: unknown): boolean {
  return SHORTAGE.test(describe(reason));
}

/** "Not enough disk space: 430 MB needed, 120 MB free", from the host's text. */
function shortageWords(reason: unknown): string {
  const figures = SHORTAGE.exec(describe(reason));
  if (figures === null) return REASONS.space;
  return `${REASONS.space}: ${sizeText(Number(figures[1]))} needed, ${sizeText(Number(figures[2]))} free`;
}

/** A size as the status line shows it: "12 MB", "1.4 GB", "640 KB". */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.max(1, Math.round(bytes / 1e3))} KB`;
}
