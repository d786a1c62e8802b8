#!/usr/bin/python3
"""The Python binding against the C listener, pexor-dump and a subscriber in
pure Python, side by side: frames per second and CPU time per frame of a
Python loop that reads every field of every detection (10 per frame) from
pexor-sim sending as fast as it can, of the same loop over python3-dbus and
the protobuf module (no binding: SubscribeSocket, the stream socket read
and parsed in Python), of pexor-bench-listen (subscribe, listen, free each
record) and of pexor-dump writing its lines to /dev/null; the instructions
per frame of both the
Python program and the C listener under callgrind; and the time from
SIGINT to exit of a Python loop waiting on an idle stream, beside
pexor-dump's.

    bench/python_rate.py --build DIR [--baseline DIR] [--frames N] [--rounds N] [--no-callgrind]

DIR is a build with -DPEXOR_BUILD_BENCH=ON -DPEXOR_BUILD_PYTHON=ON
(Release for the rates). --baseline DIR adds the same Python loop over
the module of another such build (one with only _pexor built is enough),
run in the same rounds, for a before-and-after in one run. Programs run one after another in rotating order,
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
from e2e import PY_WAIT, PrivateBus, Sim, fail, read_line, run_measured  # noqa: E402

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

# The same loop with no binding: python3-dbus for the bus calls, the
# protobuf module (the schema compiled by protoc into DIR) for the frames.
PY_PURE = r"""
import socket, struct, sys
import dbus
sys.path.insert(0, sys.argv[1])
import pexor_pb2
bus = dbus.SystemBus()
service = bus.get_object("com.quorvel.Pexor1", "/com/quorvel/Pexor1")
props = dbus.Interface(service, "org.freedesktop.DBus.Properties")
classes = {int(k): str(v) for k, v in props.Get("com.quorvel.Pexor1.Scene", "ObjectClasses").items()}
scene_calls = dbus.Interface(service, "com.quorvel.Pexor1.Scene")
fd, session = scene_calls.SubscribeSocket(dbus.Dictionary({"RECEIVE_EMPTY_HITS": 0}, signature="si"),
                                          dbus.Int32(0))
stream = socket.socket(fileno=fd.take()).makefile("rb", buffering=65536)
frames = 0
total = 0.0
while True:
    head = stream.read(4)
    if len(head) < 4:
        break
    scene = pexor_pb2.Scene.FromString(stream.read(struct.unpack(">I", head)[0]))
    frames += 1
    scene.timestamp
    for d in scene.detections:
        d.id; d.det_class; classes.get(d.det_class, "None"); d.score
        total += d.left + d.top + d.right + d.bottom
