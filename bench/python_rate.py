#!/usr/bin/python3
"""The Python binding against the C listener and pexor-dump, side by side:
frames per second of a Python loop that reads every field of every
detection (10 per frame) from pexor-sim sending as fast as it can, of
pexor-bench-listen (subscribe, listen, free each record) and of pexor-dump
writing its lines to /dev/null; the instructions per frame of both the
Python program and the C listener under callgrind; and the time from
SIGINT to exit of a Python loop waiting on an idle stream, beside
pexor-dump's.

    bench/python_rate.py --build DIR [--frames N] [--rounds N]

DIR is a build with -DPEXOR_BUILD_BENCH=ON -DPEXOR_BUILD_PYTHON=ON
(Release for the rates). Programs run one after another in rotating order,
round after round; medians. Prints one JSON object on standard output and
a table on standard error."""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import PrivateBus, Sim, fail, read_line, run_measured  # noqa: E402

PY_LOOP = r"""
import sys, pexor
frames = 0
total = 0.0
with pexor.Subscriber() as sub:
    for frame in sub:
        frames += 1
        frame.timestamp
        for d in frame.detections:
            d.id; d.class_id; d.name; d.score
            total += d.left + d.top + d.right + d.bottom
print("frames=%d" % frames)
"""

PY_WAIT = r"""
import pexor
try:
    with pexor.Subscriber() as sub:
        for frame in sub:
            print("frame", flush=True)
except KeyboardInterrupt:
    pass
"""


def frames_of(text):
    m = re.search(r"frames=(\d+)", text)
    return int(m.group(1)) if m else -1


def rates(args, env, scratch):
    variants = {
        "c_listener": [args.listen],
        "pexor_dump": [args.dump, "-o", os.devnull],
        "python": [sys.executable, "-c", PY_LOOP],
    }
    order = list(variants)
    walls = {name: [] for name in order}
    for round_index in range(args.rounds):
        shift = round_index % len(order)
        for name in order[shift:] + order[:shift]:
            sim = Sim(args.sim, env, args.frames)
            try:
                wall, _, _, text = run_measured(variants[name], env, tempfile.mkdtemp(dir=scratch))
            finally:
                sim.close()
            if name != "pexor_dump" and frames_of(text) != args.frames:
                fail("%s read %d frames of %d" % (name, frames_of(text), args.frames))
            walls[name].append(wall)
    out = {name: args.frames / statistics.median(walls[name]) for name in order}
    # Ratios per round (the programs of one round meet the same machine).
    ratio = lambda a, b: statistics.median(walls[b][i] / walls[a][i] for i in range(args.rounds))
    out["python_over_c_listener"] = ratio("python", "c_listener")
    out["python_over_pexor_dump"] = ratio("python", "pexor_dump")
    return out


def instructions(argv, env, scratch, frames):
    profile = os.path.join(scratch, "callgrind.%d.out" % frames)
    sim = Sim(args_global.sim, env, frames)
    try:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile] + argv,
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=1200)
    finally:
        sim.close()
    total = 0
    for path in [p for p in os.listdir(scratch) if p.startswith(os.path.basename(profile))]:
        with open(os.path.join(scratch, path)) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    return total


def per_frame(argv, env, scratch, small, large):
    return (instructions(argv, env, scratch, large) - instructions(argv, env, scratch, small)) / (large - small)


def interrupt_latency(args, env, scratch, runs=5):
    """Seconds from SIGINT to exit, waiting on an open, idle stream."""
    variants = {"pexor_dump": [args.dump, "-o", os.devnull], "python": [sys.executable, "-u", "-c", PY_WAIT]}
    out = {name: [] for name in variants}
    for i in range(runs):
        for name in (list(variants) if i % 2 == 0 else list(reversed(variants))):
            sim = Sim(args.sim, env, 1, keep_open=True)
            try:
                p = subprocess.Popen(variants[name], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                if name == "python":
                    if read_line(p.stdout, 10) != "frame":
                        fail("the Python loop got no frame")
                else:
                    time.sleep(0.5)  # pexor-dump writes to /dev/null: give it its frame
                time.sleep(0.2)
                start = time.perf_counter()
                p.send_signal(signal.SIGINT)
                p.wait(10)
                out[name].append(time.perf_counter() - start)
            finally:
                sim.close()
    return {name: statistics.median(v) for name, v in out.items()}


def main():
    global args_global
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--frames", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--callgrind-frames", type=int, nargs=2, default=[2000, 12000])
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.sim = os.path.join(args.build, "platform", "service", "pexor-sim")
    args.dump = os.path.join(args.build, "tools", "pexor-dump")
    args.listen = os.path.join(args.build, "bench", "pexor-bench-listen")
    args_global = args
    scratch = tempfile.mkdtemp(prefix="pexor-python-bench-")
    bus = PrivateBus(scratch)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address,
               PYTHONPATH=os.path.join(args.build, "python"))
    try:
        result = {"frames": args.frames, "rounds": args.rounds, "rate": rates(args, env, scratch)}
        if shutil.which("valgrind"):
            small, large = args.callgrind_frames
            c = per_frame([args.listen], env, scratch, small, large)
            py = per_frame([sys.executable, "-c", PY_LOOP], env, scratch, small, large)
            result["instructions_per_frame"] = {"c_listener": c, "python": py, "python_over_c_listener": py / c}
        result["sigint_to_exit_s"] = interrupt_latency(args, env, scratch)
    finally:
        bus.close()
        shutil.rmtree(scratch, ignore_errors=True)
    json.dump(result, sys.stdout, indent=1)
    print()
    r = result["rate"]
    print("frames/s: C listener %.0f, pexor-dump %.0f, Python %.0f; Python/C listener %.2f, Python/pexor-dump %.2f"
          % (r["c_listener"], r["pexor_dump"], r["python"], r["python_over_c_listener"],
             r["python_over_pexor_dump"]), file=sys.stderr)


if __name__ == "__main__":
    main()
