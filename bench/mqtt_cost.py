#!/usr/bin/python3
"""Instructions per frame of pexor-mqtt against pexor-dump and a bare
libmosquitto publisher of the same lines, counted by callgrind (which
repeats from run to run, where CPU time on a shared machine does not).

- pexor-dump -n N -o /dev/null and pexor-mqtt --qos Q (until mosquitto_sub
  has its N frames, then SIGINT), each against pexor-sim --fps 0
  --detections 10, under valgrind --tool=callgrind: every thread of the
  process. Per frame: the run of LONG frames less the run of SHORT frames,
  over LONG - SHORT, so start-up and the stop cancel out.
- pexor-bench-mqtt-bare: LONG lines that pexor-dump wrote from the same
  kind of stream, published at QoS Q to the same broker; only the
  publishing (and for QoS 1 the acknowledgements) is counted
  (CALLGRIND_TOGGLE_COLLECT around it), over LONG.
- The goal: pexor-mqtt <= 1.1 x (pexor-dump + bare) per frame.
- Wakes: valgrind runs one thread at a time, which hides how often the
  listener wakes the publisher. So pexor-mqtt also runs without it, over
  LONG frames, and the write calls the process made (syscw of /proc/PID/io,
  read before SIGINT) are given per frame: for each frame one write of the
  PUBLISH to the socket and one byte libmosquitto writes to a socketpair
  of its own, and whatever eventfd writes wake the publisher.

With --baseline OLD_BUILD, that build's pexor-mqtt and pexor-dump run in
the same rounds, in turns with this build's. Prints one JSON object on
standard output; --profiles DIR keeps the callgrind files (for
callgrind_annotate)."""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import PrivateBus, Sim, fail  # noqa: E402
from mqtt import Broker, sub, wait_for_frames, wait_subscribed  # noqa: E402

GOAL = 1.1


def callgrind_argv(out, collect_at_start=True):
    argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if not collect_at_start:
        argv.append("--collect-atstart=no")
    return argv


def instructions(path):
    """The Ir total of a callgrind file (every thread: one file per process)."""
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    fail("no total in " + path)