scene_calls.UnsubscribeSocket(session)
print("frames=%d" % frames)
"""


def frames_of(text):
    m = re.search(r"frames=(\d+)", text)
    return int(m.group(1)) if m else -1


def baseline_env(args, env):
    return dict(env, PYTHONPATH=os.path.join(args.baseline, "python"))


def rates(args, env, scratch):
    variants = {
        "c_listener": ([args.listen], env),
        "pexor_dump": ([args.dump, "-o", os.devnull], env),
        "python": ([sys.executable, "-c", PY_LOOP], env),
        "python_pure": ([sys.executable, "-c", PY_PURE, args.pb2], env),
    }
    if args.baseline:
        variants["python_baseline"] = ([sys.executable, "-c", PY_LOOP], baseline_env(args, env))
    order = list(variants)
    walls = {name: [] for name in order}
    cpus = {name: [] for name in order}
    for round_index in range(args.rounds):
        shift = round_index % len(order)
        for name in order[shift:] + order[:shift]:
            sim = Sim(args.sim, env, args.frames)
            try:
                argv, run_env = variants[name]
                wall, cpu, _, text = run_measured(argv, run_env, tempfile.mkdtemp(dir=scratch))
            finally:
                sim.close()
            if name != "pexor_dump" and frames_of(text) != args.frames:
                fail("%s read %d frames of %d" % (name, frames_of(text), args.frames))
            walls[name].append(wall)
            cpus[name].append(cpu)
    out = {name: args.frames / statistics.median(walls[name]) for name in order}
    # Ratios per round (the programs of one round meet the same machine).
    ratio = lambda a, b: statistics.median(walls[b][i] / walls[a][i] for i in range(args.rounds))
    out["python_over_c_listener"] = ratio("python", "c_listener")
    out["python_over_pexor_dump"] = ratio("python", "pexor_dump")
    # CPU time (user + system, every thread) per frame, in microseconds.
    out["cpu_us_per_frame"] = {name: statistics.median(cpus[name]) / args.frames * 1e6 for name in order}
    cpu_ratio = lambda a, b: statistics.median(cpus[a][i] / cpus[b][i] for i in range(args.rounds))
    out["python_cpu_over_python_pure"] = cpu_ratio("python", "python_pure")
    if args.baseline:
        out["python_baseline_over_c_listener"] = ratio("python_baseline", "c_listener")
        out["python_baseline_cpu_over_python_pure"] = cpu_ratio("python_baseline", "python_pure")
        out["python_cpu_over_python_baseline"] = cpu_ratio("python", "python_baseline")
    return out


def instructions(argv, env, scratch, frames):
    profile = os.path.join(scratch, "callgrind.%d.%d.out" % (frames, time.monotonic_ns()))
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
    parser.add_argument("--baseline", help="another build whose module runs the same loop beside this one's")
    parser.add_argument("--no-callgrind", action="store_true", help="leave out the instruction counts")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    args.sim = os.path.join(args.build, "platform", "service", "pexor-sim")
    args.dump = os.path.join(args.build, "tools", "pexor-dump")
    args.listen = os.path.join(args.build, "bench", "pexor-bench-listen")
    args_global = args
    scratch = tempfile.mkdtemp(prefix="pexor-python-bench-")
    proto_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto")
    args.pb2 = scratch
    try:
        subprocess.run(["protoc", "--python_out=" + scratch, "-I", proto_dir, os.path.join(proto_dir, "pexor.proto")],
                       check=True)
        subprocess.run([sys.executable, "-c", "import dbus, google.protobuf"], check=True)
    except (OSError, subprocess.CalledProcessError):
        fail("the pure-Python subscriber needs protoc (protobuf-compiler), python3-dbus and python3-protobuf")
    bus = PrivateBus(scratch)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address,
               PYTHONPATH=os.path.join(args.build, "python"))
    try:
        result = {"frames": args.frames, "rounds": args.rounds, "rate": rates(args, env, scratch)}
        if shutil.which("valgrind") and not args.no_callgrind:
            small, large = args.callgrind_frames
            c = per_frame([args.listen], env, scratch, small, large)
            py = per_frame([sys.executable, "-c", PY_LOOP], env, scratch, small, large)
            result["instructions_per_frame"] = {"c_listener": c, "python": py, "python_over_c_listener": py / c}
            if args.baseline:
                before = per_frame([sys.executable, "-c", PY_LOOP], baseline_env(args, env), scratch, small, large)
                result["instructions_per_frame"].update(
                    python_baseline=before, python_baseline_over_c_listener=before / c)
        result["sigint_to_exit_s"] = interrupt_latency(args, env, scratch)
    finally:
        bus.close()
        shutil.rmtree(scratch, ignore_errors=True)
    json.dump(result, sys.stdout, indent=1)
    print()
    r = result["rate"]
    print("frames/s: C listener %.0f, pexor-dump %.0f, Python %.0f, pure Python %.0f; Python/C listener %.2f, "
          "Python/pexor-dump %.2f" % (r["c_listener"], r["pexor_dump"], r["python"], r["python_pure"],
                                      r["python_over_c_listener"], r["python_over_pexor_dump"]), file=sys.stderr)
    c = r["cpu_us_per_frame"]
    print("CPU us/frame: C listener %.2f, pexor-dump %.2f, Python %.2f, pure Python %.2f; Python/pure Python %.2f"
          % (c["c_listener"], c["pexor_dump"], c["python"], c["python_pure"], r["python_cpu_over_python_pure"]),
          file=sys.stderr)
    if args.baseline:
        print("baseline module: %.0f frames/s, %.2f of the C listener; CPU %.2f us/frame, %.2f of pure Python; "
              "this module's CPU over the baseline's %.2f"
              % (r["python_baseline"], r["python_baseline_over_c_listener"], c["python_baseline"],
                 r["python_baseline_cpu_over_python_pure"], r["python_cpu_over_python_baseline"]), file=sys.stderr)


if __name__ == "__main__":
    main()
