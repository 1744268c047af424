#!/usr/bin/env python3
"""bench/install's helper.

  install_timeline.py run OUT PROGRAM [ARGS...]
      Runs PROGRAM with its standard output and error read as lines, each written to
      OUT as "seconds-since-start<TAB>line" when it arrives. With QV_INSTALL_COLD=1,
      once the download's last progress record ("N N 1") arrives, writes the disk's
      dirty pages out and drops the page cache (in a thread, without holding up the
      reading), and notes when that was done.
  install_timeline.py report DIR ROUNDS
      Reads DIR/launcher-R.lines and DIR/curl-R.seconds for each round and prints
      each round's steps and the medians.
"""

import os
import re
import statistics
import subprocess
import sys
import threading
import time

COMPLETE = re.compile(r"\]\[INFO\]\[QVlauncher\] (\d+) (\d+) 1$")
STALL = re.compile(r"main loop stalled ([0-9.]+) ms")


def run(out_path, argv):
    cold = os.environ.get("QV_INSTALL_COLD") == "1"
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
    lock = threading.Lock()
    dropped = False
    with open(out_path, "w") as out:
        def note(line):
            with lock:
                out.write("%.4f\t%s\n" % (time.monotonic() - start, line))

        def drop():
            os.sync()
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
            note("bench: page cache dropped")

        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            note(line)
            if cold and not dropped:
                m = COMPLETE.search(line)
                if m and m.group(1) == m.group(2):
                    dropped = True
                    threading.Thread(target=drop).start()
        code = process.wait()
    if code != 0:
        sys.exit("the launcher ended with code %d" % code)


def first(lines, test):
    for t, line in lines:
        if test(line):
            return t
    return None


def round_steps(path):
    lines = []
    with open(path) as f:
        for row in f:
            t, _, line = row.rstrip("\n").partition("\t")
            lines.append((float(t), line))
    transfer = first(lines, lambda l: l == "Commencing transfer")

    def complete(line):
        m = COMPLETE.search(line)
        return m is not None and m.group(1) == m.group(2)

    done = first(lines, complete)
    checked = first(lines, lambda l: l.startswith("checkHashSum"))
    unpack = first(lines, lambda l: l == "unzip game")
    extracted = first(lines, lambda l: re.search(r"Extracted \d+ files$", l) is not None)
    opened = first(lines, lambda l: l == "Open game")
    if None in (transfer, done, checked, unpack, extracted, opened):
        sys.exit("%s: a step is missing from the launcher's output" % path)
    window = [float(STALL.search(l).group(1)) for t, l in lines if STALL.search(l) and transfer <= t <= extracted]
    anywhere = [float(STALL.search(l).group(1)) for t, l in lines if STALL.search(l)]
    return {
        "install": opened,
        "download": done - transfer,
        "complete_to_check": checked - done,
        "complete_to_unpack": unpack - done,
        "unpack": extracted - unpack,
        "stall": max(window, default=0.0),
        "stall_anywhere": max(anywhere, default=0.0),
    }


def report(folder, rounds):
    rows = []
    for r in range(1, rounds + 1):
        steps = round_steps(os.path.join(folder, "launcher-%d.lines" % r))
        with open(os.path.join(folder, "curl-%d.seconds" % r)) as f:
            steps["curl"] = float(f.read())
        steps["ratio"] = steps["install"] / steps["curl"]
        rows.append(steps)
        print("round %d: install %.2f s (download %.2f s, COMPLETE to check %.3f s, COMPLETE to unpack %.3f s,"
              " unpack %.2f s); curl -o %.2f s; install / curl %.2f; worst main-loop stall from the download to"
              " the end of the unpack %.0f ms (anywhere in the run %.0f ms)"
              % (r, steps["install"], steps["download"], steps["complete_to_check"], steps["complete_to_unpack"],
                 steps["unpack"], steps["curl"], steps["ratio"], steps["stall"], steps["stall_anywhere"]))

    def med(key):
        return statistics.median(row[key] for row in rows)

    print("median: install %.2f s, curl -o %.2f s, install / curl %.2f (min %.2f, max %.2f);"
          " COMPLETE to check %.3f s, COMPLETE to unpack %.3f s, unpack %.2f s;"
          " worst stall during download, check and unpack %.0f ms (max over rounds %.0f ms)"
          % (med("install"), med("curl"), med("ratio"), min(r["ratio"] for r in rows),
             max(r["ratio"] for r in rows), med("complete_to_check"), med("complete_to_unpack"), med("unpack"),
             med("stall"), max(r["stall"] for r in rows)))


if __name__ == "__main__":
    if sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3:])
    else:
        report(sys.argv[2], int(sys.argv[3]))
