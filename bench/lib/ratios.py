#!/usr/bin/env python3
"""Summarises rounds of hyperfine (--export-json files): the median time of each
command, and the ratio of the subject to each other command, taken per round
(median of the subject's runs / median of the other's), as median and min-max;
the same for the processor time (user + system) beside it."""

import argparse
import json
import statistics


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--subject", required=True)
    parser.add_argument("rounds", nargs="+")
    options = parser.parse_args()
    per_round = []
    cpu_round = []  # mean user + system time of the runs
    for path in options.rounds:
        with open(path) as f:
            results = json.load(f)["results"]
        per_round.append({r["command"]: statistics.median(r["times"]) for r in results})
        cpu_round.append({r["command"]: r["user"] + r["system"] for r in results})
    names = sorted(per_round[0], key=lambda n: n != options.subject)
    print("rounds: %d" % len(per_round))
    for name in names:
        times = [r[name] for r in per_round]
        cpu = statistics.median(r[name] for r in cpu_round)
        print("  %-10s median %.3f s  (min %.3f, max %.3f); cpu %.3f s"
              % (name, statistics.median(times), min(times), max(times), cpu))
    for name in names:
        if name == options.subject:
            continue
        ratios = [r[options.subject] / r[name] for r in per_round]
        print("ratio %s / %s: median %.3f  (min %.3f, max %.3f)"
              % (options.subject, name, statistics.median(ratios), min(ratios), max(ratios)))
        cpu = [r[options.subject] / r[name] for r in cpu_round]
        print("  cpu time (user + system) ratio: median %.3f  (min %.3f, max %.3f)"
              % (statistics.median(cpu), min(cpu), max(cpu)))


if __name__ == "__main__":
    main()
