#!/usr/bin/python3
"""pexor-web against pexor-dump on the same stream, side by side in one run:

- CPU per frame with 1, 10 and 100 live-stream clients (curl -N on
  /frames) against pexor-dump -o /dev/null, both on pexor-sim --replay of
  the same capture (10 detections a frame) at --fps RATE;
- the latency from the service's write (the frame's timestamp, pexor-sim's
  realtime clock) to a live-stream client's receipt, p50 and p99, at 100
  frames/s, against pexor-dump's line read from a pipe; once with that one
  client, once with 99 more beside it;
- resident memory with 1, 10 and 100 clients;
- a scrape of /metrics with 80 classes (and 8 zones and 7 lines with
  --zones), every class in every zone and across every line, against one
  with 10 classes: time and bytes.

    bench/web.py --build BUILD [--rounds N] [--seconds S] [--zones]

Needs curl. Prints one JSON object on standard output, a line per step on
standard error."""

import argparse
import http.client
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import PrivateBus, fail, read_line  # noqa: E402
from mqtt import dump_latencies, memory_kib, percentile, stop  # noqa: E402

DETECTIONS = 10
WARM_UP = 20
CLIENT_COUNTS = (1, 10, 100)


def log(text):
    print("web: " + text, file=sys.stderr, flush=True)


def programs(build):
    found = {
        "web": os.path.join(build, "tools", "web", "pexor-web"),
        "sim": os.path.join(build, "platform", "service", "pexor-sim"),
        "dump": os.path.join(build, "tools", "pexor-dump"),
    }
    for name, path in found.items():
        if not os.access(path, os.X_OK):
            fail("no %s in %s" % (name, build))
    return found


def write_capture(path, frames, classes):
    """`frames` lines of DETECTIONS detections each, their classes taken in
    turn from 0 to classes - 1, as pexor-dump writes them."""
    with open(path, "w") as f:
        for i in range(frames):
            detections = []
            for j in range(DETECTIONS):
                c = (i * DETECTIONS + j) % classes
                x = j / 12.0 - 0.4
                detections.append(
                    '{"id":%d,"class":%d,"name":"class%d","score":%d,"left":%r,"top":%r,"right":%r,"bottom":%r}'
                    % (j + 1, c, c, 60 + j, round(x, 6), round(0.5 - x / 3, 6), round(x + 0.1, 6),
                       round(0.2 - x / 3, 6)))
            f.write('{"timestamp":%d,"detections":[%s]}\n' % (1797611438420980 + i * 10000, ",".join(detections)))


def write_marching_capture(path, frames, classes):
    """`frames` lines of one detection per class, spread across the whole
    width and moving one place to the right a frame (wrapping round), so
    that with --zones every zone holds some of every class in turn and every
    line is crossed by every class: the most series a scrape can have."""
    with open(path, "w") as f:
        for i in range(frames):
            detections = []
            for c in range(classes):
                x = -1 + 2 * (((c + i) % classes) + 0.5) / classes
                half = 0.5 / classes
                detections.append(
                    '{"id":%d,"class":%d,"name":"class%d","score":70,"left":%r,"top":0.2,"right":%r,"bottom":-0.5}'
                    % (c + 1, c, c, round(x - half, 6), round(x + half, 6)))
            f.write('{"timestamp":%d,"detections":[%s]}\n' % (1797611438420980 + i * 10000, ",".join(detections)))


def class_table(classes):
    return ",".join("%d=class%d" % (c, c) for c in range(classes))


class Sim:
    def __init__(self, path, env, args):
        self.process = subprocess.Popen([path] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env)
        if read_line(self.process.stdout, 10) != "ready":
            fail("pexor-sim did not get ready")

    def close(self):
        stop(self.process)


