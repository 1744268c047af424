#!/usr/bin/env python3
"""bench/delta's driver: a large game in three releases, served by nginx behind a cap on
the total rate, updated by the launcher's host commands (or by the launcher itself).

  delta.py --work DIR --size-mib N --rounds R --mbit M [--shape files|big] [--kill-rounds K]
           [--packer PROGRAM | --plain] (--harness PROGRAM | --launcher PROGRAM
           --game PROGRAM --pki DIR --https-port P --http-port Q)

Releases, all packed by tools/make-deployment --tree:
  1.0.0  --shape files: a game of a few hundred files, SIZE MiB together: packed game
         data and pictures (noise, stored), levels, scripts and settings (text,
         deflated); --shape big: bench/lib/big_game.py's, a data file of SIZE MiB, a
         program and 300 settings files;
  1.0.1  about 1 % of the bytes changed: four files changed, one added, one removed;
         or, for the big game, changes inside the data file and the program, and three
         settings files;
  1.0.2  the files of 1.0.1 as they are: a release that changes nothing but `force`.

Each round, in alternating order, untimed preparations between:
  full    from nothing: download_file, hash_sha1, install_update (the whole download);
  curl    `curl -o` of the same archive to the same disk (the peer);
  update  from 1.0.0 as install_update left it: recover_update, download_update,
          hash_sha1, install_update; then, from the 1.0.1 so installed, the same to 1.0.2.
With --launcher the three are the real launcher's start to the game's start line
instead, each time with the manifest of the release to reach.
The bytes are nginx's own count (access log) of what it sent for the step's requests.
While an update runs, the space taken by the install folder and its staging folder
together is sampled (each file once, by inode, so renames between them are not
counted twice; allocated blocks); its peak above the installed release is set against
the designed limit of the whole-archive path, the new archive plus the files staged
(changed and new ones, unpacked), and the peak itself against the installed game plus
the changed files plus 10 % of the game. The install folder at rest is measured after
each update and whole install. With --kill-rounds, download_update is then killed
half-way K times and the next start's update counted (host commands only).
"""

import argparse
import hashlib
import json
import os
import random
import resource
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import nginx_host  # noqa: E402

MIB = 1 << 20
ENTRY = "quorvale-demo/quorvale-demo-game"
PROGRAM = b"#!/bin/sh\n# stands in for the game when the host commands are measured\nexit 0\n"
# (folder, name, count, kind, size weights from-to): about 70 % noise, 30 % text.
GROUPS = [
    ("data", "pack-%02d.pak", 16, "noise", (20.0, 40.0)),
    ("textures", "tex-%03d.dds", 80, "noise", (1.0, 6.0)),
    ("levels", "level-%03d.lvl", 120, "text", (0.5, 5.0)),
    ("scripts", "script-%03d.lua", 80, "text", (0.01, 0.2)),
    ("config", "config-%02d.cfg", 12, "text", (0.001, 0.01)),
]
CHANGED = ["quorvale-demo/textures/tex-007.dds", "quorvale-demo/levels/level-042.lvl",
           "quorvale-demo/scripts/script-011.lua", "quorvale-demo/config/config-03.cfg"]
ADDED = "quorvale-demo/data/pack-patch.pak"
# Where the kill -9 round cuts the update off: this fraction of its fetch done.
KILL_AT = 0.5
KILL_FETCH_SECONDS = 4
REMOVED = "quorvale-demo/levels/level-099.lvl"


def say(text):
    print(text, flush=True)


# -- the game --------------------------------------------------------------------------

def layout(total):
    """{path: (kind, size)} of release 1.0.0 (the README and program aside), sizes
    scaled to `total` bytes together; the same for the same total."""
    rng = random.Random("quorvale bench delta")
    files = {}
    for folder, pattern, count, kind, (low, high) in GROUPS:
        for i in range(count):
            files[f"quorvale-demo/{folder}/{pattern % i}"] = (kind, rng.uniform(low, high))
    scale = total / sum(weight for _, weight in files.values())
    sized = {path: (kind, max(1, int(weight * scale))) for path, (kind, weight) in files.items()}
    last = max(sized)
    sized[last] = (sized[last][0], sized[last][1] + total - sum(size for _, size in sized.values()))
    return sized


_VOCABULARY = None


def text(seed, size):
    """Text-like bytes (deflate to about a third), the same for the same seed."""
    global _VOCABULARY
    if _VOCABULARY is None:
        rng = random.Random("vocabulary")
        letters = "etaoinshrdlucmfwypvbgkqjxz"
        _VOCABULARY = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) + ("\n" if i % 8 == 0 else " ")
                       for i in range(700)]
    rng = random.Random(seed)
    out, length = [], 0
    while length < size:
        piece = "".join(rng.choices(_VOCABULARY, k=20000))
        out.append(piece)
        length += len(piece)
    return "".join(out).encode()[:size]


