import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { versionOrder } from "../src/version-order";

describe("versionOrder", () => {
  const cases: [string, string, -1 | 0 | 1][] = [
    ["1.0.1", "1.0.0", 1],
    ["1.2", "1.10", -1],
    ["2.0", "10.0", -1],
    ["1", "1.0.0.0", 0],
    ["01.2.3", "1.2.3", 0],
    ["v1.2.3", "1.2.3", 0],
    ["V1.2.3", "=1.2.3", 0],
    ["^~1.2.3", "1.2.3", 0],
    ["1.2.3+build.5", "1.2.3", 0],
    ["1.2.3.4", "1.2.3.5", -1],
    ["1.2.x", "1.2.9", 0],
    ["1.X", "1.9.9", -1],
    ["1.*.3", "1.7.4", -1],
    ["1.0.0-rc.1", "1.0.0", -1],
    ["1.2.3.4-rc", "1.2.3.4", -1],
    ["1.0", "1.0.0-0", 1],
    ["1.0.0", "1.0.0-x", 1],
    ["1.0.0-x", "1.0.0-beta", 0],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-alpha.0", "1.0.0-alpha", 0],
    ["1.0.0-beta", "1.0.0-alpha", 1],
    ["1.0.0-Beta", "1.0.0-alpha", -1],
    ["1.0.0-10", "1.0.0-9", 1],
    ["1.0.0-a10", "1.0.0-a9", -1],
    ["1.0.0-2", "1.0.0-beta", -1],
    ["1.0.0-2a", "1.0.0-2b", 0],
    ["1.0.0-2a", "1.0.0-10", -1],
    ["1.0.0-a.b", "1.0.0-a", 1],
    ["1.0.0-rc-1", "1.0.0-rc", 1],
    ["0.9.9", "1.0.0-alpha", -1],
    // A hyphen before a digit makes a signed number, leading zeros and all.
    ["1.0.0--5", "1.0.0--05", 0],
  ];

  for (const [a, b, expected] of cases) {
    test(`${a} against ${b} is ${expected}, and the swap its opposite`, () => {
      assert.equal(versionOrder(a, b), expected);
      assert.equal(versionOrder(b, a), -expected || 0);
    });
  }

  const invalid = ["", " 1.2.3", "1.2.3\n", "1.2-beta", "1-beta", "1.2.3-", "1.2.3-beta_1", "1.2.3.4.5", "x.1", "*"];
  for (const text of invalid) {
    test(`${JSON.stringify(text)} is not a version, on either side`, () => {
      const message = `Invalid argument not valid semver ('${text}' received)`;
      const notTypeError = (error: unknown) => error instanceof Error && !(error instanceof TypeError);
      assert.throws(() => versionOrder(text, "1.0.0"), { message });
      assert.throws(() => versionOrder("1.0.0", text), { message });
      assert.ok(notTypeError(catchError(() => versionOrder(text, "1.0.0"))));
    });
  }

  test("a value that is not text fails with a type error", () => {
    for (const value of [1, undefined, null, { force: "1.0.0" }]) {
      assert.throws(() => versionOrder(value, "1.0.0"), { name: "TypeError", message: "Invalid argument expected string" });
      assert.throws(() => versionOrder("1.0.0", value), { name: "TypeError", message: "Invalid argument expected string" });
    }
  });

  test("the first argument is examined first", () => {
    assert.throws(() => versionOrder("bad", 1), { message: "Invalid argument not valid semver ('bad' received)" });
    assert.throws(() => versionOrder(1, "bad"), { name: "TypeError" });
  });
});

function catchError(run: () => unknown): unknown {
  try {
    run();
  } catch (error) {
    return error;
  }
  return undefined;
}
