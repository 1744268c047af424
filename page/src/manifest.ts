// The version manifest from the parameter service, and where the game is installed.

export interface HttpResponse {
  status: number;
  body: string;
}

/** `timeoutMs`: the host ends the request after this long (the caller keeps its own deadline too). */
export type HttpPost = (url: string, headers: Record<string, string>, body: string, timeoutMs?: number) => Promise<HttpResponse>;

export interface RemoteManifest {
  /** The service's HTTP status. */
  status: number;
  /** The parsed manifest; only `force`, `entry` and `download` are ever read. */
  value: unknown;
  /** The manifest as "version.json" stores it: compact, members and values exactly as received. */
  compact: string;
}

export const INSTALL_SEGMENTS = ["Tandrel Studios Inc", "Quorvale Launcher"] as const;
export const VERSION_FILE = "version.json";

// What the install folder and its staging folder hold of their own, beside the archive.
const OWN_NAMES = [VERSION_FILE, "files", "backup", "journal.json", "journal.json.new"];

/**
 * The archive's file name: the URL's last component, unless that is one of the launcher's
 * own names or the game's top folder (whatever the case, as Windows ignores it); then
 * ".zip" is added until it is none of them.
 */
export function archiveFileName(urlBase: string, entry: unknown, entrySuffix = ""): string {
  const taken = new Set(OWN_NAMES.map((name) => name.toLowerCase()));
  if (typeof entry === "string") {
    const names = entry.split("/");
    if (names[0] !== "") taken.add(names[0].toLowerCase());
    // A program at the top is the entry with its suffix.
    if (names.length === 1) taken.add((entry + entrySuffix).toLowerCase());
  }
  let name = urlBase === "" || urlBase === "." || urlBase === ".." ? "archive.zip" : urlBase;
  while (taken.has(name.toLowerCase())) name += ".zip";
  return name;
}

export function parameterUrl(host: string): string {
  return `https://${host}/v2/rpc/getparameter?unwrap=true`;
}

export async function fetchManifest(post: HttpPost, host: string, timeoutMs?: number): Promise<RemoteManifest> {
  const response = await post(
    parameterUrl(host),
    { "Content-Type": "application/json; charset=utf-8" },
    JSON.stringify({ key: "version2" }),
    timeoutMs,
  );
  // The status is deliberately not looked at: the body's shape alone decides.
  const envelope: unknown = response.body === "" ? {} : JSON.parse(response.body);
  const meta = isObject(envelope) ? envelope.meta : undefined;
  if (typeof meta !== "string") throw new Error("the parameter service answered without a text member meta");
  return { status: response.status, value: JSON.parse(meta), compact: compactJson(meta) };
}

/** What the install needs of a platform's download record: checked before anything is touched. */
export interface DownloadRecord {
  url: string;
  /** Lower-case hexadecimal. */
  checksum: string;
}

/** The record, or an error that says what is wrong with it. */
export function downloadRecord(download: unknown, key: string): DownloadRecord | Error {
  const record = member(download, key);
  const url = member(record, "url");
  const checksum = member(record, "checksum");
  if (typeof url !== "string" || !isHttpUrl(url)) return new Error(`download.${key}.url is not an absolute http or https URL: ${JSON.stringify(url)}`);
  if (typeof checksum !== "string" || !/^[0-9a-f]{40}$/i.test(checksum)) {
    return new Error(`download.${key}.checksum is not 40 hexadecimal digits: ${JSON.stringify(checksum)}`);
  }
  return { url, checksum: checksum.toLowerCase() };
}

// The scheme is looked for in the text itself: the URL parser would read "https:host" as
// a URL that the host's own parser refuses.
function isHttpUrl(text: string): boolean {
  if (!/^https?:\/\/[^/?#\s]/i.test(text)) return false;
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
  } catch {
    return false;
  }
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Reads a member of anything, so a malformed manifest ends in a clear check rather than a crash. */
export function member(value: unknown, key: string): unknown {
  return isObject(value) ? value[key] : undefined;
}

/**
 * Drops the whitespace between the tokens of a valid JSON text. Re-serialising the parsed
 * value instead would move integer-like keys to the front and rewrite numbers such as 1.0.
 */
export function compactJson(text: string): string {
  let out = "";
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (inString) {
      out += c;
      if (c === "\\") {
        i += 1;
        out += text[i];
      } else if (c === '"') {
        inString = false;
      }
    } else if (c === '"') {
      inString = true;
      out += c;
    } else if (c !== " " && c !== "\t" && c !== "\n" && c !== "\r") {
      out += c;
    }
  }
  return out;
}
