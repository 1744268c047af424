import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { createFlow, INCOMPLETE_SUFFIX } from "../src/flow";
import type { HttpResponse } from "../src/manifest";
import {
  advance,
  ARCHIVE_PATH,
  ARCHIVE_URL,
  DIGEST,
  FakeHost,
  fireTimers,
  INSTALL_DIR,
  manifest,
  settle,
  VERSION_PATH,
  ViewRecorder,
} from "./fake-host";

const MARKER = INSTALL_DIR + INCOMPLETE_SUFFIX;
const ENTRY = `${INSTALL_DIR}/bin/game`;
const SERVER = "Cannot reach the game server";
const never = () => new Promise<never>(() => {});
// The commands called, less the recovery that every pass and every offline start begins with.
const work = (host: FakeHost) => host.calls.filter((call) => call.cmd !== "recover_update");

function installed(host: FakeHost) {
  host.seed(VERSION_PATH, JSON.stringify(manifest()));
  host.seed(ENTRY, "game");
  host.seed(ARCHIVE_PATH, "archive");
}

async function start(host: FakeHost, offlinePlay = true) {
  const view = new ViewRecorder();
  // Not awaited: with a service that never answers, the first pass ends only on the fake clock.
  void createFlow(host, view.update, { paramHost: "params.example", offlinePlay }).start();
  await settle();
  return view;
}

/** When (fake ms) each parameter-service request was sent. */
function requestTimes(host: FakeHost): number[] {
  const times: number[] = [];
  const service = host.service;
  host.service = () => {
    times.push(host.now);
    return service();
  };
  return times;
}

describe("an archive URL that ends in one of the launcher's own names", () => {
  // The URL's last component → the archive's name in the staging and install folders.
  const names: [string, string][] = [
    ["version.json", "version.json.zip"],
    ["Version.JSON", "Version.JSON.zip"],
    ["files", "files.zip"],
    ["backup", "backup.zip"],
    ["journal.json", "journal.json.zip"],
    ["bin", "bin.zip"],
    ["game.zip", "game.zip"],
  ];
  for (const [last, stored] of names) {
    test(`"${last}" is kept as "${stored}" and is the base of the next update`, async () => {
      const url = `https://cdn.example/builds/${last}`;
      const host = new FakeHost(manifest({ download: { linux: { url, checksum: DIGEST } } }));
      await start(host);
      await fireTimers(host);
      assert.equal(host.commandsCalled("download_whole")[0].args.path, `${INSTALL_DIR}.staging/${stored}`);
      assert.equal(host.files.get(VERSION_PATH), JSON.stringify(manifest({ download: { linux: { url, checksum: DIGEST } } })));
      assert.deepEqual(host.opened, [ENTRY]);

      const next = new FakeHost(manifest({ force: "2.0.0", download: { linux: { url: ARCHIVE_URL, checksum: DIGEST } } }));
      next.files = host.files;
      next.dirs = host.dirs;
      await start(next);
      await fireTimers(next);
      assert.equal(next.commandsCalled("download_update")[0].args.base, `${INSTALL_DIR}/${stored}`);
    });
  }
});

describe("an install cut short is installed whole again", () => {
  // Each is what an earlier launcher's install cut short (kill -9, a full disk) or a torn write
  // leaves behind: the installed files are not to be trusted, so nothing is rebuilt from them.
  const redo: [string, (host: FakeHost) => void][] = [
    ["the marker is there with everything else in place", (host) => host.seed(MARKER, "")],
    ["the marker is there and version.json is missing", (host) => {
      host.seed(MARKER, "");
      host.files.delete(VERSION_PATH);
    }],
    ["version.json is torn", (host) => host.seed(VERSION_PATH, '{"force":"1.0')],
    ["version.json holds no valid version", (host) => host.seed(VERSION_PATH, '{"force":"latest"}')],
  ];
  for (const [name, leave] of redo) {
    test(`the next start reinstalls when ${name}`, async () => {
      const host = new FakeHost();
      installed(host);
      leave(host);
      await start(host);
      await fireTimers(host);
      assert.equal(host.commandsCalled("download_whole").length, 1);
      assert.equal(host.commandsCalled("install_update")[0].args.base, "");
      assert.equal(host.files.get(VERSION_PATH), JSON.stringify(manifest()));
      assert.equal(host.files.has(MARKER), false);
      assert.deepEqual(host.opened, [ENTRY]);
      assert.deepEqual(host.exits, [0]);
    });
  }

  test("a manifest without this platform's archive leaves the installed game alone", async () => {
    const host = new FakeHost(manifest({ force: "2.0.0", download: {} }));
    installed(host);
    const before = new Map(host.files);
    await start(host);
    assert.deepEqual(host.files, before);
    assert.deepEqual(work(host), []);
  });
});

