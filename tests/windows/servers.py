#!/usr/bin/env python3
"""The loopback servers of the Windows tests, as a CTest fixture on the build machine:
wine runs the tests, Linux runs the servers.

  servers.py start DIR PKI [RANGES]
                             starts tests/support/http_test_server.py three times (plain
                             HTTP; TLS with PKI's server certificate; TLS with a foreign
                             CA's), and with RANGES tests/support/range_server.py serving
                             that folder, and writes DIR/servers.json: their ports and, for
                             the foreign one, its CA
  servers.py stop DIR        ends the servers DIR/servers.json names
"""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SERVER = HERE.parent / "support" / "http_test_server.py"
RANGE_SERVER = HERE.parent / "support" / "range_server.py"
PKI_MAKER = HERE.parent.parent / "tools" / "pki" / "make-ca"


def start(folder, pki, ranges=None):
    folder.mkdir(parents=True, exist_ok=True)
    stop(folder)
    foreign = folder / "foreign-pki"
    subprocess.run([str(PKI_MAKER), str(foreign)], check=True, capture_output=True)
    record = {"pids": []}
    servers = [("http", SERVER, []),
               ("https", SERVER, ["--cert", str(pki / "server.pem"), "--key", str(pki / "server.key")]),
               ("foreign", SERVER, ["--cert", str(foreign / "server.pem"), "--key", str(foreign / "server.key")])]
    if ranges:
        servers.append(("ranges", RANGE_SERVER, ["--root", str(ranges)]))
    for name, script, extra in servers:
        # Its own session and none of CTest's pipes, so the server outlives this script
        # and CTest does not wait for it.
        with open(folder / f"{name}.log", "w") as log:
            process = subprocess.Popen([sys.executable, str(script)] + extra, stdout=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL, stderr=log, text=True, start_new_session=True)
        line = process.stdout.readline()
        process.stdout.close()
        if not line.startswith("PORT "):
            stop_pids(record["pids"] + [process.pid])
            sys.exit(f"the {name} server did not report its port")
        record["pids"].append(process.pid)
        record[name] = int(line.split()[1])
    record["foreign_ca"] = (foreign / "ca.pem").read_text()
    (folder / "servers.json").write_text(json.dumps(record))


def stop_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def stop(folder):
    record = folder / "servers.json"
    if record.exists():
        stop_pids(json.loads(record.read_text())["pids"])
        record.unlink()


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "start":
        start(Path(sys.argv[2]), Path(sys.argv[3]), Path(sys.argv[4]) if len(sys.argv) == 5 else None)
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(Path(sys.argv[2]))
    else:
        sys.exit(__doc__)