def write_noise(path, seed, size):
    """AES-128-CTR of zeros under a key from the seed (the openssl tool: fast, and the
    same bytes for the same seed)."""
    key = hashlib.sha256(seed.encode()).hexdigest()[:32]
    with open(path, "wb") as out:
        process = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32,
                                    "-in", "/dev/zero"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        left = size
        while left > 0:
            chunk = process.stdout.read(min(left, 4 * MIB))
            if not chunk:
                raise RuntimeError("openssl ended early")
            out.write(chunk)
            left -= len(chunk)
        process.kill()
        process.wait()


def write_file(tree, path, kind, size, seed):
    target = tree / path
    target.parent.mkdir(parents=True, exist_ok=True)
    if kind == "noise":
        write_noise(target, seed, size)
    else:
        target.write_bytes(text(seed, size))
    os.chmod(target, 0o644)


def make_trees(work, total, program):
    """Trees of 1.0.0 and 1.0.1; 1.0.1's unchanged files are hard links to 1.0.0's.
    Returns {path: size} of each release's files."""
    files = layout(total)
    old, new = work / "tree-1.0.0", work / "tree-1.0.1"
    for tree in (old, new):
        if tree.exists():
            shutil.rmtree(tree)
    for path, (kind, size) in sorted(files.items()):
        write_file(old, path, kind, size, path)
    for tree, release in ((old, "1.0.0"), (new, "1.0.1")):
        (tree / ENTRY).parent.mkdir(parents=True, exist_ok=True)
        (tree / ENTRY).write_bytes(program)
        os.chmod(tree / ENTRY, 0o755)
        (tree / "quorvale-demo/README.txt").write_bytes(f"The benchmark's game, release {release}.\n".encode())
        os.chmod(tree / "quorvale-demo/README.txt", 0o644)
    # 1 % of the game: the changed files as they come, the added one makes up the rest.
    changed = sum(files[p][1] for p in CHANGED)
    added = max(MIB // 4, total // 100 - changed)
    for path, (kind, size) in files.items():
        if path in CHANGED or path == REMOVED:
            continue
        (new / path).parent.mkdir(parents=True, exist_ok=True)
        os.link(old / path, new / path)
    for path in CHANGED:
        write_file(new, path, files[path][0], files[path][1], path + " in 1.0.1")
    write_file(new, ADDED, "noise", added, ADDED)

    return sizes(old), sizes(new)


def sizes(tree):
    return {str(p.relative_to(tree)): p.stat().st_size for p in tree.rglob("*") if p.is_file()}


def make_big_trees(work, data_mib, program):
    """Trees of 1.0.0 and 1.0.1 of the big-file game (bench/lib/big_game.py: one large data
    file changed inside, a program, small settings files). With the demo game's program,
    the generated program's bytes follow it in the same file (an ELF runs with bytes
    after its segments), so its changes stay as the generator makes them."""
    old, new = work / "tree-1.0.0", work / "tree-1.0.1"
    for tree, release in ((old, "1.0.0"), (new, "1.0.1")):
        if tree.exists():
            shutil.rmtree(tree)
        subprocess.run([sys.executable, str(ROOT / "bench" / "lib" / "big_game.py"), "--out", str(tree),
                        "--data-mib", str(data_mib), "--release", release], check=True)
        if program is not PROGRAM:
            code = (tree / ENTRY).read_bytes()
            (tree / ENTRY).write_bytes(program + code)
    return sizes(old), sizes(new)


def tree_changes(old_tree, new_tree):
    """The new release's changed files, added ones and removed ones (paths), and the bytes
    of the changed and added files."""
    old, new = sizes(old_tree), sizes(new_tree)
    changed = [p for p in sorted(new) if p in old and not same_bytes(old_tree / p, new_tree / p)]
    added = [p for p in sorted(new) if p not in old]
    removed = [p for p in sorted(old) if p not in new]
    return changed, added, removed, sum(new[p] for p in changed + added)


def pack(work, tree, release, base_url, site, packing):
    """make-deployment --tree; `packing` its choice of packer (["--packer", PATH] or
    ["--plain"], for an archive as other makers write them), or [] for its default."""
    out = subprocess.run([sys.executable, str(ROOT / "tools" / "make-deployment"), "game", "--out", str(site),
                          "--tree", str(tree), "--entry", ENTRY, "--force", release, "--base-url", base_url,
                          "--platforms", "linux", *packing], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    manifest = json.loads((site / "manifest.json").read_text())
    (work / f"manifest-{release}.json").write_text(json.dumps(manifest))
    return manifest


def archive_facts(path):
    """Size, bytes from the central directory's start to the end (directory and end
    records), the local headers' bytes together, the entries by name."""
    data_size = path.stat().st_size
    with open(path, "rb") as f:
        f.seek(max(0, data_size - 65557))
        tail = f.read()
        at = tail.rfind(b"PK\x05\x06")
        cd_size, cd_offset = struct.unpack_from("<II", tail, at + 12)
        if cd_offset == 0xFFFFFFFF:
            locator = tail.rfind(b"PK\x06\x07")
            (zip64_at,) = struct.unpack_from("<Q", tail, locator + 8)
            f.seek(zip64_at)
            cd_offset = struct.unpack_from("<Q", f.read(56), 48)[0]
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
            headers = 0
            for info in infos:
                f.seek(info.header_offset)
                name_length, extra_length = struct.unpack_from("<HH", f.read(30), 26)
                headers += 30 + name_length + extra_length
    return {"size": data_size, "directory": data_size - cd_offset, "headers": headers,
            "entries": {i.filename: i for i in infos}}


def staged_limit(old, new, manifest_text):
    """The designed limit of extra space: the new archive, and the files whose entries the
    old archive does not hold (name, method, CRC-32 and sizes), unpacked."""
    staged = 0
    for name, info in new["entries"].items():
        if name.endswith("/"):
            continue
        was = old["entries"].get(name)
        if not (was and (was.compress_type, was.CRC, was.compress_size, was.file_size)
                == (info.compress_type, info.CRC, info.compress_size, info.file_size)):
            staged += info.file_size
    return new["size"] + staged + len(manifest_text.encode())


# -- measuring -------------------------------------------------------------------------

class SpaceWatch:
    """Samples the disk space the files under some folders take (allocated blocks, as du
    counts them: a sparse file's hole takes none), each file (inode) once."""

    def __init__(self, folders, interval=0.02):
        self.folders, self.interval = folders, interval
        self.base = self.measure()
        self.peak = self.base
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def measure(self):
        seen = {}
        for folder in self.folders:
            for here, _, names in os.walk(folder):
                for name in names:
                    try:
                        st = os.lstat(os.path.join(here, name))
                    except FileNotFoundError:
                        continue  # moved or removed meanwhile
                    seen[(st.st_dev, st.st_ino)] = st.st_blocks * 512
        return sum(seen.values())

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.measure())
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self.measure())

    @property
    def extra(self):
        return self.peak - self.base


