import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { createFlow, LAUNCHER_UPDATE_FAILED } from "../src/flow";
import {
  ARCHIVE_PATH,
  ARCHIVE_URL,
  DIGEST,
  FakeHost,
  fireTimers,
  INSTALL_DIR,
  MAC_DIGEST,
  manifest,
  settle,
  STAGED_ARCHIVE,
  STAGING_DIR,
  VERSION_PATH,
  WIN_DIGEST,
  ViewRecorder,
} from "./fake-host";

const PARAM_HOST = "params.example";
const RECOVER = { cmd: "recover_update", args: { desc: INSTALL_DIR, staging: STAGING_DIR, window: "main" } };
const GAME_SIZE = "Downloading the game (400 MB, 900 MB to write)...";

/** The commands called, less the recovery every pass begins with. */
function work(host: FakeHost) {
  return host.calls.filter((call) => call.cmd !== "recover_update");
}

function downloads(host: FakeHost) {
  return host.calls.filter((call) => call.cmd === "download_whole" || call.cmd === "download_update");
}

/** Starts a flow on the host and lets it run, timers included, until it waits on nothing. */
async function run(host: FakeHost, view = new ViewRecorder(), timerLimit = 10) {
  const flow = createFlow(host, view.update, { paramHost: PARAM_HOST });
  await flow.start();
  await fireTimers(host, timerLimit);
  return { flow, view };
}

function installed(host: FakeHost, stored: Record<string, unknown> = manifest()) {
  host.seed(VERSION_PATH, JSON.stringify(stored));
  host.seed(`${INSTALL_DIR}/bin/game`, "game");
  host.seed(ARCHIVE_PATH, "old archive");
}

describe("first start", () => {
  test("installs the game, checks again, opens it and exits", async () => {
    const remote = manifest({ extra: { kept: [1, 2] } });
    const host = new FakeHost(remote);
    const { view } = await run(host);

    assert.deepEqual(host.logs, [
      ["Init events"],
      [false],
      ["force version", "1.0.0"],
      ["new game"],
      ["check Version?", false],
      ["download", ARCHIVE_URL, STAGED_ARCHIVE],
      ["checkHashSum", STAGED_ARCHIVE, DIGEST, DIGEST],
      ["unzip game"],
      [{ event: "UNZIP_DONE", windowLabel: "main", payload: { appPath: STAGED_ARCHIVE } }],
      ["force version", "1.0.0"],
      ["old game"],
      ["check Version?", false],
      ["Open game"],
    ]);
    // Nothing is installed, so there is no archive to rebuild the new one from.
    const install = { path: STAGED_ARCHIVE, base: "", desc: INSTALL_DIR, staging: STAGING_DIR, manifest: JSON.stringify(remote) };
    assert.deepEqual(host.calls, [
      RECOVER,
      { cmd: "download_whole", args: { url: ARCHIVE_URL, path: STAGED_ARCHIVE, base: "", window: "main" } },
      { cmd: "hash_sha1", args: { path: STAGED_ARCHIVE, window: "main" } },
      { cmd: "install_update", args: { ...install, window: "main" } },
      RECOVER,
    ]);
    assert.deepEqual([...host.listeners.keys()], ["PROGRESS", "COMPLETE", "UNZIP_DONE", "HASH_PROGRESS", "UNZIP_PROGRESS", "UPDATE_SIZE"]);
    assert.equal(host.timers.length, 0);
    assert.equal(host.files.get(VERSION_PATH), JSON.stringify(remote));
    assert.ok(host.files.has(ARCHIVE_PATH));
    assert.deepEqual(view.statuses(), ["Checking...", "Loading...", GAME_SIZE, "Installing...", "Unzip...", "Open..."]);
    // A new status starts with an empty bar.
    assert.deepEqual(view.state, { statusText: "Open...", percent: 0, hidePercent: false });
    assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
    assert.deepEqual(host.exits, [0]);
    assert.deepEqual(host.reports, []);
    assert.equal(host.requests.length, 2);
  });

  test("verification waits 1000 ms after COMPLETE", async () => {
    const host = new FakeHost();
    const view = new ViewRecorder();
    await createFlow(host, view.update, { paramHost: PARAM_HOST }).start();
    await settle();
    assert.deepEqual(host.timers.map((timer) => timer.ms), [1000]);
    assert.deepEqual(host.commandsCalled("hash_sha1"), []);
    assert.deepEqual(view.state, { statusText: GAME_SIZE, percent: 100, hidePercent: false });
  });

  test("a second start does nothing", async () => {
    const host = new FakeHost();
    const flow = createFlow(host, new ViewRecorder().update, { paramHost: PARAM_HOST });
    await Promise.all([flow.start(), flow.start()]);
    assert.equal(host.requests.length, 1);
    assert.equal(host.listeners.get("PROGRESS")?.length, 1);
  });
});