class Web:
    def __init__(self, path, env, args=()):
        self.process = subprocess.Popen([path, "--listen", "127.0.0.1:0", "--max-clients", "200",
                                         "--max-connections", "400"] + list(args),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        line = read_line(self.process.stderr, 10) or ""
        prefix = "pexor-web: listening on http://127.0.0.1:"
        while line and not line.startswith(prefix):
            line = read_line(self.process.stderr, 10) or ""
        if not line:
            fail("pexor-web did not say where it listens")
        self.port = int(line[len(prefix):].rstrip("/"))
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def get(self, path):
        self.connection.request("GET", path)
        response = self.connection.getresponse()
        body = response.read()
        if response.status != 200:
            fail("%s answered %d" % (path, response.status))
        return body

    def status(self):
        return json.loads(self.get("/status"))

    def wait(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.status()
            if predicate(s):
                return s
            time.sleep(0.05)
        fail("pexor-web: %s: not within %d s" % (what, timeout))

    def close(self):
        self.connection.close()
        stop(self.process)


def cpu_ns(pid):
    """CPU time of every thread of a running process (schedstat: ns)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def curl_clients(port, count):
    clients = [subprocess.Popen(["curl", "-sN", "--max-time", "3600", "http://127.0.0.1:%d/frames" % port],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(count)]
    return clients


def end_clients(clients):
    for c in clients:
        c.terminate()
    for c in clients:
        c.wait(10)


def web_round(args, env, capture, clients):
    """pexor-web's CPU ns per frame over --seconds with `clients` live
    streams, its memory then, and the frames those clients lost."""
    sim = Sim(args.sim, env, ["--replay", capture, "--loop", "--fps", str(args.rate), "--classes",
                              class_table(DETECTIONS)])
    web = Web(args.web, env)
    web.wait(lambda s: s["frames"] > 0, "the first frame")
    readers = curl_clients(web.port, clients)
    web.wait(lambda s: s["clients"] == clients, "%d clients" % clients)
    time.sleep(0.5)  # every client past its first frames
    before = web.status()
    cpu_before = cpu_ns(web.process.pid)
    time.sleep(args.seconds)
    cpu_after = cpu_ns(web.process.pid)
    after = web.status()
    rss, hwm = memory_kib(web.process.pid)
    end_clients(readers)
    web.close()
    sim.close()
    frames = after["frames"] - before["frames"]
    return {"frames": frames, "cpu_ns_per_frame": (cpu_after - cpu_before) / frames,
            "dropped": after["dropped_frames"] - before["dropped_frames"], "rss_kib": rss, "hwm_kib": hwm}


def dump_cpu(args, env, capture, frames):
    sim = Sim(args.sim, env, ["--replay", capture, "--loop", "--fps", str(args.rate), "--classes",
                              class_table(DETECTIONS)])
    dump = subprocess.Popen([args.dump, "-n", str(frames), "-o", "/dev/null"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(dump.pid, 0)
    sim.close()
    if os.waitstatus_to_exitcode(status) != 0:
        fail("pexor-dump failed")
    return (usage.ru_utime + usage.ru_stime) * 1e9


def dump_round(args, env, capture):
    """pexor-dump's CPU ns per frame: a long run less a short one, so that
    the start and the subscription cancel out."""
    long_frames = int(args.rate * args.seconds)
    short_frames = max(50, long_frames // 10)
    return (dump_cpu(args, env, capture, long_frames) - dump_cpu(args, env, capture, short_frames)) / (
        long_frames - short_frames)


def cpu(args, env, scratch):
    capture = os.path.join(scratch, "ten.jsonl")
    write_capture(capture, 1000, DETECTIONS)
    rounds = []
    for r in range(args.rounds):
        kinds = ["dump"] + list(CLIENT_COUNTS)
        kinds = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
        row = {}
        for kind in kinds:
            row[str(kind)] = dump_round(args, env, capture) if kind == "dump" else web_round(args, env, capture,
                                                                                             kind)
        log("cpu round %d: %s" % (r + 1, json.dumps(row)))
        rounds.append(row)
    out = {"rate": args.rate, "seconds": args.seconds, "rounds": rounds,
           "dump_ns_per_frame_median": statistics.median(r["dump"] for r in rounds)}
    for n in CLIENT_COUNTS:
        out["clients_%d" % n] = {
            "ns_per_frame_median": statistics.median(r[str(n)]["cpu_ns_per_frame"] for r in rounds),
            "ratio_to_dump_median": statistics.median(r[str(n)]["cpu_ns_per_frame"] / r["dump"] for r in rounds),
            "dropped_max": max(r[str(n)]["dropped"] for r in rounds),
            "rss_kib_median": statistics.median(r[str(n)]["rss_kib"] for r in rounds),
            "hwm_kib_max": max(r[str(n)]["hwm_kib"] for r in rounds),
        }
    return out


def stream_latencies(port, frames):
    """A live-stream client of our own: for each frame event, now minus the
    frame's timestamp, in ms."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /frames HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    latencies = []
    pending = b""
    event = None
    while len(latencies) < frames:
        if not select.select([s], [], [], 10)[0]:
            fail("the live stream stopped")
        chunk = s.recv(1 << 20)
        now_ms = time.time() * 1000
        if not chunk:
            fail("the live stream ended")
        *complete, pending = (pending + chunk).split(b"\n")
        for line in complete:
            line = line.rstrip(b"\r")
            if line.startswith(b"event: "):
                event = line[7:]
            elif line.startswith(b"data: ") and event == b"frame":
                latencies.append(now_ms - json.loads(line[6:])["timestamp"] / 1000)
            elif not line:
                event = None
    s.close()
    return latencies


def latency(args, env):
    frames = args.latency_frames
    synthetic = ["--fps", "100", "--detections", str(DETECTIONS)]
    dump_ms = dump_latencies(args.dump, Sim(args.sim, env, synthetic + ["--frames", str(frames)]), env, frames)

    out = {"frames": frames, "warm_up": WARM_UP,
           "dump_p50_ms": percentile(dump_ms[WARM_UP:], 50), "dump_p99_ms": percentile(dump_ms[WARM_UP:], 99)}
    for others in (0, 99):
        sim = Sim(args.sim, env, synthetic)
        web = Web(args.web, env)
        web.wait(lambda s: s["frames"] > 0, "the first frame")
        readers = curl_clients(web.port, others)
        web.wait(lambda s: s["clients"] == others, "%d clients" % others)
        web_ms = stream_latencies(web.port, frames)[WARM_UP:]
        end_clients(readers)
        web.close()
        sim.close()
        out["web_%d_p50_ms" % (others + 1)] = percentile(web_ms, 50)
        out["web_%d_p99_ms" % (others + 1)] = percentile(web_ms, 99)
    log("latency: %s" % json.dumps(out))
    return out


def zones_config(path, zones):
    """`zones` zones side by side across the picture and a line between
    each two."""
    config = {"zones": [], "lines": []}
    for z in range(zones):
        x0, x1 = -1 + 2 * z / zones, -1 + 2 * (z + 1) / zones
        config["zones"].append({"name": "zone%d" % z,
                                "points": [[x0, -1], [x1, -1], [x1, 1], [x0, 1]]})
        if z:
            config["lines"].append({"name": "line%d" % z, "from": [x0, -1], "to": [x0, 1]})
    with open(path, "w") as f:
        json.dump(config, f)


def scrape(args, env, scratch):
    out = {"zones": args.zones_count if args.zones else 0}
    for classes in (10, 80):
        capture = os.path.join(scratch, "classes%d.jsonl" % classes)
        write_marching_capture(capture, 1000, classes)
        sim = Sim(args.sim, env, ["--replay", capture, "--loop", "--fps", "100", "--classes",
                                  class_table(classes)])
        extra = []
        if args.zones:
            config = os.path.join(scratch, "zones.json")
            zones_config(config, args.zones_count)
            extra = ["--zones", config]
        web = Web(args.web, env, extra)
        # Every class counted in every zone and across every line: all the
        # series there can be are there.
        web.wait(lambda s: s["frames"] >= 2 * classes + 10, "two rounds of the march")
        body = web.get("/metrics")
        times = []
        for _ in range(args.scrapes):
            start = time.perf_counter()
            body = web.get("/metrics")
            times.append((time.perf_counter() - start) * 1e6)
        web.close()
        sim.close()
        out["classes_%d" % classes] = {"bytes": len(body), "lines": body.count(b"\n"),
                                       "us_median": statistics.median(times), "us_p99": percentile(times, 99)}
    out["ratio_time_80_to_10"] = out["classes_80"]["us_median"] / out["classes_10"]["us_median"]
    out["ratio_bytes_80_to_10"] = out["classes_80"]["bytes"] / out["classes_10"]["bytes"]
    log("scrape: %s" % json.dumps(out))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5.0, help="of each CPU measure")
    parser.add_argument("--rate", type=int, default=500, help="frames/s of the CPU runs")
    parser.add_argument("--latency-frames", type=int, default=1000)
    parser.add_argument("--scrapes", type=int, default=500)
    parser.add_argument("--zones", action="store_true", help="pexor-web has --zones: scrape with 8 zones")
    parser.add_argument("--zones-count", type=int, default=8)
    args = parser.parse_args()
    for name, path in programs(os.path.abspath(args.build)).items():
        setattr(args, name, path)
    with tempfile.TemporaryDirectory(prefix="pexor-bench-web-") as scratch:
        bus = PrivateBus(scratch)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        try:
            result = {"cpu": cpu(args, env, scratch), "latency": latency(args, env),
                      "scrape": scrape(args, env, scratch)}
        finally:
            bus.close()
    json.dump(result, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
