"""The maker's side for a test: a deployment folder, its packer, and the maker's servers."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import urllib.request
from dataclasses import dataclass
from pathlib import Path

from .paths import MAKE_CA, MAKE_DEPLOYMENT, packer_exe, MAKER_SERVER, TEST_HTTP_PORT, TEST_HTTPS_PORT, TEST_PKI, WEB_DOMAIN
from .waiting import wait_until

READY = re.compile(r"^maker-server ready https=(\d+) http=(\d+)$")
REQUEST = re.compile(r"^request (\S+) (\S+) (\S+) (\S+) (\S+)$")

# Loopback only: a proxy from the environment must never see these requests.
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _run(args):
    r = subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        name = " ".join(Path(str(a)).name for a in args[:3])
        raise RuntimeError(f"{name} failed ({r.returncode}): {r.stderr.strip() or r.stdout.strip()}")
    return r.stdout


def make_ca(pki_dir=TEST_PKI):
    """Makes (or keeps) the throwaway CA and the loopback server certificate in pki_dir."""
    _run([MAKE_CA, pki_dir])
    return Path(pki_dir)


def make_update_keys(key_dir):
    """Makes (or keeps) key_dir/update.key and update.pub; returns the 152-character public key setting."""
    return _run([sys.executable, MAKE_DEPLOYMENT, "keygen", "--dir", key_dir]).strip()


@dataclass(frozen=True)
class Request:
    scheme: str
    method: str
    host: str
    target: str
    status: str  # a number, or "dropped"

    @property
    def path(self):
        return self.target.split("?", 1)[0]


class Deployment:
    """A deployment folder as the maker's servers read it: manifest.json, files/, update/qv.json."""

    def __init__(self, root=None):
        self._tmp = None
        if root is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="qv-deploy-")
            root = self._tmp.name
        self.root = Path(root)
        (self.root / "files").mkdir(parents=True, exist_ok=True)

    def make_game(self, game_exe, force, base_url, entry=None, checksum_override=None, data_mib=0, platforms=None,
                  data_seed=None, patch_kib=0, tree=None, plain=False):
        """Packs game_exe as release `force` (with a data file of data_mib MiB); returns the manifest written.
        `platforms` lists the download records to write (default win, mac and linux). A release that
        gives the data file the `data_seed` of an earlier one (its `force`) keeps that file's entry, and
        `patch_kib` adds a small file of its own: an update by delta. `tree` packs that folder instead
        of game_exe (which is then None; `entry` names the program in it). `plain` writes an archive
        without a chunk index, as another ZIP maker does."""
        args = [sys.executable, MAKE_DEPLOYMENT, "game", "--out", self.root, "--force", force, "--base-url", base_url]
        args += ["--tree", tree] if tree else ["--game-exe", game_exe]
        if plain:
            args += ["--plain"]
        elif packer_exe():
            args += ["--packer", packer_exe()]
        if platforms:
            args += ["--platforms", ",".join(platforms)]
        if data_mib:
            args += ["--data-mib", data_mib]
        if data_seed:
            args += ["--data-seed", data_seed]
        if patch_kib:
            args += ["--patch-kib", patch_kib]
        if entry:
            args += ["--entry", entry]
        if checksum_override:
            args += ["--checksum-override", checksum_override]
        _run(args)
        return self.manifest()

    def make_update(self, version, secret_key, base_url, launcher=None, no_installer=False,
                    program_name=None, legacy_signature=False, installer=None, platform=None):
        """Packs and signs a launcher update; returns the update manifest written."""
        args = [sys.executable, MAKE_DEPLOYMENT, "update", "--out", self.root, "--version", version,
                "--secret-key", secret_key, "--base-url", base_url]
        if installer:
            args += ["--installer", installer]
        if platform:
            args += ["--platform", platform]
        if launcher:
            args += ["--launcher", launcher]
        if no_installer:
            args.append("--no-installer")
        if program_name:
            args += ["--program-name", program_name]
        if legacy_signature:
            args.append("--legacy-signature")
        _run(args)
        return json.loads((self.root / "update" / "qv.json").read_text())

    def remove_update(self):
        """The update endpoint answers 204 from now on."""
        (self.root / "update" / "qv.json").unlink(missing_ok=True)

    def manifest(self):
        return json.loads((self.root / "manifest.json").read_text())

    def write_manifest(self, manifest):
        """Replaces manifest.json atomically (the server may be answering meanwhile)."""
        tmp = self.root / ".manifest.json.tmp"
        tmp.write_text(json.dumps(manifest, indent=2) + "\n")
        os.replace(tmp, self.root / "manifest.json")

    def archive(self, manifest=None, platform="linux"):
        """Path of the archive that the manifest's record for `platform` names."""
        url = (manifest or self.manifest())["download"][platform]["url"]
        return self.root / "files" / url.rsplit("/", 1)[1]

    def cleanup(self):
        if self._tmp:
            self._tmp.cleanup()
            self._tmp = None


