#!/usr/bin/python3
"""The time from SIGINT to exit of every program that listens, waiting on an
open, idle stream (pexor-sim sends one frame, then keeps the stream open),
for this build and, with --baseline, another build's programs in the same
rounds: pexor-dump, pexor-client, pexor-top (in a pseudo-terminal), pexor-mqtt
(with a mosquitto broker of its own) and a Python loop over the binding.

    bench/stop_latency.py --build DIR [--baseline OLD_DIR] [--rounds N]

DIR and OLD_DIR are build trees (Release for figures to compare); the Python
loop runs where the tree has the module (-DPEXOR_BUILD_PYTHON=ON), pexor-mqtt
where mosquitto is installed. Each round runs every program of every build
once, in rotating order, each against a fresh pexor-sim on one private bus.
The exit is seen through a pidfd, so the figure is not rounded to a polling
step. Prints a Markdown table: medians, and the median of the per-round
ratios of this build to the baseline."""

import argparse
import os
import pty
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import PY_WAIT, PrivateBus, Sim, fail  # noqa: E402

# How long a program gets after its frame to be back in its blocking read.
SETTLE_S = 0.3


def programs(build):
    found = {
        "sim": os.path.join(build, "platform", "service", "pexor-sim"),
        "pexor-dump": os.path.join(build, "tools", "pexor-dump"),
        "pexor-client": os.path.join(build, "client", "pexor-client"),
        "pexor-top": os.path.join(build, "tools", "top", "pexor-top"),
        "pexor-mqtt": os.path.join(build, "tools", "mqtt", "pexor-mqtt"),
    }
    found = {name: path for name, path in found.items() if os.access(path, os.X_OK)}
    module = os.path.join(build, "python", "pexor")
    if os.path.isdir(module) and any(n.startswith("_pexor.") for n in os.listdir(module)):
        found["python"] = os.path.join(build, "python")
    return found


def wait_exit(process, timeout):
    """Whether `process` exits within `timeout` seconds, seen on its pidfd."""
    fd = os.pidfd_open(process.pid)
    try:
        if not select.select([fd], [], [], timeout)[0]:
            return False
    finally:
        os.close(fd)
    return True


def drain(fd):
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass


class Broker:
    def __init__(self, workdir):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        config = os.path.join(workdir, "mosquitto.conf")
        with open(config, "w") as f:
            f.write("user %s\nlistener %d 127.0.0.1\nallow_anonymous true\n" % (os.environ.get("USER") or "root",
                                                                                  self.port))
        self.process = subprocess.Popen(["mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def close(self):
        self.process.terminate()
        self.process.wait(10)


def one_stop(name, build, env, scratch, broker):
    """Seconds from SIGINT to exit of program `name` of `build`."""
    sim = Sim(build["sim"], env, 1, keep_open=True)
    cwd = tempfile.mkdtemp(dir=scratch)
    master = None
    try:
        run_env = dict(env)
        stdin = subprocess.DEVNULL
        stdout = subprocess.PIPE
        if name == "python":
            argv = [sys.executable, "-u", "-c", PY_WAIT]
            run_env["PYTHONPATH"] = build["python"]
        elif name == "pexor-dump":
            argv = [build[name]]
        elif name == "pexor-client":
            argv = [build[name], "-t"]
            stdout = subprocess.DEVNULL
        elif name == "pexor-mqtt":
            argv = [build[name], "--config", "/dev/null", "--broker", "mqtt://127.0.0.1:%d" % broker.port,
                    "--device", "bench"]
            stdout = subprocess.DEVNULL
        else:  # pexor-top
            master, slave = pty.openpty()
            argv = [build[name]]
            run_env["TERM"] = "xterm-256color"
            stdin = stdout = slave
        p = subprocess.Popen(argv, env=run_env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                             start_new_session=name == "pexor-top")
        if master is not None:
            os.close(slave)
            threading.Thread(target=drain, args=(master,), daemon=True).start()
        if stdout == subprocess.PIPE:
            # The first line says the frame came; then it waits for the next.
            if not p.stdout.readline():
                fail("%s ended before its first frame" % name)
            threading.Thread(target=drain, args=(p.stdout.fileno(),), daemon=True).start()
        else:
            time.sleep(0.7)  # its frame has come and gone by then
        time.sleep(SETTLE_S)
        if p.poll() is not None:
            fail("%s ended before the signal (status %d)" % (name, p.returncode))
        start = time.perf_counter()
        p.send_signal(signal.SIGINT)
        if not wait_exit(p, 10):
            p.kill()
            fail("%s did not end on SIGINT" % name)
        seconds = time.perf_counter() - start
        p.wait()
        return seconds
    finally:
        if master is not None:
            os.close(master)
        sim.close()
        shutil.rmtree(cwd, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    builds = {"this": programs(os.path.abspath(args.build))}
    if args.baseline:
        builds["before"] = programs(os.path.abspath(args.baseline))
    names = [n for n in ("pexor-dump", "pexor-client", "pexor-top", "pexor-mqtt", "python")
             if all(n in b for b in builds.values())]
    if not shutil.which("mosquitto") and "pexor-mqtt" in names:
        names.remove("pexor-mqtt")
    scratch = tempfile.mkdtemp(prefix="pexor-stop-bench-")
    bus = PrivateBus(scratch)
    broker = Broker(scratch) if "pexor-mqtt" in names else None
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
    runs = [(n, b) for n in names for b in builds]
    seconds = {run: [] for run in runs}
    try:
        for r in range(args.rounds):
            shift = r % len(runs)
            for run in runs[shift:] + runs[:shift]:
                seconds[run].append(one_stop(run[0], builds[run[1]], env, scratch, broker))
    finally:
        if broker:
            broker.close()
        bus.close()
        shutil.rmtree(scratch, ignore_errors=True)
    for run in runs:
        print("%s %s: %s ms" % (run[0], run[1], " ".join("%.1f" % (v * 1e3) for v in seconds[run])), file=sys.stderr)
    if args.baseline:
        print("| SIGINT while waiting, to exit (median of %d) | before, ms | this build, ms | this / before |"
              % args.rounds)
        print("|---|---:|---:|---:|")
        for n in names:
            before, this = seconds[(n, "before")], seconds[(n, "this")]
            ratio = statistics.median(t / b for t, b in zip(this, before))
            print("| %s | %.1f | %.1f | %.3f |" % (n, statistics.median(before) * 1e3,
                                                   statistics.median(this) * 1e3, ratio))
    else:
        print("| SIGINT while waiting, to exit (median of %d) | ms |" % args.rounds)
        print("|---|---:|")
        for n in names:
            print("| %s | %.1f |" % (n, statistics.median(seconds[(n, "this")]) * 1e3))


if __name__ == "__main__":
    main()