def run_dump(dump, env, frames, out):
    sim = Sim(args.sim, env, frames)
    try:
        p = subprocess.run(callgrind_argv(out) + [dump, "-n", str(frames), "-o", "/dev/null"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        if p.returncode != 0:
            fail("pexor-dump exited with %d" % p.returncode)
    finally:
        sim.close()
    return instructions(out)


def write_calls(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["syscw"])


def run_mqtt(mqtt, env, broker, frames, qos, out=None):
    """The callgrind total into `out`; without `out` no valgrind, and the
    process's write calls."""
    device = "cost%d" % qos
    topic = "pexor/%s/0/frames" % device
    reader = sub(broker, "pexor/%s/#" % device, fmt="%t")
    wait_subscribed(broker, reader, "pexor/%s/probe" % device)
    sim = Sim(args.sim, env, frames, keep_open=True)
    bridge = subprocess.Popen((callgrind_argv(out) if out else []) + [
        mqtt, "--config", "/dev/null", "--broker", broker.url(), "--device", device, "--qos", str(qos),
        "--queue", str(frames)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_frames(reader, topic, frames, 60)
        writes = None if out else write_calls(bridge.pid)
        bridge.send_signal(signal.SIGINT)
        if bridge.wait(120) != 0:
            fail("pexor-mqtt exited with %d" % bridge.returncode)
    finally:
        if bridge.poll() is None:
            bridge.kill()
            bridge.wait()
        reader.terminate()
        reader.wait()
        sim.close()
    return instructions(out) if out else writes


def run_bare(broker, lines_path, frames, qos, out):
    p = subprocess.run(callgrind_argv(out, collect_at_start=False) + [
        args.bare, "127.0.0.1", str(broker.port), "pexor/bare/0/frames", str(qos), lines_path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    if p.returncode != 0 or p.stdout.strip() != str(frames):
        fail("pexor-bench-mqtt-bare: %s %s" % (p.stdout.strip(), p.stderr.strip()))
    return instructions(out)


def per_frame(run, name, profiles):
    """(long - short) / (LONG - SHORT) of one program."""
    counts = []
    for frames in (args.short, args.long):
        counts.append(run(frames, os.path.join(profiles, "%s.%d.out" % (name, frames))))
    return (counts[1] - counts[0]) / (args.long - args.short)


def main():
    global args
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True,
                        help="a build with pexor-mqtt, pexor-dump, pexor-sim and pexor-bench-mqtt-bare")
    parser.add_argument("--baseline", help="another build's tree: its pexor-mqtt and pexor-dump in the same rounds")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--short", type=int, default=2000)
    parser.add_argument("--long", type=int, default=12000)
    parser.add_argument("--qos", type=int, action="append", choices=[0, 1])
    parser.add_argument("--profiles", help="keep the callgrind files here")
    args = parser.parse_args()
    args.qos = args.qos or [0, 1]
    args.sim = os.path.join(args.build, "platform", "service", "pexor-sim")
    args.bare = os.path.join(args.build, "bench", "pexor-bench-mqtt-bare")
    builds = [("after", args.build)] + ([("before", args.baseline)] if args.baseline else [])
    for path in [args.sim, args.bare] + [os.path.join(b, "tools", "mqtt", "pexor-mqtt") for _, b in builds]:
        if not os.access(path, os.X_OK):
            fail("missing " + path)
    if not shutil.which("valgrind"):
        fail("needs valgrind")

    with tempfile.TemporaryDirectory(prefix="pexor-bench-mqtt-cost-") as scratch:
        profiles = args.profiles or scratch
        os.makedirs(profiles, exist_ok=True)
        broker = Broker(scratch)
        bus = PrivateBus(scratch)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        rounds = []
        try:
            # The bare publisher's lines: what pexor-dump writes of the same stream.
            lines_path = os.path.join(scratch, "lines.jsonl")
            sim = Sim(args.sim, env, args.long)
            subprocess.run([os.path.join(args.build, "tools", "pexor-dump"), "-n", str(args.long), "-o", lines_path],
                           env=env, check=True, timeout=120)
            sim.close()
            for r in range(args.rounds):
                result = {}
                order = builds if r % 2 == 0 else builds[::-1]
                for label, build in order:
                    dump = os.path.join(build, "tools", "pexor-dump")
                    mqtt = os.path.join(build, "tools", "mqtt", "pexor-mqtt")
                    result["dump_" + label] = per_frame(
                        lambda n, out: run_dump(dump, env, n, out), "dump-%s-r%d" % (label, r), profiles)
                    for qos in args.qos:
                        result["mqtt_qos%d_%s" % (qos, label)] = per_frame(
                            lambda n, out: run_mqtt(mqtt, env, broker, n, qos, out),
                            "mqtt-qos%d-%s-r%d" % (qos, label, r), profiles)
                    for qos in args.qos:
                        result["writes_qos%d_%s" % (qos, label)] = run_mqtt(mqtt, env, broker, args.long,
                                                                            qos) / args.long
                for qos in args.qos:
                    out = os.path.join(profiles, "bare-qos%d-r%d.out" % (qos, r))
                    result["bare_qos%d" % qos] = run_bare(broker, lines_path, args.long, qos, out) / args.long
                rounds.append(result)
                print("round %d: %s" % (r + 1, json.dumps({k: round(v, 3) for k, v in result.items()})),
                      file=sys.stderr)
        finally:
            bus.close()
            broker.close()

    medians = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
    summary = {}
    for qos in args.qos:
        for label, _ in builds:
            reference = medians["dump_" + label] + medians["bare_qos%d" % qos]
            mqtt = medians["mqtt_qos%d_%s" % (qos, label)]
            summary["qos%d_%s" % (qos, label)] = {
                "mqtt": round(mqtt), "dump": round(medians["dump_" + label]),
                "bare": round(medians["bare_qos%d" % qos]),
                "mqtt_per_dump": round(mqtt / medians["dump_" + label], 3),
                "mqtt_part_per_bare": round((mqtt - medians["dump_" + label]) / medians["bare_qos%d" % qos], 2),
                "mqtt_per_dump_plus_bare": round(mqtt / reference, 3),
                "goal_met": mqtt <= GOAL * reference,
                "writes_per_frame": round(medians["writes_qos%d_%s" % (qos, label)], 3),
            }
    json.dump({"short": args.short, "long": args.long, "rounds": rounds, "medians": medians, "summary": summary},
              sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