class Timer:
    """Wall clock and the processor time of the children waited for meanwhile."""

    def __enter__(self):
        self.start = time.monotonic()
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.cpu_start = usage.ru_utime + usage.ru_stime
        return self

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.start
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.cpu = usage.ru_utime + usage.ru_stime - self.cpu_start


class Harness:
    def __init__(self, program):
        self.program = program

    def knows(self, command):
        r = subprocess.run([self.program, command, "{}"], capture_output=True, text=True)
        return "not found" not in r.stdout

    def __call__(self, command, args):
        r = subprocess.run([self.program, command, json.dumps(args)], capture_output=True, text=True)
        # download_file also writes lines of text of its own to standard output.
        lines = [line for line in r.stdout.splitlines() if line.startswith("{")]
        answer = json.loads(lines[-1]) if lines else {}
        if r.returncode != 0 or "ok" not in answer:
            raise RuntimeError(f"{command} {json.dumps(args)}: {answer.get('error') or r.stderr[-2000:]}")
        return answer["ok"], [json.loads(line) for line in lines[:-1]]


def remove(path):
    if path.is_dir():
        shutil.rmtree(path)
    elif path.exists():
        path.unlink()


def same_tree(install, tree, allowed):
    """Differences between the install folder's files and the tree's (files in
    `allowed`, such as version.json and the kept archive, aside)."""
    have = {str(p.relative_to(install)) for p in install.rglob("*") if p.is_file() or p.is_symlink()}
    want = {str(p.relative_to(tree)) for p in tree.rglob("*") if p.is_file()}
    problems = [f"missing {p}" for p in sorted(want - have)]
    problems += [f"extra {p}" for p in sorted(have - want - set(allowed))]
    for p in sorted(want & have):
        a, b = install / p, tree / p
        if a.stat().st_size != b.stat().st_size or not same_bytes(a, b):
            problems.append(f"differs {p}")
    return problems


