// What a failed pass tells the player, and how long the flow waits before it tries again.

export type FailureKind = "unreachable" | "interrupted" | "disk" | "damaged" | "install" | "in-use" | "unfinished" | "start";

const REASONS: Record<FailureKind, string> = {
  unreachable: "Cannot reach the game server",
  interrupted: "The download was interrupted",
  disk: "Not enough disk space",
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
  constructor(
    readonly kind: FailureKind,
    readonly reason: unknown,
    /** The host has just left the install folder with one release whole: no need to ask again. */
    readonly settled = false,
  ) {
    super(`${REASONS[kind]}: ${describe(reason)}`);
  }

  /** The status line while the installed release is started in its place. */
  offlineText(): string {
    return `${REASONS[this.kind]}. Starting the installed version...`;
  }

  /** The status line while the flow waits; the pause in whole seconds, or none once it is over. */
  statusText(secondsLeft?: number): string {
    const next = NEXT[this.kind] ?? "Retrying";
    return secondsLeft === undefined ? `${REASONS[this.kind]}. ${next}...` : `${REASONS[this.kind]}. ${next} in ${secondsLeft} s...`;
  }
}

export function failure(kind: FailureKind, reason: unknown, settled = false): FlowFailure {
  return reason instanceof FlowFailure ? reason : new FlowFailure(kind, reason, settled);
}

const IN_USE = "The game is in use and could not be updated";

/** What a failed install or swap was, by the host's text; `otherwise` when it says no more. */
export function installKind(reason: unknown, otherwise: FailureKind = "install"): FailureKind {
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