describe("a failed pass says what happens and tries again", () => {
  // How it fails → what the status line says at once.
  const cases: [string, (host: FakeHost) => void, string][] = [
    ["the service is down", (host) => (host.service = () => Promise.reject("connection refused")), SERVER],
    ["the answer has no meta", (host) => (host.service = async () => ({ status: 200, body: "{}" })), SERVER],
    ["the manifest has no entry", (host) => {
      const { entry: _, ...rest } = manifest();
      host.service = async () => ({ status: 200, body: JSON.stringify({ meta: JSON.stringify(rest) }) });
    }, SERVER],
    ["the download is cut", (host) => (host.commands.download_whole = () => Promise.reject("Error while downloading file")),
      "The download was interrupted"],
    ["the archive cannot be written", (host) => (host.commands.download_whole = () => Promise.reject("Error while writing to file")),
      "Not enough disk space"],
    ["the staging folder cannot be made", (host) => {
      const create = host.createDirAll.bind(host);
      host.createDirAll = (path) => (path.endsWith(".staging") ? Promise.reject(`cannot create ${path}: No space left on device`) : create(path));
    }, "Not enough disk space"],
    ["the disk lacks the room before the download", (host) => (host.commands.download_whole = () =>
      Promise.reject("Not enough disk space: 430000000 bytes needed, 120000000 bytes free")), "Not enough disk space: 430 MB needed, 120 MB free"],
    ["the disk lacks the room to unpack", (host) => (host.commands.install_update = () =>
      Promise.reject("Not enough disk space: 430000000 bytes needed, 120000000 bytes free")), "Not enough disk space: 430 MB needed, 120 MB free"],
    ["an unpacked file cannot be written", (host) => (host.commands.install_update = () =>
      Promise.reject("Failed to write the file '/x/data.pak'")), "Not enough disk space"],
    ["the game is in use", (host) => (host.commands.install_update = () =>
      Promise.reject("The game is in use and could not be updated")), "The game is in use and could not be updated"],
    ["an interrupted update cannot be put right", (host) => (host.commands.recover_update = () =>
      Promise.reject("Failed to rename '/x/bin/game'")), "The game could not be installed"],
    ["the archive is no ZIP", (host) => (host.commands.install_update = () =>
      Promise.reject("Failed to read the archive '/x/game.zip': not a ZIP archive")), "The game could not be installed"],
    ["the digest cannot be computed", (host) => (host.commands.hash_sha1 = () => Promise.reject("Error while reading file")),
      "The game could not be installed"],
    ["the game cannot be started", (host) => (host.failOpen = true), "The game could not be started"],
  ];
  for (const [name, breakIt, reason] of cases) {
    test(`when ${name}`, async () => {
      const host = new FakeHost();
      breakIt(host);
      const view = await start(host);
      // Some steps fail only after the pause that follows a download.
      while (!view.state.statusText.includes("Retrying") && host.now < 2000) await advance(host, 100);
      const asked = host.requests.length;
      assert.equal(view.state.statusText, `${reason}. Retrying in 5 s...`);
      assert.equal(view.state.hidePercent, true);
      assert.equal(host.reports.length, 1);
      assert.match(String(host.reports[0]), new RegExp(`^Error: ${reason}: .+`));
      assert.deepEqual(host.exits, []);

      await advance(host, 4000);
      assert.equal(view.state.statusText, `${reason}. Retrying in 1 s...`);
      await advance(host, 1000);
      assert.equal(host.requests.length, asked + 1, "no new pass after the pause");
    });
  }

  test("the pause grows 5, 10, 20 s, then stays at 60 s, and counts down", async () => {
    const host = new FakeHost();
    host.service = () => Promise.reject("connection refused");
    const times = requestTimes(host);
    const view = await start(host);
    await advance(host, 200_000);
    // The request sent at start-up failed: the first pass asks again at once.
    assert.deepEqual(times, [0, 0, 5_000, 15_000, 35_000, 95_000, 155_000]);
    const countdown = view.statuses().slice(1, 7);
    assert.deepEqual(countdown, [5, 4, 3, 2, 1].map((s) => `${SERVER}. Retrying in ${s} s...`).concat(`${SERVER}. Retrying...`));
    assert.ok(host.logs.some((line) => line.join(" ") === "retry in 60 s"));
  });

  test("a parameter service that never answers fails after 15 s, twice at start-up", async () => {
    const host = new FakeHost();
    host.service = never;
    const times = requestTimes(host);
    const view = await start(host);
    await advance(host, 15_000);
    assert.deepEqual(times, [0, 15_000]);
    await advance(host, 14_999);
    assert.equal(view.state.statusText, "Checking...");
    await advance(host, 1);
    assert.equal(view.state.statusText, `${SERVER}. Retrying in 5 s...`);
    assert.match(String(host.reports[0]), /did not answer within 15 s/);
    // The host is told the same limit, so it lets go of the connection too.
    assert.equal(host.requests[0].timeoutMs, 15_000);
    await advance(host, 5000);
    assert.deepEqual(times, [0, 15_000, 35_000]);
  });

  test("a checksum that never matches downloads three times, then only once the service offers another", async () => {
    const host = new FakeHost();
    host.digest = "0".repeat(40);
    const times = requestTimes(host);
    const view = await start(host);
    await advance(host, 3 * 1000);
    assert.equal(host.commandsCalled("download_whole").length, 3);
    assert.equal(view.state.statusText, "The download is damaged. Checking for a new download in 60 s...");
    // The service is asked again, slowly; the same archive is not fetched again.
    await advance(host, 2 * 60_000);
    assert.equal(times.length, 5);
    assert.equal(host.commandsCalled("download_whole").length, 3);
    assert.match(view.state.statusText, /^The download is damaged\. Checking for a new download in \d+ s\.\.\.$/);
    // A new checksum for the same address is another archive, with tries of its own.
    const fixed = manifest({ download: { linux: { url: ARCHIVE_URL, checksum: "1".repeat(40) } } });
    host.service = async () => ({ status: 200, body: JSON.stringify({ meta: JSON.stringify(fixed) }) });
    host.digest = "1".repeat(40);
    await advance(host, 60_000 + 1000);
    assert.equal(host.commandsCalled("download_whole").length, 4);
    assert.deepEqual(host.opened, [ENTRY]);
  });

  test("a download after a failure shows its percentage again, unless a check had hidden it", async () => {
    const host = new FakeHost();
    const download = host.commands.download_whole;
    let cut = true;
    const shown: boolean[] = [];
    const view = new ViewRecorder();
    host.commands.download_whole = (args) => {
      shown.push(view.state.hidePercent);
      if (cut) {
        cut = false;
        return Promise.reject("Error while downloading file");
      }
      return download(args);
    };
    host.digest = "0".repeat(40); // then the third download follows a check
    void createFlow(host, view.update, { paramHost: "params.example" }).start();
    await advance(host, 5000 + 1000 + 1000);
    assert.deepEqual(shown.slice(0, 3), [false, false, true]);
  });

  test("a matching digest after two mismatches installs the game", async () => {
    const host = new FakeHost();
    const digests = ["0".repeat(40), "1".repeat(40), DIGEST];
    host.commands.hash_sha1 = async () => digests.shift();
    await start(host);
    await fireTimers(host);
    assert.equal(host.commandsCalled("download_whole").length, 3);
    assert.deepEqual(host.opened, [ENTRY]);
  });
});