def same_bytes(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(MIB), y.read(MIB)
            if p != q:
                return False
            if not p:
                return True


# -- the host-command pipelines ----------------------------------------------------------

class Pipelines:
    def __init__(self, work, host, run, manifests, trees):
        self.work, self.host, self.run, self.manifests, self.trees = work, host, run, manifests, trees
        self.checked = set()

    @staticmethod
    def name(release):
        return f"quorvale-demo-{release}.zip"

    def url(self, release):
        return f"{self.host.url}/files/{self.name(release)}"

    def full(self, release):
        """From nothing, as the launcher's first install: download_file into the staging
        folder, hash_sha1, install_update without a base."""
        install = self.work / "full" / "install"
        staging = Path(str(install) + ".staging")
        remove(install.parent)
        staging.mkdir(parents=True)
        os.sync()
        mark = self.host.mark()
        archive = staging / self.name(release)
        with Timer() as t:
            self.run("download_file", {"url": self.url(release), "path": str(archive)})
            digest, _ = self.run("hash_sha1", {"path": str(archive)})
            if digest != self.manifests[release]["download"]["linux"]["checksum"]:
                raise RuntimeError(f"full download of {release}: digest {digest} differs from the manifest's")
            self.run("install_update", {"path": str(archive), "base": "", "desc": str(install),
                                        "staging": str(staging), "manifest": json.dumps(self.manifests[release])})
        if "full" not in self.checked:
            problems = same_tree(install, self.trees[release], ["version.json", archive.name])
            if problems:
                raise RuntimeError("full install differs from the tree: " + "; ".join(problems[:10]))
            self.checked.add("full")
        return {"seconds": t.seconds, "cpu": t.cpu, "body": self.host.body_bytes(mark),
                "at_rest": disk_use(install)}

    def installed(self, release, install):
        """`release` as the launcher leaves it after its first install (the files,
        version.json and whatever it keeps of the archive), from the published archive."""
        staging = Path(str(install) + ".staging")
        remove(install)
        remove(staging)
        staging.mkdir(parents=True)
        archive = staging / self.name(release)
        shutil.copyfile(self.work / "site" / "files" / archive.name, archive)
        self.run("install_update", {"path": str(archive), "base": "", "desc": str(install),
                                    "staging": str(staging), "manifest": json.dumps(self.manifests[release])})

    def curl(self, release):
        out = self.work / "curl"
        remove(out)
        out.mkdir()
        os.sync()
        with Timer() as t:
            subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", str(out / self.name(release)), self.url(release)],
                           check=True)
        return {"seconds": t.seconds, "cpu": t.cpu}

    def prepare_update(self, pristine):
        install = self.work / "update" / "install"
        staging = Path(str(install) + ".staging")
        remove(install.parent)
        install.parent.mkdir(parents=True)
        subprocess.run(["cp", "-a", str(pristine), str(install)], check=True)
        os.sync()
        return install, staging

    def update(self, install, staging, old, new, facts):
        manifest_text = json.dumps(self.manifests[new])
        target = staging / self.name(new)
        base = install / self.name(old)
        base = str(base) if base.exists() else ""
        steps = {}
        mark = self.host.mark()
        with SpaceWatch([install, staging]) as space, Timer() as t:
            for step, command, args in [
                ("recover", "recover_update", {"desc": str(install), "staging": str(staging)}),
                ("mkdir", None, None),
                ("download", "download_update", self.update_args(new, target, base, install)),
                ("hash", "hash_sha1", {"path": str(target)}),
                ("install", "install_update", {"path": str(target), "base": base, "desc": str(install),
                                               "staging": str(staging), "manifest": manifest_text}),
            ]:
                started = time.monotonic()
                if command is None:
                    staging.mkdir(exist_ok=True)
                    continue
                answer, events = self.run(command, args)
                steps[step] = time.monotonic() - started
                if step == "download":
                    downloaded = answer
                    plan = [e["payload"] for e in events if e.get("event") == "UPDATE_SIZE"]
                if step == "hash" and answer != self.manifests[new]["download"]["linux"]["checksum"]:
                    raise RuntimeError(f"the update to {new} (delta: {downloaded.get('delta')}) gave digest {answer}, "
                                       "not the manifest's: the page would download it whole")
                if step == "install":
                    installed = answer
        logged = self.host.requests(mark)
        result = {"seconds": t.seconds, "cpu": t.cpu, "steps": steps, "answer": downloaded, "installed": installed,
                  "plan": plan[0] if plan else None, "body": sum(r.body_bytes for r in logged),
                  "sent": sum(r.bytes_sent for r in logged), "requests": len(logged),
                  "extra_space": space.extra, "peak": space.peak, "at_rest": disk_use(install),
                  "kept": kept_archive(install / self.name(new), self.work / "site" / "files" / self.name(new),
                                       facts[new]["directory"]),
                  "space_limit": staged_limit(facts[old], facts[new], manifest_text)}
        if new not in self.checked:
            problems = same_tree(install, self.trees[new], ["version.json", self.name(new)])
            if staging.exists():
                problems.append("the staging folder is still there")
            if result["kept"] == "differs":
                problems.append("the kept archive differs from the published one")
            if json.loads((install / "version.json").read_text()) != self.manifests[new]:
                problems.append("version.json is not the manifest")
            if problems:
                raise RuntimeError(f"the update to {new} left: " + "; ".join(problems[:10]))
            self.checked.add(new)
        return result


    def update_args(self, new, target, base, install):
        return {"url": self.url(new), "path": str(target), "base": base, "installed": str(install)}

    def killed_update(self, install, staging, old, new, at):
        """The update's recover_update and download_update, the latter killed (SIGKILL)
        once its own PROGRESS events say `at` of its fetch is done. Returns the bytes nginx
        sent for it and the fraction reached, or None when it ended first."""
        base = install / self.name(old)
        base = str(base) if base.exists() else ""
        mark = self.host.mark()
        self.run("recover_update", {"desc": str(install), "staging": str(staging)})
        staging.mkdir(exist_ok=True)
        args = self.update_args(new, staging / self.name(new), base, install)
        # Line-buffered, so each event arrives as it is printed.
        process = subprocess.Popen(["stdbuf", "-oL", str(self.run.program), "download_update", json.dumps(args)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   start_new_session=True)
        reached = None
        for line in process.stdout:
            if not line.startswith("{"):
                continue
            event = json.loads(line)
            if event.get("event") == "PROGRESS" and event["payload"]["progress"] >= at:
                os.killpg(process.pid, signal.SIGKILL)
                reached = event["payload"]["progress"]
                break
        process.stdout.close()
        process.wait()
        # nginx logs a request cut off by its client once it notices the closed connection.
        time.sleep(1)
        return {"body": self.host.body_bytes(mark), "reached": reached}


def disk_use(folder):
    """The disk space the files under a folder take (allocated blocks), each inode once."""
    return SpaceWatch([folder]).base


def kept_archive(kept, published, directory):
    """What the install folder keeps of the new archive: "none", "whole" (the published
    bytes), "hollow" (a sparse file of its size ending in the published central directory
    and end records, the last `directory` bytes), or "differs"."""
    if not kept.exists():
        return "none"
    st = kept.stat()
    if st.st_size != published.stat().st_size:
        return "differs"
    if st.st_blocks * 512 >= st.st_size:
        return "whole" if same_bytes(kept, published) else "differs"
    with open(kept, "rb") as a, open(published, "rb") as b:
        a.seek(-directory, os.SEEK_END)
        b.seek(-directory, os.SEEK_END)
        return "hollow" if a.read() == b.read() else "differs"


# -- the launcher ------------------------------------------------------------------------

class Launcher:
    """The real launcher of the demo deployment, against the maker's servers (manifest,
    update endpoint) and the capped nginx (archives); start to the game's start line."""

    def __init__(self, program):
        self.program = program

    def environment(self, home, game_log):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_STATE_HOME=str(home / "state"),
                   XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"),
                   XDG_RUNTIME_DIR=str(home / "runtime"), GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   QV_DEMO_GAME_SECONDS="1", QV_DEMO_GAME_LOG=str(game_log))
        return env

    @staticmethod
    def install_dir(home):
        return home / "data" / "Tandrel Studios Inc" / "Quorvale Launcher"

    @staticmethod
    def new_home(home):
        remove(home)
        for sub in ("data", "state", "config", "cache", "runtime"):
            (home / sub).mkdir(parents=True)
        os.chmod(home / "runtime", 0o700)

    def start_to_game(self, home, watch_space=False, timeout=1800):
        game_log = home / "game.log"
        game_log.unlink(missing_ok=True)
        install = self.install_dir(home)
        staging = Path(str(install) + ".staging")
        out = open(home / "launcher.out", "ab")
        space = SpaceWatch([install, staging]) if watch_space else None
        if space:
            space.__enter__()
        with Timer() as t:
            process = subprocess.Popen([str(self.program)], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       env=self.environment(home, game_log), start_new_session=True)
            deadline = time.monotonic() + timeout
            while not (game_log.exists() and b"started" in game_log.read_bytes()):
                if process.poll() is not None and process.returncode != 0:
                    raise RuntimeError(f"the launcher ended with code {process.returncode} before the game started "
                                       f"(see {home / 'launcher.out'})")
                if time.monotonic() > deadline:
                    process.kill()
                    raise RuntimeError("the game did not start in time")
                time.sleep(0.01)
        if space:
            space.__exit__(None, None, None)
        # The launcher ends by itself once the game is started; the game after a second.
        try:
            process.wait(60)
        except subprocess.TimeoutExpired:
            process.kill()
            raise RuntimeError("the launcher did not end after starting the game")
        out.close()
        time.sleep(1.2)
        return {"seconds": t.seconds, "extra_space": space.extra if space else None,
                "peak": space.peak if space else None, "at_rest": disk_use(install)}