class MakerServer:
    """tools/maker/maker_server.py for one deployment folder. Port 0 picks a free port.

    The launcher of the test build reaches the parameter service and the update endpoint
    only on TEST_HTTPS_PORT; the HTTP port is free to choose, as only manifests name it."""

    def __init__(self, deploy_dir, pki_dir=TEST_PKI, https_port=TEST_HTTPS_PORT, http_port=TEST_HTTP_PORT,
                 fault="none", log_dir=None):
        self.deploy_dir = Path(deploy_dir)
        self.pki_dir = Path(pki_dir)
        self.ports = (https_port, http_port)
        self.fault = fault
        # By default the log lies beside what it serves, and goes with the deployment folder.
        log_dir = Path(log_dir) if log_dir else self.deploy_dir
        log_dir.mkdir(parents=True, exist_ok=True)
        self.log_path = log_dir / "maker-server.log"
        self.err_path = log_dir / "maker-server.err"
        self.process = None
        self.https_port = self.http_port = None

    def start(self, timeout=20):
        with open(self.log_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                [sys.executable, str(MAKER_SERVER), "--deploy", str(self.deploy_dir), "--pki", str(self.pki_dir),
                 "--https-port", str(self.ports[0]), "--http-port", str(self.ports[1]), "--fault", self.fault],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)

        def ready():
            if self.process.poll() is not None:
                raise RuntimeError(f"maker server exited with {self.process.returncode}: "
                                   f"{self.err_path.read_text().strip()}")
            for line in self.log_lines():
                m = READY.match(line)
                if m:
                    return m
            return None

        try:
            m = wait_until(ready, timeout, what="the maker server's ready line")
        except BaseException:
            self.stop()
            raise
        self.https_port, self.http_port = int(m.group(1)), int(m.group(2))
        return self

    def stop(self):
        """SIGTERM, then SIGKILL after 5 s; returns the exit code."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        code = self.process.returncode
        self.process = None
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- addresses ---------------------------------------------------------------------

    @property
    def http_url(self):
        """Base URL of the files over plain HTTP."""
        return f"http://127.0.0.1:{self.http_port}"

    def https_url(self, host="www"):
        """Base URL of a host of the web domain over HTTPS ("api", "www", or "" for the domain itself)."""
        return f"https://{host + '.' if host else ''}{WEB_DOMAIN}:{self.https_port}"

    # -- faults ------------------------------------------------------------------------

    def set_fault(self, fault):
        """Switches the fault mode (tools/maker/maker_server.py lists them in FAULTS)."""
        req = urllib.request.Request(f"{self.http_url}/__control", data=json.dumps({"fault": fault}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with _direct.open(req, timeout=10) as r:
            answer = json.loads(r.read())
        if answer.get("fault") != fault:
            raise RuntimeError(f"maker server did not take the fault {fault!r}: {answer}")
        self.fault = fault

    # -- log ---------------------------------------------------------------------------

    def log_lines(self):
        try:
            return self.log_path.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def requests(self, path=None, method=None, status=None):
        """Requests logged so far, optionally only those for a path (without query), method or status."""
        found = []
        for line in self.log_lines():
            m = REQUEST.match(line)
            if not m:
                continue
            r = Request(*m.groups())
            if path is not None and r.path != path:
                continue
            if method is not None and r.method != method:
                continue
            if status is not None and r.status != str(status):
                continue
            found.append(r)
        return found

    def count(self, path, method="GET", status=None):
        return len(self.requests(path, method, status))

    def downloads(self, name):
        """GET requests for DIR/files/<name> that were answered with a body."""
        return [r for r in self.requests(f"/files/{name}", "GET") if r.status in ("200", "206")]

    def wait_for_requests(self, path, n, timeout, method="GET", status=None):
        """Waits until at least n matching requests are logged; returns them."""
        def enough():
            found = self.requests(path, method, status)
            return found if len(found) >= n else None

        return wait_until(enough, timeout, what=f"{n} x {method} {path}")
