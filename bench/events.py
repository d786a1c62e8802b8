#!/usr/bin/python3
"""The events engine against the listener, side by side in one run.

Instructions per frame (callgrind, the measured frames only) of
events_bench --run (the engine's feed, and feed with each event's JSON line)
and of listener_bench --run listener (the library's reading of the same
number of detections), at 10 and 300 detections; then the peak RSS of
events_bench --memory over 10^5 and 10^6 frames of ids that never repeat,
at two values of max_objects. JSON on standard output.

    /usr/bin/python3 bench/events.py --build build-bench
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import callgrind_total  # noqa: E402

FRAMES = {10: 2000, 300: 200}
MEMORY_FRAMES = (100000, 1000000)
MEMORY_MAX_OBJECTS = (1024, 16384)


def peak_rss(helper, argv):
    r = subprocess.run([helper] + argv, capture_output=True, text=True, check=True)
    for line in r.stderr.splitlines():
        if line.startswith("peak_rss_kib="):
            return int(line.split("=")[1]), r.stdout.strip()
    raise RuntimeError("no peak_rss line")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    events = os.path.join(args.build, "bench", "events_bench")
    listener = os.path.join(args.build, "bench", "listener_bench")
    result = {"per_frame": [], "memory": []}
    with tempfile.TemporaryDirectory() as work:
        for d, frames in FRAMES.items():
            engine, _ = callgrind_total([events, "--run", str(d), str(frames)], work)
            engine_json, _ = callgrind_total([events, "--run", str(d), str(frames), "json"], work)
            read, _ = callgrind_total([listener, "--run", "listener", str(d), str(frames)], work)
            result["per_frame"].append({
                "detections": d, "frames": frames,
                "ir_engine": engine / frames, "ir_engine_json": engine_json / frames,
                "ir_listener": read / frames,
                "ratio": engine / read, "ratio_json": engine_json / read})
        helper = os.path.join(work, "peak_rss")
        subprocess.run(["cc", "-O2", "-o", helper, os.path.join(HERE, "peak_rss.c")], check=True)
        for max_objects in MEMORY_MAX_OBJECTS:
            for frames in MEMORY_FRAMES:
                kib, out = peak_rss(helper, [events, "--memory", str(frames), str(max_objects)])
                result["memory"].append({"frames": frames, "max_objects": max_objects,
                                         "peak_rss_kib": kib, "run": out})
    json.dump(result, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
