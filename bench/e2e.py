#!/usr/bin/python3
"""End to end: pexor-client against pexor-sim sending as fast as it can, on a
private system bus, against the bare listener program (pexor-bench-listen);
the client's memory over a long run; and its peak memory at the camera's
pace (100 frames per second), side by side with another build's client if
one is given.

The programs run one after another in rotating order, round after round, so
that the machine's drift touches each of them alike; medians are reported.
Prints one JSON object on standard output."""

import argparse
import fcntl
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

DETECTIONS = 10
# The pace of the paced memory run: a camera at 100 frames per second.
PACED_FPS = 100

# The private bus's configuration, shared with the tests and scripts/demo.
BUS_CONFIG_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "bus.conf.in")


# The Python loop over frames that the benchmarks time: "frame" per frame,
# and a quiet end on Ctrl-C.
PY_WAIT = r"""
import pexor
try:
    with pexor.Subscriber() as sub:
        for frame in sub:
            print("frame", flush=True)
except KeyboardInterrupt:
    pass
"""


def fail(text):
    sys.exit("e2e: " + text)


def read_line(stream, timeout):
    """One line from a pipe, or None once the timeout has passed."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode(errors="replace").rstrip("\n")


class PrivateBus:
    def __init__(self, workdir):
        config = os.path.join(workdir, "bus.conf")
        with open(BUS_CONFIG_IN) as f:
            template = f.read()
        with open(config, "w") as f:
            f.write(template.replace("@SOCKET@", os.path.join(workdir, "bus")))
        self.process = subprocess.Popen(
            ["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = read_line(self.process.stdout, 10)
        if not address:
            fail("dbus-daemon printed no address")
        self.address = address

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Sim:
    """pexor-sim serving every subscriber `frames` frames at `fps` (0: as fast
    as it can), then closing the stream (or, with keep_open, leaving it open
    until UnsubscribeSocket)."""

    def __init__(self, path, env, frames, keep_open=False, fps=0):
        argv = [path, "--fps", str(fps), "--frames", str(frames), "--detections", str(DETECTIONS)]
        if keep_open:
            argv.append("--keep-open")
        self.process = subprocess.Popen(argv,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        while True:
            line = read_line(self.process.stdout, 10)
            if line is None:
                fail("pexor-sim did not get ready")
            if line.strip() == "ready":
                break

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run_measured(argv, env, cwd, stderr=subprocess.DEVNULL):
    """Runs a program to its end: wall seconds, CPU seconds, peak RSS (KiB), stdout."""
    out_path = os.path.join(cwd, ".stdout")
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=out, stderr=stderr, env=env, cwd=cwd)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, "rb") as f:
        text = f.read().decode(errors="replace")
    if process.returncode != 0:
        fail("%s exited with %d" % (argv[0], process.returncode))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, text


def count_frames_in_file(path):
    with open(path, "rb") as f:
        return f.read().count(b"timestamp ")


def throughput(args, env, scratch):
    variants = {
        "listener": ([args.listen], None),
        "client_file": ([args.client, "-t"], "file"),
        "client_logger": ([args.client], None),
    }
    order = list(variants)
    results = {name: {"wall": [], "cpu": []} for name in order}
    sim = Sim(args.sim, env, args.frames)
    try:
        for round_index in range(args.rounds):
            # Rotate so that no program always runs first or last in a round.
            shift = round_index % len(order)
            for name in order[shift:] + order[:shift]:
                argv, check = variants[name]
                cwd = tempfile.mkdtemp(dir=scratch)
                run_env = dict(env)
                run_env.pop("LOGGER_LEVEL", None)  # logger_level stays 0
                wall, cpu, _, text = run_measured(argv, run_env, cwd)
                if name == "listener" and ("frames=%d " % args.frames) not in text:
                    fail("listener received the wrong number of frames: " + text.strip())
                if check == "file":
                    got = count_frames_in_file(os.path.join(cwd, "pexor_test_output"))
                    if got != args.frames:
                        fail("client wrote %d frames, expected %d" % (got, args.frames))
                shutil.rmtree(cwd)
                results[name]["wall"].append(wall)
                results[name]["cpu"].append(cpu)
    finally:
        sim.close()
    summary = {}
    for name, r in results.items():
        wall = statistics.median(r["wall"])
        cpu = statistics.median(r["cpu"])
        summary[name] = {
            "frames_per_s": args.frames / wall,
            "detections_per_s": args.frames * DETECTIONS / wall,
            "cpu_us_per_frame": cpu / args.frames * 1e6,
            "wall_s": r["wall"],
            "cpu_s": r["cpu"],
        }
    return summary


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def watch_client(client, sim_path, env, scratch, frames, fps=0, early=10000):
    """pexor-client -t over `frames` frames sent at `fps`. Its output file is
    a FIFO that this script drains, counting frames, so that RSS can be read
    at a given frame while the client runs; the pipe is shrunk to one page so
    the client is at most a few frames ahead of the count. The stream stays
    open after the last frame, so the client is still alive, idle in its
    read, when the last frame has been counted; SIGINT then ends it."""
    cwd = tempfile.mkdtemp(dir=scratch)
    fifo = os.path.join(cwd, "pexor_test_output")
    os.mkfifo(fifo)
    sim = Sim(sim_path, env, frames, keep_open=True, fps=fps)
    samples = {}
    early = min(early, frames)
    try:
        process = subprocess.Popen([client, "-t"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=env, cwd=cwd)
        seen = 0
        tail = b""
        with open(fifo, "rb", buffering=0) as f:
            fcntl.fcntl(f.fileno(), fcntl.F_SETPIPE_SZ, 4096)
            while seen < frames:
                chunk = f.read(1 << 16)
                if not chunk:
                    break
                joined = tail + chunk
                seen += joined.count(b"timestamp ") - tail.count(b"timestamp ")
                tail = joined[-16:]
                if "early" not in samples and seen >= early:
                    samples["early"] = (seen, rss_kib(process.pid))
            if seen >= frames:
                # The last frame ends with a flushed empty line; once that is
                # here the client has finished with the frame.
                while not tail.endswith(b"\n\n"):
                    chunk = f.read(1 << 16)
                    if not chunk:
                        break
                    tail = (tail + chunk)[-16:]
                samples["last"] = (seen, rss_kib(process.pid))
            process.send_signal(signal.SIGINT)
            while f.read(1 << 16):
                pass
        _, status, _ = os.wait4(process.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            fail("%s -t exited with %d" % (client, os.waitstatus_to_exitcode(status)))
    finally:
        sim.close()
        shutil.rmtree(cwd)
    if seen != frames or "last" not in samples:
        fail("memory run of %s: %d frames seen, expected %d" % (client, seen, frames))
    return {
        "frames": seen,
        "early_frame": samples["early"][0],
        "early_rss_kib": samples["early"][1][0],
        "last_frame": samples["last"][0],
        "last_rss_kib": samples["last"][1][0],
        # VmHWM of the client's own image (after exec), up to the last frame.
        "peak_rss_kib": samples["last"][1][1],
    }


def memory(args, env, scratch):
    """pexor-client -t over `memory_frames` frames sent as fast as it takes them."""
    return watch_client(args.client, args.sim, env, scratch, args.memory_frames)


def needed(path):
    """The NEEDED entries of a program, or None without readelf."""
    readelf = shutil.which("readelf")
    if not readelf:
        return None
    out = subprocess.run([readelf, "-d", path], check=True, stdout=subprocess.PIPE, text=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def paced_peak(args, env, scratch):
    """Peak RSS of pexor-client -t over `paced_frames` frames at PACED_FPS, for
    this build's client and, if given, the baseline build's, run in turns
    (rotating which goes first) against the same pexor-sim; medians."""
    clients = [("client", args.client)]
    if args.baseline_client:
        clients.append(("baseline", args.baseline_client))
    peaks = {name: [] for name, _ in clients}
    for round_index in range(args.paced_rounds):
        shift = round_index % len(clients)
        for name, path in clients[shift:] + clients[:shift]:
            r = watch_client(path, args.sim, env, scratch, args.paced_frames, fps=PACED_FPS, early=1)
            peaks[name].append(r["peak_rss_kib"])
    return {
        "fps": PACED_FPS,
        "frames": args.paced_frames,
        "rounds": args.paced_rounds,
        "clients": {name: {"path": path, "needed": needed(path), "peaks_kib": peaks[name],
                           "peak_kib": statistics.median(peaks[name])}
                    for name, path in clients},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build directory")
    parser.add_argument("--frames", type=int, default=200000, help="frames per throughput run")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--memory-frames", type=int, default=1000000,
                        help="frames of the memory run; 0 skips it")
    parser.add_argument("--paced-frames", type=int, default=500,
                        help="frames of each paced run at %d fps; 0 skips it" % PACED_FPS)
    parser.add_argument("--paced-rounds", type=int, default=3)
    parser.add_argument("--baseline-client", help="another build's pexor-client, run in turns with this one")
    args = parser.parse_args()
    args.client = os.path.join(args.build, "client", "pexor-client")
    args.sim = os.path.join(args.build, "platform", "service", "pexor-sim")
    args.listen = os.path.join(args.build, "bench", "pexor-bench-listen")
    if args.baseline_client:
        args.baseline_client = os.path.abspath(args.baseline_client)
    for path in (args.client, args.sim, args.listen) + ((args.baseline_client,) if args.baseline_client else ()):
        if not os.access(path, os.X_OK):
            fail("not built: " + path)

    # Output files go to memory where possible, so disk writeback is not measured.
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    scratch = tempfile.mkdtemp(prefix="pexor-e2e-", dir=base)
    bus = PrivateBus(scratch)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
    try:
        result = {"frames": args.frames, "rounds": args.rounds, "detections": DETECTIONS,
                  "throughput": throughput(args, env, scratch)}
        if args.memory_frames > 0:
            result["memory"] = memory(args, env, scratch)
        if args.paced_frames > 0:
            result["paced"] = paced_peak(args, env, scratch)
    finally:
        bus.close()
        shutil.rmtree(scratch, ignore_errors=True)
    json.dump(result, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
