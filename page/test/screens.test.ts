// What the player sees over whole runs of the flow: the status line and the bar never go back.

import assert from "node:assert/strict";
import { test } from "node:test";
import { createFlow } from "../src/flow";
import { advance, ARCHIVE_PATH, DIGEST, FakeHost, INSTALL_DIR, manifest, stepsBack, VERSION_PATH, ViewRecorder } from "./fake-host";

function installed(host: FakeHost) {
  host.seed(VERSION_PATH, JSON.stringify(manifest()));
  host.seed(`${INSTALL_DIR}/bin/game`, "game");
  host.seed(ARCHIVE_PATH, "old archive");
}

// A download as the host makes it: its figures, several progress events, then the end.
function steadyDownload(host: FakeHost, name: "download_whole" | "download_update") {
  const real = host.commands[name];
  host.commands[name] = async (args) => {
    const bytes = name === "download_whole" ? 400_000_000 : 12_345_678;
    host.emit("UPDATE_SIZE", { bytes, total: 400_000_000, write: name === "download_whole" ? 900_000_000 : 430_000_000, unpacked: true, free: 5e9 });
    host.emit("PROGRESS", { progress: 0.1 });
    host.emit("PROGRESS", { progress: 0.35 });
    return real(args);
  };
}

const runs: [string, (host: FakeHost) => void, string[]][] = [
  [
    "a fresh install",
    (host) => steadyDownload(host, "download_whole"),
    [
      "Checking... [0%]",
      "Loading... [0%]",
      "Downloading the game (400 MB, 900 MB to write)... [0%]",
      "Downloading the game (400 MB, 900 MB to write)... 10% [10%]",
      "Downloading the game (400 MB, 900 MB to write)... 35% [35%]",
      "Downloading the game (400 MB, 900 MB to write)... 50% [50%]",
      "Downloading the game (400 MB, 900 MB to write)... 100% [100%]",
      "Installing... [0%]",
      "Installing... 40% [40%]",
      "Installing... 100% [100%]",
      "Unzip... [0%]",
      "Unzip... 50% [50%]",
      "Unzip... 100% [100%]",
      "Open... [0%]",
    ],
  ],
  [
    "an update by delta",
    (host) => {
      installed(host);
      host.service = async () => ({ status: 200, body: JSON.stringify({ meta: JSON.stringify(manifest({ force: "1.1.0" })) }) });
      steadyDownload(host, "download_update");
    },
    [
      "Checking... [0%]",
      "Loading... [0%]",
      "Downloading update (12 MB, 430 MB to write)... [0%]",
      "Downloading update (12 MB, 430 MB to write)... 10% [10%]",
      "Downloading update (12 MB, 430 MB to write)... 35% [35%]",
      "Downloading update (12 MB, 430 MB to write)... 50% [50%]",
      "Downloading update (12 MB, 430 MB to write)... 100% [100%]",
      "Installing... [0%]",
      "Installing... 40% [40%]",
      "Installing... 100% [100%]",
      "Unzip... [0%]",
      "Unzip... 50% [50%]",
      "Unzip... 100% [100%]",
      "Open... [0%]",
    ],
  ],
  [
    "a wrong digest, downloaded again",
    (host) => {
      const digests = ["0".repeat(40), DIGEST];
      const real = host.commands.hash_sha1;
      host.commands.hash_sha1 = async (args) => {
        await real(args);
        return digests.shift();
      };
    },
    [
      "Checking... [0%]",
      "Loading... [0%]",
      "Downloading the game (400 MB, 900 MB to write)... [0%]",
      "Downloading the game (400 MB, 900 MB to write)... 50% [50%]",
      "Downloading the game (400 MB, 900 MB to write)... 100% [100%]",
      "Installing... [0%]",
      "Installing... 40% [40%]",
      "Installing... 100% [100%]",
      // The percentage of a repeated download means little: the bar alone moves.
      "Loading... [0%]",
      "Downloading the game (400 MB, 900 MB to write)... [0%]",
      "Downloading the game (400 MB, 900 MB to write)... [50%]",
      "Downloading the game (400 MB, 900 MB to write)... [100%]",
      "Installing... [0%]",
      "Installing... 40% [40%]",
      "Installing... 100% [100%]",
      "Unzip... [0%]",
      "Unzip... 50% [50%]",
      "Unzip... 100% [100%]",
      "Open... [0%]",
    ],
  ],
  [
    "a download cut short, then tried again",
    (host) => {
      const real = host.commands.download_whole;
      let cut = true;
      host.commands.download_whole = async (args) => {
        host.emit("PROGRESS", { progress: 0.35 });
        if (cut) {
          cut = false;
          throw "Error while downloading file";
        }
        return real(args);
      };
    },
    [
      "Checking... [0%]",
      "Loading... [0%]",
      "Loading... 35% [35%]",
      "The download was interrupted. Retrying in 5 s... [0%]",
      "The download was interrupted. Retrying in 4 s... [0%]",
      "The download was interrupted. Retrying in 3 s... [0%]",
      "The download was interrupted. Retrying in 2 s... [0%]",
      "The download was interrupted. Retrying in 1 s... [0%]",
      "The download was interrupted. Retrying... [0%]",
      "Loading... [0%]",
      "Loading... 35% [35%]",
      "Downloading the game (400 MB, 900 MB to write)... [0%]",
      "Downloading the game (400 MB, 900 MB to write)... 50% [50%]",
      "Downloading the game (400 MB, 900 MB to write)... 100% [100%]",
      "Installing... [0%]",
      "Installing... 40% [40%]",
      "Installing... 100% [100%]",
      "Unzip... [0%]",
      "Unzip... 50% [50%]",
      "Unzip... 100% [100%]",
      "Open... [0%]",
    ],
  ],
  [
    "offline play",
    (host) => {
      installed(host);
      host.service = () => Promise.reject("could not connect");
    },
    ["Checking... [0%]", "Cannot reach the game server. Starting the installed version... [0%]", "Open... [0%]"],
  ],
  [
    "a launcher update that does not take over",
    (host) => {
      installed(host);
      host.update = async () => ({ available: true });
    },
    ["Checking... [0%]", "Please, restart the app manually [0%]", "Open... [0%]", "Updating launcher... [100%]"],
  ],
];

for (const [name, setUp, screens] of runs) {
  test(`${name}: every screen in order, and none goes back`, async () => {
    const host = new FakeHost();
    setUp(host);
    const view = new ViewRecorder();
    void createFlow(host, view.update, { paramHost: "params.example" }).start();
    await advance(host, 30_000);
    assert.deepEqual(view.screens(), screens);
    assert.deepEqual(stepsBack(view.history), []);
    assert.equal(host.opened.length, 1);
  });
}

test("the check finds a history that goes back", () => {
  const cases: [string, { statusText: string; percent: number; hidePercent: boolean }[]][] = [
    ["a new status with the last one's percentage", [{ statusText: "Unzip...", percent: 100, hidePercent: false }]],
    ["a bar that falls", [{ statusText: "Checking...", percent: 40, hidePercent: true }, { statusText: "Checking...", percent: 10, hidePercent: true }]],
    ["a percentage that blinks", [{ statusText: "Checking...", percent: 40, hidePercent: false }, { statusText: "Checking...", percent: 40, hidePercent: true }]],
  ];
  for (const [name, history] of cases) assert.equal(stepsBack(history).length, 1, name);
});
