"""/metrics as the fleet reads it: Debian's prometheus scraping pexor-web
every second (with the token from a credentials file where one is needed),
its HTTP API answering for the frame rate and the detections by class, and
promtool checking the exposition, also with a hostile class table."""

import json
import os
import re
import signal
import subprocess
import urllib.parse

import pytest

from conftest import (FOUR_OBJECTS, FOUR_OBJECTS_CLASSES, FOUR_OBJECTS_NAMES, WAIT, ZONES, end, free_port,
                      harness, http_get, until, write_token)

PROMETHEUS = os.environ.get("PEXOR_PROMETHEUS", "/usr/bin/prometheus")
PROMTOOL = os.environ.get("PEXOR_PROMTOOL", "/usr/bin/promtool")


def replay(classes):
    return ("--replay", FOUR_OBJECTS, "--loop", "--fps", "20", "--classes", classes)


class Prometheus:
    """A prometheus of the test's own: its configuration and storage in the
    test's directory, on a free loopback port, ready once /-/ready says so."""

    def __init__(self, workdir, jobs):
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:
            # JSON is YAML: the jobs are written as they are given.
            json.dump({"global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
                       "scrape_configs": jobs}, f)
        for attempt in range(5):
            self.port = free_port()
            self.process = subprocess.Popen(
                [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(workdir, "tsdb"),
                 "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                preexec_fn=harness._die_with_parent)
            self.url = "http://127.0.0.1:%d/" % self.port
            if harness.wait_until(self._ready_or_gone, 30, 0.1) and self.process.poll() is None:
                return
            # Another program took the port between the look and the start.
            self.stop()
        raise RuntimeError("prometheus did not get ready: " + self.process.stderr.read().decode())

    def _ready_or_gone(self):
        if self.process.poll() is not None:
            return True
        try:
            return http_get(self.url + "-/ready", timeout=2)[0] == 200
        except OSError:
            return False

    def query(self, expression):
        """The instant vector of an expression: {labels as a tuple: value}."""
        status, _, body = http_get(self.url + "api/v1/query?" + urllib.parse.urlencode({"query": expression}))
        assert status == 200, body
        answer = json.loads(body)
        assert answer["status"] == "success", answer
        return {tuple(sorted(r["metric"].items())): float(r["value"][1]) for r in answer["data"]["result"]}

    def stop(self):
        end(self.process, signal.SIGTERM, 20)


@pytest.fixture
def prometheus(tmp_path):
    started = []

    def start(jobs):
        p = Prometheus(str(tmp_path), jobs)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def job(name, port, **extra):
    return dict({"job_name": name, "static_configs": [{"targets": ["127.0.0.1:%d" % port]}]}, **extra)


def positive(p, expression):
    values = p.query(expression)
    return bool(values) and all(v > 0 for v in values.values())


def test_prometheus_scrapes_the_frame_rate_the_detections_by_class_and_the_zones(sim, web, prometheus):
    sim(*replay(FOUR_OBJECTS_CLASSES))
    w = web("--zones", ZONES)
    p = prometheus([job("pexor", w.port)])
    until(lambda: positive(p, 'rate(pexor_frames_received_total{job="pexor"}[5s])'),
          "a frame rate above 0 from prometheus", 60)
    for name in FOUR_OBJECTS_NAMES:
        until(lambda: positive(p, 'pexor_detections_received_total{job="pexor",class="%s"}' % name),
              "detections of %s from prometheus" % name)
    assert set(dict(k)["class"] for k in p.query("pexor_detections_received_total")) == set(FOUR_OBJECTS_NAMES)
    assert list(p.query('pexor_subscribed{job="pexor"}').values()) == [1.0]
    assert list(p.query('up{job="pexor"}').values()) == [1.0]
    # The bicycle stays in the driveway; the motorcycle crosses the door.
    until(lambda: list(p.query('pexor_zone_objects{zone="driveway",class="bicycle"}').values()) == [1.0],
          "the bicycle in the driveway from prometheus")
    until(lambda: positive(p, 'sum(pexor_line_crossings_total{line="door",class="motorcycle"})'),
          "the motorcycle's crossings of the door from prometheus")


def test_prometheus_scrapes_with_the_token_from_a_credentials_file(sim, web, prometheus, tmp_path):
    sim(*replay(FOUR_OBJECTS_CLASSES))
    token_file = os.path.join(str(tmp_path), "token")
    write_token(token_file)
    w = web("--token-file", token_file)
    p = prometheus([job("with-token", w.port, authorization={"credentials_file": token_file}),
                    job("without-token", w.port)])
    until(lambda: positive(p, 'rate(pexor_frames_received_total{job="with-token"}[5s])'),
          "a frame rate above 0 through the token", 60)
    assert list(p.query('up{job="with-token"}').values()) == [1.0]
    until(lambda: p.query('up{job="without-token"}'), "a scrape without the token")
    assert list(p.query('up{job="without-token"}').values()) == [0.0]
    assert p.query('pexor_frames_received_total{job="without-token"}') == {}


# One exposition label value back to the text it stands for.
def unescape(value):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "\\": "\\", '"': '"'}[m.group(1)], value)


CLASS_LABEL = re.compile(r'^pexor_detections_received_total\{(?:[^}]*,)?class="((?:[^"\\]|\\.)*)"')

HOSTILE_NAMES = ['quote" } 1\nfake_metric 2', "back\\slash\\", "<img src=x onerror=alert(1)>", "caf\u00e9 \u2603"]
# With zones, the class names are label values of the zone and line series too.
TABLES = [
    {"name": "plain", "names": FOUR_OBJECTS_NAMES, "args": ()},
    {"name": "hostile", "names": HOSTILE_NAMES, "args": ()},
    {"name": "hostile_with_zones", "names": HOSTILE_NAMES, "args": ("--zones", ZONES),
     "series": ("pexor_zone_objects{", "pexor_line_crossings_total{")},
]


@pytest.mark.parametrize("table", TABLES, ids=[t["name"] for t in TABLES])
def test_promtool_accepts_the_exposition(sim, web, table):
    sim(*replay(",".join("%d=%s" % (i, n) for i, n in enumerate(table["names"]))))
    w = web(*table["args"])
    text = {}

    def every_class_counted():
        status, headers, body = http_get(w.url + "metrics")
        assert status == 200
        assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text["body"] = body
        lines = body.decode().split("\n")
        return {unescape(m.group(1)) for m in map(CLASS_LABEL.match, lines) if m} == set(table["names"]) and \
            all(any(line.startswith(series) for line in lines) for series in table.get("series", ()))

    until(every_class_counted, "a detections series per class in /metrics")
    lines = text["body"].decode().split("\n")
    # No name adds a line: every line is a comment or a sample of ours.
    assert [line for line in lines if line and not line.startswith(("#", "pexor_"))] == []
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=text["body"], capture_output=True, timeout=WAIT)
    assert check.returncode == 0, (check.stdout + check.stderr).decode()
