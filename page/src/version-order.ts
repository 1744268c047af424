// Orders two release versions: 1 when a is higher, 0 when they count as equal, -1 when lower.
// Looser than semantic versioning on purpose: manifests in the field carry prefixes,
// wildcards, short forms and a fourth part.

const FORM =
  /^[v^~<>=]*?(\d+)(?:\.([x*]|\d+)(?:\.([x*]|\d+)(?:\.([x*]|\d+))?(?:-([\da-z-]+(?:\.[\da-z-]+)*))?(?:\+[\da-z-]+(?:\.[\da-z-]+)*)?)?)?$/i;

const LEADING_NUMBER = /^-?\d+/;

export type Order = -1 | 0 | 1;

interface Parsed {
  parts: string[];
  prerelease: string | undefined;
}

function parse(version: unknown): Parsed {
  if (typeof version !== "string") throw new TypeError("Invalid argument expected string");
  const match = FORM.exec(version);
  if (!match) throw new Error(`Invalid argument not valid semver ('${version}' received)`);
  return {
    parts: [match[1], match[2], match[3], match[4]].map((part) => part ?? "0"),
    prerelease: match[5],
  };
}

function isWildcard(part: string): boolean {
  return part === "x" || part === "X" || part === "*";
}

function compareTexts(p: string, q: string): Order {
  // Code-unit order; every character the form admits is ASCII.
  if (p === q) return 0;
  return p < q ? -1 : 1;
}

function comparePart(p: string, q: string): Order {
  if (isWildcard(p) || isWildcard(q)) return 0;
  const pNumber = LEADING_NUMBER.exec(p)?.[0];
  const qNumber = LEADING_NUMBER.exec(q)?.[0];
  if (pNumber !== undefined && qNumber !== undefined) {
    const a = Number(pNumber);
    const b = Number(qNumber);
    return a === b ? 0 : a < b ? -1 : 1;
  }
  // BigInt writes any length of digits in plain decimal, where Number would switch to exponents.
  const pText = pNumber === undefined ? p : BigInt(pNumber).toString();
  const qText = qNumber === undefined ? q : BigInt(qNumber).toString();
  return compareTexts(pText, qText);
}

function comparePrereleases(a: string, b: string): Order {
  const left = a.split(".");
  const right = b.split(".");
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const order = comparePart(left[i] ?? "0", right[i] ?? "0");
    if (order !== 0) return order;
  }
  return 0;
}

export function versionOrder(a: unknown, b: unknown): Order {
  const left = parse(a);
  const right = parse(b);
  for (let i = 0; i < 4; i += 1) {
    const order = comparePart(left.parts[i], right.parts[i]);
    if (order !== 0) return order;
  }
  if (left.prerelease !== undefined && right.prerelease !== undefined) {
    return comparePrereleases(left.prerelease, right.prerelease);
  }
  if (left.prerelease !== undefined) return -1;
  if (right.prerelease !== undefined) return 1;
  return 0;
}