def publish(site, manifest, url):
    manifest = json.loads(json.dumps(manifest))
    manifest["download"]["linux"]["url"] = url
    tmp = site / ".manifest.json.tmp"
    tmp.write_text(json.dumps(manifest, indent=2) + "\n")
    os.replace(tmp, site / "manifest.json")
    return manifest


def launcher_rounds(a, work, host, manifests, trees, facts, rounds):
    launcher = Launcher(Path(a.launcher))
    site = work / "site"
    server_log = open(work / "maker-server.log", "w")
    server = subprocess.Popen([sys.executable, str(ROOT / "tools" / "maker" / "maker_server.py"), "--deploy", str(site),
                               "--pki", a.pki, "--https-port", str(a.https_port), "--http-port", str(a.http_port)],
                              stdout=server_log, stderr=subprocess.STDOUT)
    try:
        for _ in range(100):
            if "maker-server ready" in (work / "maker-server.log").read_text():
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the maker's server did not start: " + (work / "maker-server.log").read_text())
        name = Pipelines.name

        def url(release, capped=True):
            return f"{host.url if capped else host.nginx_url}/files/{name(release)}"

        # The player who has 1.0.0, installed once (uncapped) and copied before every round.
        pristine = work / "player-1.0.0"
        launcher.new_home(pristine)
        publish(site, manifests["1.0.0"], url("1.0.0", capped=False))
        launcher.start_to_game(pristine)
        results = []
        for r in range(rounds):
            row = {}
            order = ["full", "curl", "update"] if r % 2 == 0 else ["update", "curl", "full"]
            for what in order:
                home = work / "player"
                if what == "curl":
                    row["curl"] = Pipelines(work, host, None, manifests, trees).curl("1.0.1")
                    continue
                if what == "full":
                    launcher.new_home(home)
                else:
                    remove(home)
                    subprocess.run(["cp", "-a", str(pristine), str(home)], check=True)
                os.sync()
                publish(site, manifests["1.0.1"], url("1.0.1"))
                mark = host.mark()
                result = launcher.start_to_game(home, watch_space=what == "update")
                result["body"] = host.body_bytes(mark)
                row[what] = result
                if what == "update":
                    result["space_limit"] = staged_limit(facts["1.0.0"], facts["1.0.1"],
                                                         json.dumps(manifests["1.0.1"]))
                    result["kept"] = kept_archive(launcher.install_dir(home) / name("1.0.1"),
                                                  site / "files" / name("1.0.1"), facts["1.0.1"]["directory"])
                    publish(site, manifests["1.0.2"], url("1.0.2"))
                    mark = host.mark()
                    force = launcher.start_to_game(home)
                    force["body"] = host.body_bytes(mark)
                    row["force"] = force
                if r == 0:
                    problems = same_tree(launcher.install_dir(home), trees["1.0.1"],
                                         ["version.json", name("1.0.2" if what == "update" else "1.0.1")])
                    if problems:
                        raise RuntimeError(f"the launcher's {what} left: " + "; ".join(problems[:10]))
            results.append(row)
            say(f"round {r + 1}: " + ", ".join(f"{k} {v['seconds']:.2f} s" for k, v in row.items()))
        return results
    finally:
        server.terminate()
        server.wait()
        server_log.close()


