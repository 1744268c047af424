"""Prints one line for an event-flood run from the test page's report (on stdin)."""
import json
import sys

run, rss_file = sys.argv[1], sys.argv[2]
report = json.load(sys.stdin)["value"]
if report["received"] != report["count"] or not report["ordered"]:
    sys.exit(f"run {run}: events lost or out of order: {report}")
peak_kib = int(open(rss_file).read().split()[-1])
print(
    f"run {run}: {report['received']} events in {report['seconds']:.2f} s = "
    f"{report['eventsPerSecond']:.0f} events/s, page {report['framesPerSecond']:.0f} frames/s, "
    f"worst main-loop stall {report['worstStallMs']:.1f} ms, "
    f"largest process peak RSS {peak_kib // 1024} MiB"
)