describe("offline play", () => {
  const down = (host: FakeHost) => (host.service = () => Promise.reject("connection refused"));

  test("starts the installed game about 3 s after the service failed", async () => {
    const host = new FakeHost();
    installed(host);
    down(host);
    const view = await start(host);
    assert.equal(view.state.statusText, `${SERVER}. Starting the installed version...`);
    await advance(host, 2999);
    assert.deepEqual(host.opened, []);
    await advance(host, 1);
    assert.deepEqual(host.opened, [ENTRY]);
    assert.deepEqual(host.exits, [0]);
    assert.deepEqual(work(host), []);
  });

  test("a game that then fails to start is retried with the growing pause", async () => {
    const host = new FakeHost();
    installed(host);
    down(host);
    host.failOpen = true;
    const times = requestTimes(host);
    const view = await start(host);
    await advance(host, 3000);
    assert.equal(view.state.statusText, "The game could not be started. Retrying in 5 s...");
    await advance(host, 30_000);
    assert.deepEqual(times, [0, 0, 8000, 18_000]);
    // The third failure in a row waits 20 s: at 33 s, 5 s are left.
    assert.equal(view.state.statusText, `${SERVER}. Retrying in 5 s...`);
    assert.deepEqual(host.opened, []);
  });

  // The setting, what is on disk → no start, the retry countdown instead.
  const noStart: [string, boolean, (host: FakeHost) => void][] = [
    ["turned off", false, installed],
    ["an unfinished install", true, (host) => {
      installed(host);
      host.seed(MARKER, "");
    }],
    ["no version.json to name the game", true, (host) => host.seed(ENTRY, "game")],
    ["no game", true, () => {}],
  ];
  for (const [name, offlinePlay, leave] of noStart) {
    test(`does not start with ${name}`, async () => {
      const host = new FakeHost();
      leave(host);
      down(host);
      const view = await start(host, offlinePlay);
      await advance(host, 4000);
      assert.deepEqual(host.opened, []);
      assert.equal(view.state.statusText, `${SERVER}. Retrying in 1 s...`);
    });
  }
});

