"""What the web suites share: the Python suites' harness (the private bus,
pexor-sim, the time limit), pexor-web and pexor-dump as processes, a
headless chromium through chromium-driver, and plain HTTP from the test.
Every wait has a timeout."""

import importlib.util
import json
import os
import re
import signal
import socket
import subprocess
import threading
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("PEXOR_SOURCE_DIR", os.path.join(HERE, "..", ".."))

# The bus, pexor-sim and the time limit are the Python suites' own
# (python/tests/conftest.py), loaded from there under a name of its own.
_spec = importlib.util.spec_from_file_location(
    "pexor_python_harness", os.path.join(SOURCE_DIR, "python", "tests", "conftest.py"))
harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(harness)
bus = harness.bus
sim = harness.sim
time_limit = harness.time_limit
read_line = harness.read_line
wait_until = harness.wait_until

WEB = os.environ.get("PEXOR_WEB", "pexor-web")
DUMP = harness.DUMP
CHROMIUM = os.environ.get("PEXOR_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("PEXOR_CHROMEDRIVER", "/usr/bin/chromedriver")
# Where the suite leaves what it makes (the screenshot): the build tree.
ARTIFACTS = os.environ.get("PEXOR_WEB_ARTIFACTS", os.path.join(HERE, "artifacts"))

FOUR_OBJECTS = harness.FOUR_OBJECTS
FOUR_OBJECTS_CLASSES = harness.FOUR_OBJECTS_CLASSES
FOUR_OBJECTS_NAMES = ["person", "bicycle", "car", "motorcycle"]
# Two zones and a line over the example capture's scene (test_zones.py).
ZONES = os.path.join(HERE, "data", "zones.json")

LISTENING = re.compile(r"^pexor-web: listening on (https?)://([^/]+):(\d+)/$")

# How long the page and the processes get for what they must do at all (not
# how fast: that is bench/'s).
WAIT = 20


def class_colours():
    """The one colour table, read from common/class_colours.hpp: "#rrggbb"
    per class id modulo its length."""
    with open(os.path.join(SOURCE_DIR, "common", "class_colours.hpp")) as f:
        text = f.read()
    table = text[text.index("kClassColours[]"):]
    table = table[:table.index("};")]
    return re.findall(r'\{"(#[0-9a-f]{6})"', table)


def end(process, signo, timeout=10):
    """Send signo, wait for the exit (SIGKILL after the timeout): the status."""
    if process.poll() is None:
        process.send_signal(signo)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Web:
    """pexor-web as a process, ready once it has said where it listens.
    Its standard error is read all along (the lines are kept)."""

    def __init__(self, args=(), port=0):
        self.args = list(args)
        self.lines = []
        self._ready = threading.Event()
        self.process = subprocess.Popen(
            [WEB, "--listen", "127.0.0.1:%d" % port] + self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=harness._die_with_parent)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if not self._ready.wait(10):
            self.stop()
            raise RuntimeError("pexor-web did not say where it listens: %r" % self.lines)
        self.url = "http://127.0.0.1:%d/" % self.port

    def _read_stderr(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            match = LISTENING.match(line)
            if match and not self._ready.is_set():
                self.port = int(match.group(3))
                self._ready.set()

    def stop(self, signo=signal.SIGTERM):
        """Stop it; its exit status."""
        status = end(self.process, signo)
        self._reader.join(10)
        return status


@pytest.fixture
def web(bus):
    """start(args..., port=0) starts pexor-web; every one started is
    stopped at the end."""
    started = []

    def start(*args, port=0):
        w = Web(args, port)
        started.append(w)
        return w

    yield start
    # A stop ends it with 0 (under the sanitizers also: no report at exit).
    statuses = [(w.stop(), w.lines) for w in started]
    assert [status for status, _ in statuses] == [0] * len(started), statuses


class Dump:
    """pexor-dump -e on the same bus: the capture lines it receives, by
    timestamp, read all along."""

    def __init__(self):
        self.frames = {}
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            [DUMP, "-e"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            preexec_fn=harness._die_with_parent)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            frame = json.loads(raw)
            with self._lock:
                self.frames[str(frame["timestamp"])] = frame

    def frame(self, timestamp, timeout=WAIT):
        """The frame with this timestamp, once pexor-dump has it (None after
        the timeout)."""
        found = []

        def have():
            with self._lock:
                found[:] = [self.frames.get(timestamp)]
            return found[0] is not None

        wait_until(have, timeout)
        return found[0]

    def stop(self):
        status = end(self.process, signal.SIGINT)
        self._reader.join(10)
        return status


@pytest.fixture
def dump(bus):
    started = []

    def start():
        d = Dump()
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def new_browser(width=1280, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # No sandbox: CI runs as root in a container, where chromium's own
    # sandbox cannot start.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--window-size=%d,%d" % (width, height)):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


@pytest.fixture
def browser():
    driver = new_browser()
    driver.set_script_timeout(WAIT)
    yield driver
    driver.quit()


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def wait_for(driver, condition, what, timeout=WAIT):
    """WebDriverWait until condition(driver) is true: its value. The
    failure says what was waited for and what the page showed."""
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition(d))
    except Exception as e:
        state = driver.execute_script(
            "const c = document.getElementById('connection');"
            "return c ? [c.textContent, c.getAttribute('data-state')] : null;")
        raise AssertionError("%s: not within %d s (#connection: %r; %s)" % (what, timeout, state, e)) from None


def connection_state(driver):
    return driver.execute_script(
        "const c = document.getElementById('connection');"
        "return c ? {text: c.textContent.trim(), state: c.getAttribute('data-state')} : null;")


def wait_for_connection(driver, state, text, timeout=WAIT):
    wait_for(driver, lambda d: connection_state(d) == {"text": text, "state": state},
             "#connection %r (%s)" % (text, state), timeout)


# What the page shows of svg#scene, read at once (so that a new frame does
# not come between the timestamp and the boxes): per box its data
# attributes, its label, its rectangle's stroke and where the rectangle is,
# as a fraction of the picture (the viewBox mapped to the screen).
SCENE_SCRIPT = r"""
const svg = document.querySelector('svg#scene');
if (!svg) return null;
const vb = svg.viewBox && svg.viewBox.baseVal;
const w = vb && vb.width ? vb.width : svg.clientWidth, h = vb && vb.height ? vb.height : svg.clientHeight;
const x0 = vb && vb.width ? vb.x : 0, y0 = vb && vb.height ? vb.y : 0;
const m = svg.getScreenCTM();
const at = (x, y) => { const p = svg.createSVGPoint(); p.x = x; p.y = y; return p.matrixTransform(m); };
const a = at(x0, y0), b = at(x0 + w, y0 + h);
return {
  timestamp: svg.getAttribute('data-timestamp'),
  boxes: Array.from(svg.querySelectorAll('g.box')).map(g => {
    const rect = g.querySelector('rect'), label = g.querySelector('text');
    const r = rect ? rect.getBoundingClientRect() : null;
    return {
      name: g.getAttribute('data-name'), id: g.getAttribute('data-id'),
      label: label ? label.textContent : null,
      stroke: rect ? getComputedStyle(rect).stroke : null,
      left: r ? (r.left - a.x) / (b.x - a.x) : null, right: r ? (r.right - a.x) / (b.x - a.x) : null,
      top: r ? (r.top - a.y) / (b.y - a.y) : null, bottom: r ? (r.bottom - a.y) / (b.y - a.y) : null,
    };
  }),
};
"""


def scene(driver):
    return driver.execute_script(SCENE_SCRIPT)


def wait_for_boxes(driver, timeout=WAIT):
    """The scene once it shows a frame with boxes."""
    return wait_for(driver, lambda d: (lambda s: s if s and s["timestamp"] and s["boxes"] else False)(scene(d)),
                    "a frame with boxes in svg#scene", timeout)


def open_live(driver, url):
    """The page at url, once live and showing a frame with boxes: that
    frame."""
    driver.get(url)
    wait_for_connection(driver, "live", "live")
    return wait_for_boxes(driver)


def rgb(hex_colour):
    return "rgb(%d, %d, %d)" % tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))


def http_get(url, headers=None, timeout=10):
    """(status, headers, body) of a GET; an error status is an answer too."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def free_port():
    """A loopback port free now, for a program that cannot be told to pick
    one itself (prometheus)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_token(path, token="s3cret-token-for-the-test"):
    with open(path, "w") as f:
        f.write(token + "\n")
    os.chmod(path, 0o600)
    return token


def save_screenshot(driver, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    assert driver.save_screenshot(path), "chromium made no screenshot"
    return path


def until(predicate, what, timeout=WAIT):
    """wait_until, failing with what was waited for."""
    assert wait_until(predicate, timeout, 0.05), "%s: not within %d s" % (what, timeout)