# -- report ------------------------------------------------------------------------------

def spread(values, fmt="%.3f"):
    show = (lambda v: f"{v:,.0f}") if fmt == "%d" else (lambda v: fmt % v)
    return f"{show(statistics.median(values))} ({show(min(values))}–{show(max(values))})"


def report(results, facts, game, cap):
    new, force = facts["1.0.1"], facts["1.0.2"]
    changed, added, removed, changed_bytes = game["changes"]
    game_bytes = game["new"]
    say("")
    say(f"archive 1.0.1: {new['size']:,} bytes, {len(new['entries'])} entries; directory and end records "
        f"{new['directory']:,} bytes, local headers {new['headers']:,} bytes")
    say(f"game: 1.0.0 {game['old']:,} bytes, 1.0.1 {game_bytes:,} bytes; 1.0.1's changed and added files "
        f"{changed_bytes:,} bytes ({100 * changed_bytes / game_bytes:.2f} % of it): {len(changed)} changed, "
        f"{len(added)} added, {len(removed)} removed")
    curl = [r["curl"]["seconds"] for r in results]
    say(f"cap: {cap / 125_000:.0f} Mbit/s; curl -o took {spread(curl)} s "
        f"= {statistics.median(new['size'] / s for s in curl) / 1e6:.2f} MB/s (cap {cap / 1e6:.2f} MB/s)")
    full = [r["full"]["seconds"] for r in results]
    say(f"full download and install: {spread(full)} s; against curl -o: "
        f"{spread([r['full']['seconds'] / r['curl']['seconds'] for r in results])}")
    if "update" not in results[0]:
        return
    up = [r["update"] for r in results]
    say("")
    say("(a) bytes nginx sent for the update (bodies): " + spread([u["body"] for u in up], "%d")
        + f" = {100 * statistics.median(u['body'] for u in up) / new['size']:.3f} % of the archive (goal <= 2 %)")
    if "sent" in up[0]:
        say(f"    with heads {statistics.median(u['sent'] for u in up):,.0f} bytes in "
            f"{statistics.median(u['requests'] for u in up):.0f} requests; the command's answer: "
            f"{json.dumps(up[0]['answer'])}; plan: {json.dumps(up[0]['plan'])}; installed: {json.dumps(up[0]['installed'])}")
    say(f"(b) time to the game (or through install_update): update {spread([u['seconds'] for u in up])} s, "
        f"full {spread(full)} s")
    say(f"    update / full: {spread([r['update']['seconds'] / r['full']['seconds'] for r in results])} (goal <= 0.1); "
        f"update / curl -o: {spread([r['update']['seconds'] / r['curl']['seconds'] for r in results])}")
    if "steps" in up[0]:
        say("    update steps (median s): " + ", ".join(
            f"{k} {statistics.median(u['steps'][k] for u in up):.3f}" for k in up[0]["steps"]))
        say(f"    processor time: update {spread([u['cpu'] for u in up])} s, "
            f"full {spread([r['full']['cpu'] for r in results])} s")
    fb = [r["force"]["body"] for r in results]
    say(f"(c) a release that changes nothing but force: {spread(fb, '%d')} bytes sent (bodies); "
        f"directory and end records {force['directory']:,} (goal: at most that), "
        f"with the local headers {force['directory'] + force['headers']:,}; "
        f"time {spread([r['force']['seconds'] for r in results])} s")
    extra = [u["extra_space"] for u in up]
    if extra[0] is not None:
        say(f"    peak extra space during the update: {spread(extra, '%d')} bytes; today's designed limit "
            f"{up[0]['space_limit']:,} (the archive {new['size']:,} + the staged files + version.json): "
            f"{statistics.median(extra) / up[0]['space_limit']:.3f} of it")
    if "at_rest" in up[0]:
        rest = [u["at_rest"] for u in up]
        say(f"(d) at rest after the update: the install folder takes {spread(rest, '%d')} bytes on disk = "
            f"{statistics.median(rest) / game_bytes:.3f}x the game's files (goal <= 1.10); the archive kept: "
            f"{', '.join(sorted({u['kept'] for u in up}))}")
    if "at_rest" in results[0]["full"]:
        rest = [r["full"]["at_rest"] for r in results]
        say(f"    after the whole install: {spread(rest, '%d')} bytes = {statistics.median(rest) / game_bytes:.3f}x")
    if "peak" in up[0] and up[0]["peak"] is not None:
        peak = [u["peak"] for u in up]
        limit = game["old"] + changed_bytes + game["old"] // 10
        say(f"(e) peak disk of the install and staging folders during the update: {spread(peak, '%d')} bytes = "
            f"{statistics.median(peak) / game['old']:.2f}x the installed game; goal <= the game + the changed "
            f"files + 10 % of the game = {limit:,}: {statistics.median(peak) / limit:.3f} of it")
    kills = [r["killed"] for r in results if "killed" in r and "next" in r["killed"]]
    if kills:
        whole = statistics.median(u["body"] for u in up)
        say(f"(f) kill -9 at {KILL_AT:.0%} of download_update's fetch (by its PROGRESS events; killed at "
            f"{spread([k['reached'] for k in kills], '%.2f')}; cap {kills[0]['rate'] / 125_000:.1f} Mbit/s), "
            f"{len(kills)} rounds: "
            f"fetched before the kill {spread([k['body'] for k in kills], '%d')} bytes; the next start (recover_update, "
            f"download_update, hash_sha1, install_update) fetched {spread([k['next']['body'] for k in kills], '%d')} "
            f"= {spread([k['next']['body'] / whole for k in kills])} of an uninterrupted update's {whole:,.0f} "
            f"(goal <= 0.55); its time {spread([k['next']['seconds'] for k in kills])} s")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--shape", choices=["files", "big"], default="files")
    p.add_argument("--kill-rounds", type=int, default=0)
    p.add_argument("--packer")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--mbit", type=float, default=100)
    p.add_argument("--harness")
    p.add_argument("--launcher")
    p.add_argument("--game")
    p.add_argument("--pki")
    p.add_argument("--https-port", type=int)
    p.add_argument("--http-port", type=int)
    a = p.parse_args()
    work = Path(a.work).resolve()
    cap = a.mbit * 125_000
    site = work / "site"
    (site / "files").mkdir(parents=True, exist_ok=True)

    host = nginx_host.start(site, work / "nginx", total_rate=cap)
    try:
        started = time.monotonic()
        program = Path(a.game).read_bytes() if a.launcher else PROGRAM
        if a.shape == "big":
            old_files, new_files = make_big_trees(work, a.size_mib, program)
        else:
            old_files, new_files = make_trees(work, a.size_mib * MIB, program)
        trees = {"1.0.0": work / "tree-1.0.0", "1.0.1": work / "tree-1.0.1", "1.0.2": work / "tree-1.0.1"}
        game = {"old": sum(old_files.values()), "new": sum(new_files.values()),
                "changes": tree_changes(trees["1.0.0"], trees["1.0.1"])}
        packing = ["--plain"] if a.plain else ["--packer", a.packer] if a.packer else []
        manifests = {release: pack(work, trees[release], release, host.url, site, packing) for release in trees}
        facts = {release: archive_facts(site / "files" / Pipelines.name(release)) for release in trees}
        if (site / "files" / Pipelines.name("1.0.1")).read_bytes() != (site / "files" / Pipelines.name("1.0.2")).read_bytes():
            raise RuntimeError("1.0.1 and 1.0.2 pack the same files into different archives")
        say(f"archives: make-deployment --tree {' '.join(packing) or '(its default)'}")
        say(f"game made and packed in {time.monotonic() - started:.0f} s: {len(old_files)} files in 1.0.0, "
            f"{len(new_files)} in 1.0.1; cores: {os.cpu_count()}; nginx {nginx_version()} behind a "
            f"{a.mbit:g} Mbit/s cap on all connections together")
        for release in trees:
            subprocess.run(["cat", str(site / "files" / Pipelines.name(release))], stdout=subprocess.DEVNULL, check=True)

        if a.launcher:
            results = launcher_rounds(a, work, host, manifests, trees, facts, a.rounds)
        else:
            results = harness_rounds(a, work, host, manifests, trees, facts)
        report(results, facts, game, cap)
    finally:
        host.stop()