describe("a manifest the install cannot finish with leaves the installed game alone", () => {
  const offers = (download: unknown) => manifest({ force: "2.0.0", download: { linux: download } });
  const wrong: [string, unknown][] = [
    ["no checksum", { url: ARCHIVE_URL }],
    ["a checksum that is not 40 hexadecimal digits", { url: ARCHIVE_URL, checksum: DIGEST.slice(1) }],
    ["an empty url", { url: "", checksum: DIGEST }],
    ["a relative url", { url: "builds/game-1.0.1.zip", checksum: DIGEST }],
    ["a file url", { url: "file:///etc/passwd", checksum: DIGEST }],
    ["a url without slashes", { url: "https:cdn.example/game.zip", checksum: DIGEST }],
    ["no download record", undefined],
  ];
  for (const [name, download] of wrong) {
    test(name, async () => {
      const host = new FakeHost(offers(download));
      installed(host);
      const before = new Map(host.files);
      const view = await start(host);
      assert.equal(view.state.statusText, `${SERVER}. Starting the installed version...`);
      await advance(host, 3000);
      assert.deepEqual(work(host), []);
      assert.deepEqual(host.files, before);
      assert.deepEqual(host.opened, [ENTRY]);
      assert.match(String(host.reports[0]), /download\.linux\./);
    });
  }

  test("a checksum in upper-case letters installs", async () => {
    const offered = offers({ url: ARCHIVE_URL, checksum: DIGEST.toUpperCase() });
    const host = new FakeHost(offered);
    installed(host);
    await start(host);
    await fireTimers(host);
    assert.equal(host.files.get(VERSION_PATH), JSON.stringify(offered));
    assert.deepEqual(host.opened, [ENTRY]);
    assert.deepEqual(host.reports, []);
  });
});

