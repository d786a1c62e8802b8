#!/usr/bin/python3
"""pexor-mqtt against a mosquitto broker of its own on loopback:

- cost: CPU per frame of pexor-mqtt (QoS 0 and 1) against pexor-dump writing
  the same frames to /dev/null, pexor-sim sending 10 detections per frame as
  fast as it can; the programs take turns, round after round, and each
  round gives a ratio; medians are reported;
- latency: from pexor-sim's timestamp (the realtime clock when it writes the
  frame) to mosquitto_sub's receipt (%U), at 100 frames/s, p50 and p99,
  beside pexor-dump's line read from a pipe by this script;
- fleet: N pexor-sim + pexor-mqtt pairs, each on its own private bus, on one
  broker, at 10 frames/s each: every device's frames arrive, in order,
  nothing dropped; the broker's and the bridges' CPU and memory.

Prints one JSON object on standard output."""

import argparse
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import PrivateBus, Sim, fail, read_line  # noqa: E402

DETECTIONS = 10
WARM_UP = 20
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """utime + stime of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_kib(pid):
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm


class Broker:
    def __init__(self, workdir):
        self.port = free_port()
        config = os.path.join(workdir, "mosquitto.conf")
        with open(config, "w") as f:
            f.write("user %s\nlistener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\nset_tcp_nodelay true\n"
                    "log_dest stderr\nlog_type error\nlog_type information\n"
                    % (os.environ.get("USER") or "root", self.port))
        self.process = subprocess.Popen(["mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = read_line(self.process.stderr, 10)
            if line is None:
                break
            if " running" in line:
                # The rest of its log is not read: keep the pipe from filling.
                threading.Thread(target=self.process.stderr.read, daemon=True).start()
                return
        fail("mosquitto did not start")

    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    def close(self):
        self.process.terminate()
        self.process.wait(10)


def sub(broker, topic, count=None, fmt="%p"):
    argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", topic, "-F", fmt]
    if count:
        argv += ["-C", str(count)]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def wait_subscribed(broker, reader, topic):
    """Publishes to `topic` until `reader` prints it back."""
    for _ in range(50):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-m", "probe"],
                       check=True)
        line = read_line(reader.stdout, 0.2)
        if line is not None:
            return
    fail("mosquitto_sub did not subscribe")


def wait_for_frames(reader, topic, frames, timeout):
    """Until `reader` (printing topics) has shown `topic` `frames` times."""
    seen = 0
    while seen < frames:
        line = read_line(reader.stdout, timeout)
        if line is None:
            fail("frames stopped arriving after %d" % seen)
        seen += line == topic


def bridge(args, env, broker, device, extra=()):
    return subprocess.Popen([args.mqtt, "--config", "/dev/null", "--broker", broker.url(), "--device", device,
                             *extra], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def stop(process, timeout=10):
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def cost_round(args, env, broker, frames, qos):
    """CPU seconds of pexor-dump and pexor-mqtt over the same `frames` frames."""
    sim = Sim(args.sim, env, frames)
    start = time.monotonic()
    dump = subprocess.Popen([args.dump, "-n", str(frames), "-o", "/dev/null"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(dump.pid, 0)
    dump_cpu = usage.ru_utime + usage.ru_stime
    dump_wall = time.monotonic() - start
    sim.close()

    topic = "pexor/cost/0/frames"
    reader = sub(broker, "pexor/cost/#", count=None, fmt="%t")
    wait_subscribed(broker, reader, "pexor/cost/probe")
    sim = Sim(args.sim, env, frames, keep_open=True)
    broker_before = cpu_seconds(broker.process.pid)
    start = time.monotonic()
    mqtt = bridge(args, env, broker, "cost", ["--qos", str(qos), "--queue", str(frames)])
    wait_for_frames(reader, topic, frames, 30)
    mqtt_wall = time.monotonic() - start
    broker_cpu = cpu_seconds(broker.process.pid) - broker_before
    # Its rusage at the end: the stop's few milliseconds are in it.
    mqtt.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(mqtt.pid, 0)
    mqtt.returncode = os.waitstatus_to_exitcode(status)
    mqtt_cpu = usage.ru_utime + usage.ru_stime
    reader.terminate()
    reader.wait()
    sim.close()
    return {"dump_cpu": dump_cpu, "mqtt_cpu": mqtt_cpu, "broker_cpu": broker_cpu,
            "dump_wall": dump_wall, "mqtt_wall": mqtt_wall}


def cost(args, env, broker):
    out = {}
    for qos in (0, 1):
        rounds = [cost_round(args, env, broker, args.cost_frames, qos) for _ in range(args.rounds)]
        out["qos%d" % qos] = {
            "frames": args.cost_frames,
            "rounds": rounds,
            "cpu_ratio_median": statistics.median(r["mqtt_cpu"] / r["dump_cpu"] for r in rounds),
            "broker_per_bridge_cpu_median": statistics.median(r["broker_cpu"] / r["mqtt_cpu"] for r in rounds),
        }
    return out


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def dump_latencies(dump_path, sim, env, frames):
    """pexor-dump -n FRAMES to a pipe read here as its lines come, against a
    pexor-sim already serving: per frame, receipt minus the frame's
    timestamp (the service's write), in ms. Ends the sim."""
    dump = subprocess.Popen([dump_path, "-n", str(frames)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    dump_ms = []
    pending = b""
    fd = dump.stdout.fileno()
    while len(dump_ms) < frames:
        if not select.select([fd], [], [], 10)[0]:
            fail("pexor-dump stopped")
        chunk = os.read(fd, 1 << 20)
        now_ms = time.time() * 1000
        if not chunk:
            fail("pexor-dump stopped")
        *complete, pending = (pending + chunk).split(b"\n")
        dump_ms += [now_ms - json.loads(line)["timestamp"] / 1000 for line in complete]
    dump.wait()
    sim.close()
    return dump_ms


def latency(args, env, broker):
    frames = args.latency_frames
    dump_ms = dump_latencies(args.dump, Sim(args.sim, env, frames, fps=100), env, frames)

    reader = sub(broker, "pexor/latency/#", fmt="%U %t %p")
    wait_subscribed(broker, reader, "pexor/latency/probe")
    sim = Sim(args.sim, env, frames, keep_open=True, fps=100)
    mqtt = bridge(args, env, broker, "latency")
    mqtt_ms = []
    while len(mqtt_ms) < frames:
        line = reader.stdout.readline().decode()
        if line is None:
            fail("frames stopped arriving")
        received, topic, payload = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
        if topic.endswith("/frames"):
            mqtt_ms.append(float(received) * 1000 - json.loads(payload)["timestamp"] / 1000)
    stop(mqtt)
    reader.terminate()
    reader.wait()
    sim.close()
    # The first frames wait for the connection to the broker.
    warm = min(WARM_UP, frames // 2)
    mqtt_ms, dump_ms = mqtt_ms[warm:], dump_ms[warm:]
    return {"frames": frames, "warm_up": warm,
            "mqtt_p50_ms": percentile(mqtt_ms, 50), "mqtt_p99_ms": percentile(mqtt_ms, 99),
            "dump_p50_ms": percentile(dump_ms, 50), "dump_p99_ms": percentile(dump_ms, 99)}


def fleet(args, broker, scratch):
    devices = args.devices
    reader = sub(broker, "pexor/+/+/frames", fmt="%t %p")
    wait_subscribed(broker, reader, "pexor/probe/0/frames")
    lines = []
    collector = threading.Thread(target=lambda: lines.extend(reader.stdout), daemon=True)
    collector.start()

    pairs = []
    for i in range(devices):
        workdir = os.path.join(scratch, "dev%03d" % i)
        os.mkdir(workdir)
        bus = PrivateBus(workdir)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        sim = subprocess.Popen([args.sim, "--fps", "10", "--detections", str(DETECTIONS)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if read_line(sim.stdout, 10) != "ready":
            fail("pexor-sim %d did not get ready" % i)
        pairs.append((bus, sim, bridge(args, env, broker, "dev%03d" % i, ["--qos", "1"])))

    broker_before = cpu_seconds(broker.process.pid)
    bridges_before = [cpu_seconds(b.pid) for _, _, b in pairs]
    time.sleep(args.seconds)
    broker_cpu = cpu_seconds(broker.process.pid) - broker_before
    bridges_cpu = [cpu_seconds(b.pid) - before for (_, _, b), before in zip(pairs, bridges_before)]
    broker_rss, broker_hwm = memory_kib(broker.process.pid)
    bridge_mem = [memory_kib(b.pid) for _, _, b in pairs]

    for _, _, b in pairs:
        b.send_signal(signal.SIGINT)
    statuses = []
    for _, _, b in pairs:
        try:
            statuses.append(b.wait(15))
        except subprocess.TimeoutExpired:
            b.kill()
            statuses.append("timeout")
    # What the bridges say they published, from their final stats.
    stats = {}
    got = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "pexor/+/stats",
                          "--retained-only", "-W", "2", "-F", "%t %p"], capture_output=True, text=True)
    for line in got.stdout.splitlines():
        topic, payload = line.split(" ", 1)
        if topic.split("/")[1].startswith("dev"):
            stats[topic.split("/")[1]] = json.loads(payload)
    time.sleep(1)
    reader.terminate()
    reader.wait()
    collector.join(5)
    for bus, sim, _ in pairs:
        sim.terminate()
        sim.wait(10)
        bus.close()

    per_device = {}
    in_order = True
    for raw in lines:
        line = raw.decode(errors="replace").rstrip("\n")
        topic, payload = line.split(" ", 1)
        if not payload.startswith("{"):
            continue
        device = topic.split("/")[1]
        ts = json.loads(payload)["timestamp"]
        seen = per_device.setdefault(device, [])
        in_order = in_order and (not seen or ts > seen[-1])
        seen.append(ts)
    received = sum(s["received"] for s in stats.values())
    published = sum(s["published"] for s in stats.values())
    dropped = sum(s["dropped"] for s in stats.values())
    arrived = sum(len(v) for v in per_device.values())
    complete = all(len(per_device.get(d, [])) == s["published"] for d, s in stats.items())
    return {
        "devices": devices, "seconds": args.seconds,
        "exit_ok": sum(1 for s in statuses if s == 0),
        "devices_with_frames": len(per_device), "devices_with_stats": len(stats),
        "received": received, "published": published, "dropped": dropped, "arrived": arrived,
        "every_device_complete": complete, "in_order_per_device": in_order,
        "broker_cpu_percent": 100 * broker_cpu / args.seconds,
        "broker_rss_kib": broker_rss, "broker_hwm_kib": broker_hwm,
        "bridge_cpu_percent_mean": 100 * statistics.mean(bridges_cpu) / args.seconds,
        "bridge_cpu_percent_max": 100 * max(bridges_cpu) / args.seconds,
        "bridge_rss_kib_median": statistics.median(m[0] for m in bridge_mem),
        "bridge_hwm_kib_max": max(m[1] for m in bridge_mem),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build directory with pexor-mqtt, pexor-dump, pexor-sim")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cost-frames", type=int, default=50000)
    parser.add_argument("--latency-frames", type=int, default=1000)
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--skip", action="append", default=[], choices=["cost", "latency", "fleet"])
    args = parser.parse_args()
    args.mqtt = os.path.join(args.build, "tools", "mqtt", "pexor-mqtt")
    args.dump = os.path.join(args.build, "tools", "pexor-dump")
    args.sim = os.path.join(args.build, "platform", "service", "pexor-sim")

    results = {}
    with tempfile.TemporaryDirectory(prefix="pexor-bench-mqtt-") as scratch:
        broker = Broker(scratch)
        try:
            if "cost" not in args.skip or "latency" not in args.skip:
                bus = PrivateBus(scratch)
                env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
                try:
                    if "cost" not in args.skip:
                        results["cost"] = cost(args, env, broker)
                    if "latency" not in args.skip:
                        results["latency"] = latency(args, env, broker)
                finally:
                    bus.close()
            if "fleet" not in args.skip:
                results["fleet"] = fleet(args, broker, scratch)
        finally:
            broker.close()
    json.dump(results, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