def nginx_version():
    out = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr
    return out.strip().rsplit("/", 1)[-1]


def harness_rounds(a, work, host, manifests, trees, facts):
    run = Harness(a.harness)
    pipes = Pipelines(work, host, run, manifests, trees)
    has_update = all(run.knows(c) for c in ("download_update", "install_update", "recover_update"))
    if not has_update:
        say("this harness has no download_update, install_update or recover_update: "
            "only the whole download and its peer are measured")
    pristine = work / "installed-1.0.0"
    if has_update:
        pipes.installed("1.0.0", pristine)
    results = []
    for r in range(a.rounds):
        row = {}
        order = ["full", "curl", "update"] if r % 2 == 0 else ["update", "curl", "full"]
        for what in order:
            if what == "full":
                row["full"] = pipes.full("1.0.1")
            elif what == "curl":
                row["curl"] = pipes.curl("1.0.1")
            elif has_update:
                install, staging = pipes.prepare_update(pristine)
                row["update"] = pipes.update(install, staging, "1.0.0", "1.0.1", facts)
                row["force"] = pipes.update(install, staging, "1.0.1", "1.0.2", facts)
        results.append(row)
        say(f"round {r + 1}: " + ", ".join(f"{k} {v['seconds']:.2f} s" for k, v in row.items()))
    if has_update and a.kill_rounds:
        # The launcher's PROGRESS events come every 100 ms: at a cap where the uninterrupted
        # fetch takes about 4 s (never above the benchmark's), they place the kill within a
        # few percent of the mark.
        fetch = statistics.median(r["update"]["body"] for r in results)
        kill_rate = min(a.mbit * 125_000, fetch / KILL_FETCH_SECONDS)
        kill_host = nginx_host.start(work / "site", work / "nginx-kill", total_rate=kill_rate)
        try:
            kill_rounds(a, work, kill_host, run, manifests, trees, facts, pristine, results)
        finally:
            kill_host.stop()
        for r in results:
            if "killed" in r:
                r["killed"]["rate"] = kill_rate
    return results


def kill_rounds(a, work, host, run, manifests, trees, facts, pristine, results):
    """Updates from 1.0.0 killed half-way, each followed by the next start's whole update
    (its install checked against the tree once)."""
    pipes = Pipelines(work, host, run, manifests, trees)
    for r in range(a.kill_rounds):
        install, staging = pipes.prepare_update(pristine)
        killed = pipes.killed_update(install, staging, "1.0.0", "1.0.1", KILL_AT)
        results[r % len(results)]["killed"] = killed
        if killed["reached"] is None:
            say(f"kill round {r + 1}: download_update ended before {KILL_AT:.0%} of its fetch")
            continue
        killed["next"] = pipes.update(install, staging, "1.0.0", "1.0.1", facts)
        say(f"kill round {r + 1}: killed at {killed['reached']:.0%} after {killed['body']:,} bytes; "
            f"the next start fetched {killed['next']['body']:,}")

if __name__ == "__main__":
    main()