describe("a failed answer to the request sent at start-up", () => {
  // The first answer, then the service offers 2.0.0.
  const firstAnswers: [string, () => Promise<HttpResponse>][] = [
    ["a transport error", () => Promise.reject("Couldn't connect to server")],
    ["an error status", async () => ({ status: 503, body: JSON.stringify({ meta: JSON.stringify(manifest()) }) })],
    ["an answer without a manifest", async () => ({ status: 200, body: "{}" })],
    ["a manifest without a valid version", async () => ({ status: 200, body: JSON.stringify({ meta: JSON.stringify(manifest({ force: "one" })) }) })],
  ];
  for (const [name, first] of firstAnswers) {
    test(`${name} sends the page's own request at once, and the update installs`, async () => {
      const newer = manifest({ force: "2.0.0" });
      const host = new FakeHost(newer);
      installed(host);
      const later = host.service;
      let calls = 0;
      host.service = () => (calls++ === 0 ? first() : later());
      await start(host);
      assert.equal(host.requests.length, 2);
      await fireTimers(host);
      assert.deepEqual(host.reports, []);
      assert.equal(host.files.get(VERSION_PATH), JSON.stringify(newer));
      assert.deepEqual(host.opened, [ENTRY]);
    });
  }
});

describe("the manifest request does not wait for the update check", () => {
  test("it is sent at once and taken up only after the check", async () => {
    const host = new FakeHost();
    installed(host);
    host.update = () => new Promise((resolve) => host.setTimer(2000, () => resolve({ available: false })));
    const times = requestTimes(host);
    await start(host);
    assert.deepEqual(times, [0]);
    assert.deepEqual(host.logs, [["Init events"]]);
    await advance(host, 2000);
    assert.deepEqual(host.logs.slice(0, 3), [["Init events"], [false], ["force version", "1.0.0"]]);
    assert.deepEqual(host.opened, [ENTRY]);
    assert.equal(host.requests.length, 1);
  });

  test("a check that never answers lets the flow go on after 11 s", async () => {
    const host = new FakeHost();
    installed(host);
    host.update = never;
    await start(host);
    await advance(host, 10_999);
    assert.deepEqual(host.opened, []);
    await advance(host, 1);
    assert.match(String(host.logs[1][0]), /launcher update check did not answer within 11 s/);
    assert.deepEqual(host.opened, [ENTRY]);
  });
});