describe("an existing install", () => {
  const opensAtOnce: [string, string][] = [
    ["equal", "1.0.0"],
    ["lower remotely", "0.9.0"],
  ];
  for (const [name, remoteForce] of opensAtOnce) {
    test(`with the release ${name} opens the game without touching the install`, async () => {
      const host = new FakeHost(manifest({ force: remoteForce }));
      installed(host);
      const before = new Map(host.files);
      const { view } = await run(host);
      assert.deepEqual(host.calls, [RECOVER]);
      assert.deepEqual(host.files, before);
      assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
      assert.deepEqual(host.exits, [0]);
      assert.deepEqual(view.statuses(), ["Checking...", "Open..."]);
    });
  }

  test("a higher release is rebuilt from the installed archive and swapped in whole", async () => {
    const remote = manifest({ force: "1.1.0" });
    const host = new FakeHost(remote);
    installed(host);
    // Until the swap, the installed release is whole and version.json names it.
    const seen: Record<string, [boolean, string | undefined]> = {};
    for (const cmd of ["download_update", "hash_sha1", "install_update"]) {
      const real = host.commands[cmd];
      host.commands[cmd] = (args) => {
        seen[cmd] = [host.files.has(`${INSTALL_DIR}/bin/game`), host.files.get(VERSION_PATH)];
        return real(args);
      };
    }
    const view = new ViewRecorder();
    await run(host, view);
    const old = JSON.stringify(manifest());
    assert.deepEqual(seen, { download_update: [true, old], hash_sha1: [true, old], install_update: [true, old] });
    assert.deepEqual(host.commandsCalled("download_update")[0].args, {
      url: ARCHIVE_URL, path: STAGED_ARCHIVE, base: ARCHIVE_PATH, installed: INSTALL_DIR, window: "main",
    });
    assert.deepEqual(host.commandsCalled("install_update")[0].args, {
      path: STAGED_ARCHIVE, base: ARCHIVE_PATH, desc: INSTALL_DIR, staging: STAGING_DIR, manifest: JSON.stringify(remote), window: "main",
    });
    assert.deepEqual(host.commandsCalled("download_whole"), []);
    assert.equal(host.files.get(VERSION_PATH), JSON.stringify(remote));
    assert.deepEqual(view.statuses(), ["Checking...", "Loading...", "Downloading update (12 MB, 430 MB to write)...", "Installing...", "Unzip...", "Open..."]);
    assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
  });

  test("without a kept archive, an update still goes by the installed files", async () => {
    const first = new FakeHost(manifest());
    first.keepsArchive = false;
    await run(first);
    assert.deepEqual(downloads(first).map((call) => call.cmd), ["download_whole"]);
    assert.ok(!first.files.has(ARCHIVE_PATH));
    assert.ok(first.files.has(VERSION_PATH));

    const remote = manifest({ force: "1.1.0" });
    const host = new FakeHost(remote);
    host.keepsArchive = false;
    host.files = first.files;
    host.dirs = first.dirs;
    const view = new ViewRecorder();
    await run(host, view);
    assert.deepEqual(downloads(host).map((call) => call.cmd), ["download_update"]);
    assert.deepEqual(host.commandsCalled("download_update")[0].args, {
      url: ARCHIVE_URL, path: STAGED_ARCHIVE, base: "", installed: INSTALL_DIR, window: "main",
    });
    assert.equal(host.commandsCalled("install_update")[0].args.base, "");
    assert.equal(host.files.get(VERSION_PATH), JSON.stringify(remote));
    assert.ok(!host.files.has(ARCHIVE_PATH));
    assert.deepEqual(view.statuses(), ["Checking...", "Loading...", "Downloading update (12 MB, 430 MB to write)...", "Installing...", "Unzip...", "Open..."]);
  });

  test("a rebuilt archive that does not match is fetched whole once, and installs", async () => {
    const host = new FakeHost(manifest({ force: "1.1.0" }));
    installed(host);
    const digests = ["0".repeat(40), DIGEST];
    host.commands.hash_sha1 = async () => digests.shift();
    await run(host);
    assert.deepEqual(downloads(host).map((call) => call.cmd), ["download_update", "download_whole"]);
    assert.equal(host.commandsCalled("download_whole")[0].args.path, STAGED_ARCHIVE);
    // The installed release still tells the install what was the game's: the player's files stay.
    assert.equal(host.commandsCalled("install_update")[0].args.base, ARCHIVE_PATH);
    assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
  });

  test("an archive the host fetched whole instead shows its whole size", async () => {
    const host = new FakeHost(manifest({ force: "1.1.0" }));
    installed(host);
    host.delta = false;
    const view = new ViewRecorder();
    await run(host, view);
    assert.deepEqual(view.statuses(), ["Checking...", "Loading...", "Downloading update (400 MB, 430 MB to write)...", "Installing...", "Unzip...", "Open..."]);
    assert.equal(host.commandsCalled("download_update").length, 1);
  });

  // What the host says before it fetches → the status line, for an update and a first install.
  const figures: [string, boolean, Record<string, unknown>, string][] = [
    ["a delta", true, { bytes: 12_345_678, total: 4e8, write: 430_000_000, unpacked: true, free: 1e9 },
      "Downloading update (12 MB, 430 MB to write)..."],
    ["a host without ranges", true, { bytes: 4e8, total: 4e8, write: 4e8, unpacked: false, free: 1e9 },
      "Downloading update (400 MB, at least 400 MB to write)..."],
    ["a first install", false, { bytes: 2.5e9, total: 2.5e9, write: 6e9, unpacked: true, free: null },
      "Downloading the game (2.5 GB, 6.0 GB to write)..."],
    ["a host of an older build", true, { bytes: 640_000, total: 4e8 }, "Downloading update (640 KB)..."],
  ];
  for (const [name, update, payload, said] of figures) {
    test(`the figures of ${name} are said before the download`, async () => {
      const host = new FakeHost(manifest({ force: "1.1.0" }));
      if (update) installed(host);
      const seen: string[] = [];
      for (const cmd of ["download_update", "download_whole"]) {
        const real = host.commands[cmd];
        host.commands[cmd] = async (args) => {
          host.emit("UPDATE_SIZE", payload);
          seen.push(view.state.statusText);
          return real(args);
        };
      }
      const view = new ViewRecorder();
      await run(host, view);
      assert.deepEqual(seen, [said]);
    });
  }

  test("an interrupted update that the host finished is noted, and the pass goes on", async () => {
    const host = new FakeHost();
    installed(host);
    host.recovered = "finished";
    await run(host);
    assert.ok(host.logs.some((line) => line.join(" ") === "an interrupted update was finished"));
    assert.deepEqual(work(host), []);
    assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
  });

  test("a changed entry without a higher release reinstalls", async () => {
    const host = new FakeHost(manifest({ entry: "bin/game2" }));
    installed(host);
    host.archiveFiles = ["bin/game2"];
    await run(host);
    assert.equal(downloads(host).length, 1);
    assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game2`]);
  });

  test("a missing version.json with the game present opens it and writes nothing", async () => {
    const host = new FakeHost();
    host.seed(`${INSTALL_DIR}/bin/game`, "game");
    await run(host);
    assert.ok(host.logs.some((line) => line[0] === "new game"));
    assert.equal(host.files.has(VERSION_PATH), false);
    assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
    assert.deepEqual(host.exits, [0]);
  });
});

describe("the platform decides the archive and the entry's suffix", () => {
  const platforms: [string, string, string, string][] = [
    ["linux", ARCHIVE_URL, DIGEST, ""],
    ["win32", "https://cdn.example/builds/game-win.zip", WIN_DIGEST, ".exe"],
    ["darwin", "https://cdn.example/builds/game-mac.zip", MAC_DIGEST, ".app"],
  ];
  for (const [platform, url, checksum, suffix] of platforms) {
    test(platform, async () => {
      const host = new FakeHost();
      host.platform = platform;
      host.digest = checksum;
      host.archiveFiles = [`bin/game${suffix}`];
      await run(host);
      const archivePath = `${STAGING_DIR}/${url.slice(url.lastIndexOf("/") + 1)}`;
      assert.deepEqual(host.commandsCalled("download_whole")[0].args, { url, path: archivePath, base: "", window: "main" });
      assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game${suffix}`]);
    });
  }

  test("another platform records the manifest and downloads nothing", async () => {
    const host = new FakeHost();
    host.platform = "freebsd";
    const { view } = await run(host);
    assert.ok(host.files.has(VERSION_PATH));
    assert.deepEqual(work(host), []);
    assert.deepEqual(host.reports, []);
    assert.deepEqual(view.statuses(), ["Checking..."]);
  });
});

