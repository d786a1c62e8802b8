"""The pieces every suite here uses: a private system bus for the session,
pexor-sim on it, pexor-dump, and Python programs run as subprocesses.
Every wait has a timeout."""

import ctypes
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

import pytest

SIM = os.environ.get("PEXOR_SIM", "pexor-sim")
DUMP = os.environ.get("PEXOR_DUMP", "pexor-dump")
SOURCE_DIR = os.environ.get("PEXOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
FOUR_OBJECTS = os.path.join(SOURCE_DIR, "examples", "captures", "four-objects.jsonl")
EXTREMES = os.path.join(DATA, "extremes.jsonl")
# The class table of the service that four-objects.jsonl came from.
FOUR_OBJECTS_CLASSES = "0=person,1=bicycle,2=car,3=motorcycle"

# The private bus's configuration, shared with the C++ tests and the benchmarks.
BUS_CONFIG_IN = os.path.join(SOURCE_DIR, "tests", "data", "bus.conf.in")


# Under AddressSanitizer freed blocks stay in its quarantine (up to 256
# MiB): resident memory then says nothing about leaks.
SANITIZED = bool(os.environ.get("PEXOR_PYTHON_SANITIZED"))


def resident_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def _die_with_parent():
    # A test process that is killed leaves no bus or service behind.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def read_line(stream, timeout):
    """One line of a pipe, or None once the timeout has passed."""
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


def wait_until(predicate, timeout=10.0, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class TestTookTooLong(Exception):
    pass


@pytest.fixture(autouse=True)
def time_limit(request):
    """Every test ends within two minutes (ten, marked slow): SIGALRM
    raises in the main thread, also out of a wait for a frame."""
    limit = 600 if request.node.get_closest_marker("slow") else 120

    def expired(signum, frame):
        raise TestTookTooLong("the test took longer than %d s" % limit)

    previous = signal.signal(signal.SIGALRM, expired)
    signal.alarm(limit)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="session")
def bus():
    """A private dbus-daemon for the session; DBUS_SYSTEM_BUS_ADDRESS
    points at it."""
    workdir = tempfile.mkdtemp(prefix="pexor-python-bus-")
    config = os.path.join(workdir, "bus.conf")
    with open(BUS_CONFIG_IN) as f:
        template = f.read()
    with open(config, "w") as f:
        f.write(template.replace("@SOCKET@", os.path.join(workdir, "bus")))
    daemon = subprocess.Popen(
        ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        preexec_fn=_die_with_parent)
    address = read_line(daemon.stdout, 10)
    if not address:
        daemon.kill()
        pytest.fail("the private bus did not start")
    saved = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    yield address
    if saved is None:
        os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    else:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = saved
    daemon.terminate()
    try:
        daemon.wait(10)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()


class Sim:
    """pexor-sim on the private bus, ready once constructed, recording the
    calls it answers; session ids count from 42."""

    def __init__(self, workdir, args):
        self.record_path = os.path.join(workdir, "sim-record-%d" % time.monotonic_ns())
        self.process = subprocess.Popen(
            [SIM, "--record", self.record_path, "--session-id", "42"] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=_die_with_parent)
        if read_line(self.process.stdout, 10) != "ready":
            self.stop()
            raise RuntimeError("pexor-sim did not get ready: " + self.process.stderr.read().decode())

    def record(self):
        try:
            with open(self.record_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_record(self, line, timeout=10.0):
        return wait_until(lambda: line in self.record(), timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def sim(bus, tmp_path):
    """start(args...) starts pexor-sim; every one started is stopped at the end."""
    started = []

    def start(*args):
        s = Sim(str(tmp_path), args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def run_dump(*args, timeout=30):
    """pexor-dump ARGS to the stream's end: its lines."""
    done = subprocess.run([DUMP] + list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().splitlines()


def python_process(code, *args):
    """/usr/bin/python3 running CODE, pexor importable, pipes for all three
    streams."""
    env = dict(os.environ)
    return subprocess.Popen([sys.executable, "-c", code] + list(args), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