describe("an update that cannot finish leaves the installed release to play", () => {
  const newer = () => manifest({ force: "2.0.0" });
  // How the update fails → what the status line says while the installed game starts.
  const cases: [string, (host: FakeHost) => void, string, number][] = [
    ["the archive host cuts the download", (host) => (host.commands.download_update = () =>
      Promise.reject("Error while downloading file")), "The download was interrupted", 0],
    ["the disk fills while the archive is fetched", (host) => (host.commands.download_update = () =>
      Promise.reject("Error while writing to file")), "Not enough disk space", 1000],
    ["the disk fills while the new files are staged", (host) => (host.commands.install_update = () =>
      Promise.reject("Failed to write the file '/x/data.pak'")), "Not enough disk space", 1000],
    ["the disk lacks the room before the update is fetched", (host) => (host.commands.download_update = () =>
      Promise.reject("Not enough disk space: 430000000 bytes needed, 120000000 bytes free")), "Not enough disk space: 430 MB needed, 120 MB free", 0],
    ["the disk lacks the room to unpack the update", (host) => (host.commands.install_update = () =>
      Promise.reject("Not enough disk space: 430000000 bytes needed, 120000000 bytes free")), "Not enough disk space: 430 MB needed, 120 MB free", 1000],
    ["every download is damaged", (host) => (host.digest = "0".repeat(40)), "The download is damaged", 3000],
  ];
  for (const [name, breakIt, reason, after] of cases) {
    test(`when ${name}`, async () => {
      const host = new FakeHost(newer());
      installed(host);
      host.delta = false;
      breakIt(host);
      const view = await start(host);
      await advance(host, after);
      assert.equal(view.state.statusText, `${reason}. Starting the installed version...`);
      await advance(host, 3000);
      assert.deepEqual(host.opened, [ENTRY]);
      assert.equal(host.files.get(VERSION_PATH), JSON.stringify(manifest()));
      assert.deepEqual(host.exits, [0]);
    });
  }

  // What the host answers or fails with → what the status line says while the installed game starts.
  const unfinished: [string, (host: FakeHost) => void, string][] = [
    ["the swap rolls back, a file in use", (host) => (host.commands.install_update = () =>
      Promise.reject("The game is in use and could not be updated")), "The game is in use and could not be updated"],
    ["the swap rolls back, a file that cannot be replaced", (host) => (host.commands.install_update = () =>
      Promise.reject("Failed to replace the file '/x/bin/game'")), "The update could not be finished"],
    ["a staged swap still rolls back", (host) => (host.commands.recover_update = async () =>
      ({ state: "rolled-back", reason: "Failed to replace the file '/x/bin/game'" })), "The update could not be finished"],
    ["a staging folder is set aside", (host) => (host.commands.recover_update = async () =>
      ({ state: "set-aside", reason: "Failed to read the file '/x.staging/journal.json'" })), "The update could not be finished"],
    ["a staging folder is set aside, the disk full", (host) => (host.commands.recover_update = async () =>
      ({ state: "set-aside", reason: "Failed to write the file '/x.staging/journal.json'" })), "Not enough disk space"],
  ];
  for (const [name, breakIt, reason] of unfinished) {
    for (const online of [true, false]) {
      test(`when ${name}, ${online ? "online" : "offline"}: the installed game starts, once tried`, async () => {
        const host = new FakeHost(newer());
        installed(host);
        breakIt(host);
        if (!online) host.service = () => Promise.reject("connection refused");
        const recoveries = () => host.commandsCalled("recover_update").length;
        const view = await start(host);
        await advance(host, 1000);
        const said = online ? reason : SERVER;
        assert.equal(view.state.statusText, `${said}. Starting the installed version...`);
        const tried = recoveries();
        await advance(host, 3000);
        assert.deepEqual(host.opened, [ENTRY]);
        assert.deepEqual(host.exits, [0]);
        assert.equal(host.files.get(VERSION_PATH), JSON.stringify(manifest()));
        // Not tried again in this run: the next start does.
        assert.equal(host.commandsCalled("install_update").length, online && name.startsWith("the swap") ? 1 : 0);
        assert.equal(recoveries(), tried);
      });
    }
  }

  test("a swap that can be put right neither way is not started", async () => {
    const host = new FakeHost(newer());
    installed(host);
    host.commands.recover_update = () => Promise.reject("Failed to replace the file '/x/bin/game'");
    const view = await start(host);
    assert.equal(view.state.statusText, "The update could not be finished. Retrying in 5 s...");
    await advance(host, 4000);
    assert.deepEqual(host.opened, []);
  });

  test("every pass and the offline start put an interrupted swap right before version.json is read", async () => {
    const host = new FakeHost(newer());
    installed(host);
    // The host finishes a swap to 2.0.0 that a crash had cut short.
    host.commands.recover_update = async () => {
      host.files.set(VERSION_PATH, JSON.stringify(newer()));
      return { state: "finished" };
    };
    await start(host);
    await fireTimers(host);
    assert.equal(host.calls[0].cmd, "recover_update");
    assert.deepEqual(host.calls.filter((call) => call.cmd !== "recover_update"), []);
    assert.deepEqual(host.opened, [ENTRY]);

    const offline = new FakeHost();
    installed(offline);
    offline.service = () => Promise.reject("connection refused");
    let recoveredFirst = false;
    offline.commands.recover_update = async () => {
      recoveredFirst = offline.opened.length === 0;
      return { state: "rolled-back", reason: "The game is in use and could not be updated" };
    };
    await start(offline);
    await advance(offline, 3000);
    assert.equal(recoveredFirst, true);
    assert.ok(offline.logs.some((line) => line.join(" ") === "an interrupted update was rolled-back"));
    assert.deepEqual(offline.opened, [ENTRY]);
  });
});