describe("progress", () => {
  async function started() {
    const host = new FakeHost();
    installed(host);
    host.failOpen = true; // keeps the flow from doing anything after the events below
    const view = new ViewRecorder();
    await createFlow(host, view.update, { paramHost: PARAM_HOST }).start();
    return { host, view };
  }

  test('"PROGRESS" moves the bar; one with 0, without a number or lower leaves it', async () => {
    const { host, view } = await started();
    host.emit("PROGRESS", { progress: 0.3 });
    assert.equal(view.state.percent, 30);
    host.emit("PROGRESS", { progress: 0 });
    host.emit("PROGRESS", {});
    host.emit("PROGRESS", { progress: 0.122 });
    assert.equal(view.state.percent, 30);
    host.emit("PROGRESS", { progress: 0.5 });
    assert.equal(view.state.percent, 50);
  });

  test("a wrong digest downloads again; its bar starts empty and its percentage stays hidden", async () => {
    const host = new FakeHost();
    host.digest = "0".repeat(40);
    let progressAfterComplete = 0;
    host.commands.download_whole = async ({ path }) => {
      host.emit("PROGRESS", { progress: progressAfterComplete || 0.5 });
      host.writeFile(String(path), "archive");
      host.emit("COMPLETE", { progress: 1 });
      progressAfterComplete = 0.25;
      return null;
    };
    const view = new ViewRecorder();
    const flow = createFlow(host, view.update, { paramHost: PARAM_HOST });
    await flow.start();
    await fireTimers(host, 1);
    assert.equal(host.commandsCalled("download_whole").length, 2);
    assert.deepEqual(host.commandsCalled("extract_file"), []);
    assert.ok(host.logs.some((line) => line[0] === "checkHashSum" && line[2] === "0".repeat(40) && line[3] === DIGEST));

    const firstHidden = view.history.findIndex((state) => state.hidePercent);
    assert.ok(firstHidden > 0);
    const again = view.history.slice(firstHidden).filter((state) => state.statusText === "Loading...");
    assert.deepEqual(again.map((state) => state.percent).slice(0, 2), [0, 25]);
    assert.ok(again.every((state) => state.hidePercent));
  });

  test('"HASH_PROGRESS" and "UNZIP_PROGRESS" move the bar and show the percentage', async () => {
    const host = new FakeHost();
    const seen: [string, number, boolean][] = [];
    const view = new ViewRecorder();
    host.commands.hash_sha1 = async () => {
      host.emit("HASH_PROGRESS", { progress: 0.4 });
      seen.push([view.state.statusText, view.state.percent, view.state.hidePercent]);
      return DIGEST;
    };
    const install = host.commands.install_update;
    host.commands.install_update = async (args) => {
      host.emit("UNZIP_PROGRESS", { progress: 0.25 });
      seen.push([view.state.statusText, view.state.percent, view.state.hidePercent]);
      return install(args);
    };
    await run(host, view);
    assert.deepEqual(seen, [
      ["Installing...", 40, false],
      ["Unzip...", 25, false],
    ]);
    assert.deepEqual(view.statuses(), ["Checking...", "Loading...", GAME_SIZE, "Installing...", "Unzip...", "Open..."]);
  });
});

