#!/usr/bin/python3
"""The capture tools: peak memory of pexor-render and pexor-sim --replay over
captures of 10^3 to 10^6 frames; pexor-render's time against a line-by-line
JSON parse in Python (parse_capture.py); pexor-events' time against
pexor-render's on the same capture; the listener's frame rate from
pexor-sim --replay against the synthetic stream, and the system calls per
replayed frame; pexor-dump's frame rate against the listener's. Programs that
are compared run in turns, round after round, in rotating order, against the
same private bus; medians of the per-round ratios are reported. With
--baseline, another build's programs run in the same turns.

    bench/tools.py --build BUILD [--baseline OLD_BUILD] [--rounds N] [--max-frames N]

BUILD is a build tree configured with -DPEXOR_BUILD_BENCH=ON (for
pexor-bench-listen). Prints the tables as Markdown."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import PrivateBus, read_line  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DETECTIONS = 10
NAMES = ["person", "bicycle", "car", "motorcycle", "bus", "truck", "dog", "cat", "bag", "face"]


def fail(text):
    sys.exit("tools: " + text)


def programs(build):
    found = {
        "render": os.path.join(build, "tools", "render", "pexor-render"),
        "sim": os.path.join(build, "platform", "service", "pexor-sim"),
        "dump": os.path.join(build, "tools", "pexor-dump"),
        "events": os.path.join(build, "tools", "pexor-events"),
        "listen": os.path.join(build, "bench", "pexor-bench-listen"),
    }
    return {name: path for name, path in found.items() if os.access(path, os.X_OK)}


def write_capture(path, frames):
    """`frames` lines of 10 detections, as pexor-dump writes them."""
    detections = []
    for j in range(DETECTIONS):
        x = j / 12.0 - 0.4
        detections.append(
            '{"id":%d,"class":%d,"name":"%s","score":%d,"left":%r,"top":%r,"right":%r,"bottom":%r}'
            % (j + 1, j, NAMES[j], 60 + j, round(x, 6), round(0.5 - x / 3, 6), round(x + 0.1, 6), round(0.2 - x / 3, 6)))
    tail = ',"detections":[' + ",".join(detections) + "]}\n"
    with open(path, "w") as f:
        chunk = []
        for i in range(frames):
            chunk.append('{"timestamp":%d' % (1797611438420980 + i * 100000) + tail)
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def peak_helper(scratch):
    helper = os.path.join(scratch, "peak_rss")
    subprocess.run(["cc", "-O2", "-o", helper, os.path.join(HERE, "peak_rss.c")], check=True)
    return helper


def run_timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Wall and CPU seconds of a program run to its end; fails on a non-zero exit."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    err = process.stderr.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        fail("%s exited with %d: %s" % (" ".join(argv), os.waitstatus_to_exitcode(status), err))
    return wall, usage.ru_utime + usage.ru_stime, err


def peak_of(helper, argv):
    _, _, err = run_timed([helper] + argv)
    for line in err.splitlines():
        if line.startswith("peak_rss_kib="):
            return int(line.split("=")[1])
    fail("no peak from " + argv[0])


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Sim:
    def __init__(self, argv, env, strace_to=None):
        self.traced = bool(strace_to)
        if strace_to:
            argv = ["strace", "-f", "-c", "-o", strace_to] + argv
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = read_line(self.process.stdout, 300)
        if line is None or line.strip() != "ready":
            fail("pexor-sim did not get ready: " + " ".join(argv))

    def sim_pid(self):
        # Under strace the service is strace's child.
        children = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
        if os.path.exists(children):
            with open(children) as f:
                pids = f.read().split()
            if pids:
                return int(pids[0])
        return self.process.pid

    def close(self):
        # Traced, the service ends and strace then writes its summary.
        os.kill(self.sim_pid() if self.traced else self.process.pid, signal.SIGINT)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def median_ratio(pairs):
    return statistics.median(a / b for a, b in pairs)


def memory(args, builds, helper, scratch, env):
    rows = []
    frames = 1000
    while frames <= args.max_frames:
        capture = os.path.join(scratch, "capture-%d.jsonl" % frames)
        write_capture(capture, frames)
        row = {"frames": frames, "bytes": os.path.getsize(capture)}
        for label, progs in builds.items():
            if label != "this" and frames > args.baseline_max_frames:
                continue
            out = os.path.join(scratch, "sheet.svg")
            row[label + " render"] = peak_of(helper, [progs["render"], capture, "-o", out, "--every", "1000"])
            sim = Sim([progs["sim"], "--replay", capture, "--fps", "0"], env)
            try:
                run_timed([builds["this"]["listen"]], env=env)
                row[label + " sim"] = vm_hwm(sim.process.pid)
            finally:
                sim.close()
        rows.append(row)
        os.remove(capture)
        frames *= 10
    return rows


def render_speed(args, builds, scratch):
    capture = os.path.join(scratch, "speed.jsonl")
    write_capture(capture, args.speed_frames)
    out = os.path.join(scratch, "speed.svg")
    variants = {"python": [sys.executable, os.path.join(HERE, "parse_capture.py"), capture]}
    for label, progs in builds.items():
        variants[label] = [progs["render"], capture, "-o", out, "--every", "1000"]
    order = list(variants)
    cpu = {name: [] for name in order}
    for r in range(args.rounds):
        shift = r % len(order)
        for name in order[shift:] + order[:shift]:
            cpu[name].append(run_timed(variants[name])[1])
    os.remove(capture)
    return {
        "frames": args.speed_frames,
        "cpu": {name: statistics.median(v) for name, v in cpu.items()},
        "ratio": {name: median_ratio(zip(cpu["python"], cpu[name])) for name in order if name != "python"},
    }


# Eight zones (a grid of the lower half, two rows of four) and four lines
# (two upright, two across), every class: the objects of write_capture walk
# through several of them.
def events_zones():
    zones = []
    for row in range(2):
        for col in range(4):
            x, y = -1 + col * 0.5, -1 + row * 0.5
            zones.append({"name": "z%d%d" % (row, col),
                          "points": [[x, y], [x + 0.5, y], [x + 0.5, y + 0.5], [x, y + 0.5]]})
    lines = [{"name": "up%d" % i, "from": [x, -1], "to": [x, 1]} for i, x in enumerate((-0.25, 0.25))]
    lines += [{"name": "across%d" % i, "from": [-1, y], "to": [1, y]} for i, y in enumerate((-0.3, 0.1))]
    return {"zones": zones, "lines": lines}


def events_speed(args, builds, scratch):
    """pexor-events CAPTURE against pexor-render CAPTURE (its reading: the
    check-and-tally pass and the drawing pass), on one file, in turns."""
    import json
    capture = os.path.join(scratch, "events.jsonl")
    write_capture(capture, args.events_frames)
    zones = os.path.join(scratch, "zones.json")
    with open(zones, "w") as f:
        json.dump(events_zones(), f)
    this = builds["this"]
    variants = {
        # A panel every N-th frame, so that one sheet holds them all.
        "render": [this["render"], capture, "-o", os.path.join(scratch, "events.svg"), "--every",
                   str(max(1000, args.events_frames // 500))],
        "events": [this["events"], "--zones", zones, "-o", "/dev/null", capture],
        "events, no zones": [this["events"], "-o", "/dev/null", capture],
    }
    order = list(variants)
    cpu = {name: [] for name in order}
    wall = {name: [] for name in order}
    for r in range(args.rounds):
        shift = r % len(order)
        for name in order[shift:] + order[:shift]:
            w, c, _ = run_timed(variants[name])
            wall[name].append(w)
            cpu[name].append(c)
    os.remove(capture)
    return {
        "frames": args.events_frames,
        "cpu": {name: statistics.median(v) for name, v in cpu.items()},
        "cpu ratio": {name: median_ratio(zip(cpu[name], cpu["render"])) for name in order},
        "wall ratio": {name: median_ratio(zip(wall[name], wall["render"])) for name in order},
    }


def one_sim_at_a_time(args, builds, scratch, env):
    """The sims share one bus name, so each round starts each in turn."""
    frames = args.stream_frames
    capture = os.path.join(scratch, "stream.jsonl")
    write_capture(capture, min(frames, 100000))
    this = builds["this"]
    sims = {
        "synthetic": [this["sim"], "--fps", "0", "--detections", str(DETECTIONS), "--frames", str(frames)],
        "replay": [this["sim"], "--replay", capture, "--fps", "0", "--loop", "--frames", str(frames)],
    }
    for label, progs in builds.items():
        if label != "this":
            sims["replay " + label] = [progs["sim"], "--replay", capture, "--fps", "0", "--loop", "--frames",
                                       str(frames)]
    cases = [("listener", s) for s in sims]
    for label, progs in builds.items():
        cases.append(("pexor-dump " + label, "synthetic"))
    readers = {"listener": [this["listen"]]}
    for label, progs in builds.items():
        readers["pexor-dump " + label] = [progs["dump"], "-n", str(frames)]
    wall = {case: [] for case in cases}
    listener_wall = []  # the listener on the synthetic stream, beside each dump run
    for r in range(args.rounds):
        shift = r % len(cases)
        for case in cases[shift:] + cases[:shift]:
            reader, sim_name = case
            sim = Sim(sims[sim_name], env)
            try:
                wall[case].append(run_timed(readers[reader], env=env)[0])
            finally:
                sim.close()
    os.remove(capture)
    rate = {case: [frames / w for w in v] for case, v in wall.items()}
    synthetic = rate[("listener", "synthetic")]
    result = {"frames": frames, "rate": {"%s on %s" % c: statistics.median(v) for c, v in rate.items()},
              "ratio": {}}
    for case, v in rate.items():
        if case != ("listener", "synthetic"):
            result["ratio"]["%s on %s" % case] = median_ratio(zip(v, synthetic))
    return result


def syscalls(args, builds, scratch, env):
    frames = 20000
    capture = os.path.join(scratch, "strace.jsonl")
    write_capture(capture, frames)
    out = os.path.join(scratch, "strace.txt")
    sim = Sim([builds["this"]["sim"], "--replay", capture, "--fps", "0"], env, strace_to=out)
    try:
        run_timed([builds["this"]["listen"]], env=env)
    finally:
        sim.close()
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    counts[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    os.remove(capture)
    return {name: n / frames for name, n in counts.items() if n / frames >= 0.001}


def print_events_speed(args, builds, scratch):
    speed = events_speed(args, builds, scratch)
    print("### pexor-events against pexor-render reading the same capture (%d frames, 10 detections a frame;"
          " 8 zones, 4 lines)\n" % speed["frames"])
    print("| program | CPU s | CPU ratio to pexor-render | wall ratio to pexor-render |")
    print("|---|---:|---:|---:|")
    for name in speed["cpu"]:
        print("| %s | %.3f | %.3f | %.3f |" % ("pexor-render" if name == "render" else "pexor-" + name,
                                               speed["cpu"][name], speed["cpu ratio"][name],
                                               speed["wall ratio"][name]))
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--max-frames", type=int, default=1000000)
    parser.add_argument("--baseline-max-frames", type=int, default=100000)
    parser.add_argument("--speed-frames", type=int, default=100000)
    parser.add_argument("--stream-frames", type=int, default=200000)
    parser.add_argument("--events-frames", type=int, default=1000000)
    parser.add_argument("--only-events", action="store_true", help="only pexor-events against pexor-render")
    args = parser.parse_args()
    builds = {"this": programs(args.build)}
    if len(builds["this"]) != 5:
        fail("%s lacks some of pexor-render, pexor-sim, pexor-dump, pexor-events, pexor-bench-listen" % args.build)
    if args.baseline:
        builds["baseline"] = programs(args.baseline)
        builds["baseline"].pop("listen", None)
        builds["baseline"].pop("events", None)
    scratch = tempfile.mkdtemp(prefix="pexor-tools-bench-")
    bus = PrivateBus(scratch)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
    try:
        print_events_speed(args, builds, scratch)
        if args.only_events:
            return
        helper = peak_helper(scratch)
        print("### Peak memory (KiB) over captures of 10 detections a frame\n")
        rows = memory(args, builds, helper, scratch, env)
        columns = [c for c in rows[0] if c not in ("frames", "bytes")]
        print("| frames | capture bytes | " + " | ".join(columns) + " |")
        print("|---:|---:|" + "---:|" * len(columns))
        for row in rows:
            print("| %d | %d | " % (row["frames"], row["bytes"]) +
                  " | ".join(str(row.get(c, "n/a")) for c in columns) + " |")
        print("\n### pexor-render against Python's line-by-line parse (CPU seconds, %d frames)\n"
              % args.speed_frames)
        speed = render_speed(args, builds, scratch)
        print("| program | CPU s | Python CPU / its CPU |")
        print("|---|---:|---:|")
        print("| parse_capture.py | %.3f | 1.00 |" % speed["cpu"]["python"])
        for label, ratio in speed["ratio"].items():
            print("| pexor-render (%s) | %.3f | %.2f |" % (label, speed["cpu"][label], ratio))
        print("\n### Frame rates (frames/s, %d frames of 10 detections; ratio to the listener on the synthetic"
              " stream, per round)\n" % args.stream_frames)
        rates = one_sim_at_a_time(args, builds, scratch, env)
        print("| reader on stream | frames/s | ratio |")
        print("|---|---:|---:|")
        for name, value in rates["rate"].items():
            print("| %s | %.0f | %s |" % (name, value,
                                         "%.3f" % rates["ratio"][name] if name in rates["ratio"] else "1.000"))
        print("\n### System calls of pexor-sim --replay --fps 0 per frame sent (strace -f -c, 20000 frames)\n")
        print("| call | per frame |")
        print("|---|---:|")
        for name, n in sorted(syscalls(args, builds, scratch, env).items(), key=lambda kv: -kv[1]):
            print("| %s | %.3f |" % (name, n))
    finally:
        bus.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