describe("the launcher's own update", () => {
  test("an installed update ends on Updating launcher... with the game opened and the launcher open", async () => {
    const host = new FakeHost();
    installed(host);
    host.update = async () => ({ available: true, version: "1.1.0", date: null, body: "" });
    // The manifest request goes out with the check; after an install it is sent again.
    let fetchedBeforeInstall = -1;
    host.install = async () => {
      fetchedBeforeInstall = host.requests.length;
    };
    const { view } = await run(host);
    assert.deepEqual(host.logs.slice(0, 3), [["Init events"], [true], ["should update"]]);
    assert.equal(host.installs, 1);
    assert.equal(fetchedBeforeInstall, 1);
    assert.equal(host.requests.length, 2);
    assert.deepEqual(view.statuses(), ["Checking...", "Please, restart the app manually", "Open...", "Updating launcher..."]);
    assert.deepEqual(view.state, { statusText: "Updating launcher...", percent: 100, hidePercent: true });
    assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
    assert.deepEqual(host.exits, []);
  });

  const failures: [string, string, (host: FakeHost, error: string) => void, number[]][] = [
    [
      "the check fails: the flow goes on and exits",
      "Could not fetch a valid release JSON from the remote",
      (host, error) => (host.update = () => Promise.reject(error)),
      [0],
    ],
    [
      "the install fails: the player is told, and the game starts on the build that runs",
      "signature verification failed",
      (host, error) => {
        host.update = async () => ({ available: true });
        host.install = () => Promise.reject(error);
      },
      [0],
    ],
    [
      "the offered version failed to install at an earlier start: the player is told, and the game starts",
      "the install of 1.1.0 failed at its last try (installer exit code 1603)",
      (host, error) => (host.update = async () => ({ available: false, failedVersion: "1.1.0", reason: error })),
      [0],
    ],
  ];
  for (const [name, error, breakIt, exits] of failures) {
    test(name, async () => {
      const host = new FakeHost();
      installed(host);
      breakIt(host, error);
      const { view } = await run(host);
      assert.ok(host.logs.some((line) => line.length === 1 && line[0] === error));
      assert.deepEqual(host.opened, [`${INSTALL_DIR}/bin/game`]);
      assert.deepEqual(host.exits, exits);
      assert.equal(view.state.statusText, exits.length ? "Open..." : "Updating launcher...");
      // Only an install that failed is the player's news; a check that failed is not.
      assert.equal(view.statuses().includes(LAUNCHER_UPDATE_FAILED), name !== failures[0][0]);
      assert.equal(host.installs, name.startsWith("the install fails") ? 1 : 0);
    });
  }
});
