"""pexor.Events and pexor.events: the same events as pexor-events writes for
the same captures, from a capture reader and from a live Subscriber against
pexor-sim --replay; a dict configuration as its file; refusals; the stubs."""

import ast
import json
import os
import struct
import subprocess
import sys
import threading
import time

import pytest

import pexor
from conftest import FOUR_OBJECTS, FOUR_OBJECTS_CLASSES, SOURCE_DIR

EVENTS = os.environ.get("PEXOR_EVENTS", "pexor-events")

ZONES = {
    "objects": {"min_frames": 2, "end_after": 0.5},
    "zones": [{"name": "driveway", "points": [[-1, -1], [0, -1], [0, 0], [-1, 0]]},
              {"name": "porch", "points": [[0, 0], [1, 0], [1, 1], [0, 1]], "classes": ["person"], "inertia": 2}],
    "lines": [{"name": "door", "from": [0.3, -1], "to": [0.3, 1]}],
}


def frame_line(timestamp, *seen):
    """A capture line; each detection (id, class, name, score, left, top, right, bottom)."""
    keys = ("id", "class", "name", "score", "left", "top", "right", "bottom")
    return json.dumps({"timestamp": timestamp, "detections": [dict(zip(keys, d)) for d in seen]},
                      separators=(",", ":")) + "\n"


def walker(id, name, x, y):
    return (id, 0 if name == "person" else 1, name, 80, x - 0.05, y + 0.2, x + 0.05, y)


# Small hand-made captures: one that walks across the door and into the
# porch and leaves (gone between empty frames), and one that ends with two
# objects live, one of them without an id.
HAND_MADE = {
    "walks-in-and-leaves": "".join(
        [frame_line(1000000 + i * 100000, walker(5, "person", 0.1 + i * 0.05, -0.2 + i * 0.05)) for i in range(10)]
        + [frame_line(2000000 + i * 100000) for i in range(10)]),
    "ends-with-objects-live": "".join(
        frame_line(t, walker(1, "car", -0.5, -0.5), walker(-1, "person", 0.5, 0.5))
        for t in (10, 20, 30, 40)),
}


def write_zones(tmp_path):
    path = tmp_path / "zones.json"
    path.write_text(json.dumps(ZONES, indent=1))
    return path


def pexor_events(*args):
    done = subprocess.run([EVENTS] + [str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().splitlines()


def captures(tmp_path):
    paths = {"four-objects": FOUR_OBJECTS}
    for name, text in HAND_MADE.items():
        path = tmp_path / (name + ".jsonl")
        path.write_text(text)
        paths[name] = str(path)
    return paths


@pytest.mark.parametrize("name", ["four-objects"] + list(HAND_MADE))
def test_a_capture_gives_the_lines_pexor_events_writes(name, tmp_path):
    capture = captures(tmp_path)[name]
    zones = write_zones(tmp_path)
    expected = pexor_events("--zones", zones, capture)
    assert expected, "no events to compare"
    got = list(pexor.events(pexor.read_capture(capture), str(zones)))
    assert [e.to_json() for e in got] == expected
    assert [e.to_dict() for e in got] == [json.loads(line) for line in expected]


def test_feed_and_finish_give_the_events_frame_by_frame(tmp_path):
    zones = write_zones(tmp_path)
    engine = pexor.Events(zones)  # a PathLike
    fed = []
    for frame in pexor.read_capture(FOUR_OBJECTS):
        events = engine.feed(frame)
        assert all(e.timestamp == frame.timestamp for e in events)
        fed += events
    ended = engine.finish()
    assert ended and {e.type for e in ended} >= {"end"}
    assert all(e.reason == "stream-ended" for e in ended if e.type == "end")
    assert [e.to_json() for e in fed + ended] == pexor_events("--zones", zones, FOUR_OBJECTS)


ATTRIBUTES = ("type", "timestamp", "event", "id", "class_id", "name", "score", "top_score", "box", "start", "end",
              "duration", "first_box", "zones", "entered_zones", "loitering", "reason", "zone", "line", "direction",
              "counts")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def as_attribute(key, value):
    """A JSON value as the attribute holds it: the edges of a box are the
    float32 values the line writes as their shortest decimals."""
    if key in ("box", "first_box"):
        return tuple(f32(x) for x in value)
    return tuple(value) if isinstance(value, list) else value


def test_attributes_agree_with_to_dict(tmp_path):
    every = []
    for capture in captures(tmp_path).values():
        every += pexor.events(pexor.read_capture(capture), ZONES)
    assert {e.type for e in every} == {"new", "update", "end", "zone", "cross"}
    for event in every:
        d = event.to_dict()
        for key, value in d.items():
            attribute = "class_id" if key == "class" else key
            assert attribute in ATTRIBUTES, key
            assert getattr(event, attribute) == as_attribute(key, value), (key, event)
        for attribute in ATTRIBUTES:
            if ("class" if attribute == "class_id" else attribute) not in d:
                assert getattr(event, attribute) is None, (attribute, event)
        assert repr(event) == "pexor.Event(" + event.to_json() + ")"


def test_a_dict_configures_as_its_file_does(tmp_path):
    zones = write_zones(tmp_path)
    from_file = [e.to_json() for e in pexor.events(pexor.read_capture(FOUR_OBJECTS), str(zones))]
    from_dict = [e.to_json() for e in pexor.events(pexor.read_capture(FOUR_OBJECTS), ZONES)]
    assert from_file == from_dict
    assert any(json.loads(line)["type"] == "zone" for line in from_dict)


BAD_DICTS = [
    ("two-points", {"zones": [{"name": "a", "points": [[0, 0], [1, 1]]}]}),
    ("unknown-key", {"objects": {"min_frame": 2}}),
    ("empty-name", {"lines": [{"name": "", "from": [0, 0], "to": [1, 1]}]}),
    ("not-a-number", {"objects": {"end_after": "soon"}}),
    ("infinite", {"zones": [{"name": "a", "points": [[0, 0], [1, 0], [float("inf"), 1]]}]}),
]


@pytest.mark.parametrize("name,config", BAD_DICTS, ids=[b[0] for b in BAD_DICTS])
def test_a_bad_dict_raises_value_error_with_where_and_why(name, config, tmp_path):
    with pytest.raises(ValueError) as raised:
        pexor.Events(config)
    message = str(raised.value)
    assert message.startswith("<dict>:1:"), message
    # The same structure in a file gets the same reason from the same reader.
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(config))
    with pytest.raises(ValueError) as from_file:
        pexor.Events(str(path))
    assert str(from_file.value) == str(path) + message[len("<dict>"):]
    done = subprocess.run([EVENTS, "--zones", str(path), FOUR_OBJECTS], capture_output=True, timeout=60)
    assert (done.returncode, done.stderr.decode()) == (2, "pexor-events: " + str(from_file.value) + "\n")


def test_a_missing_file_raises_value_error_and_a_wrong_type_type_error(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(ValueError, match="^" + str(missing) + ": "):
        pexor.Events(missing)
    with pytest.raises(TypeError):
        pexor.Events(42)
    with pytest.raises(ValueError):
        pexor.events(iter(()), str(missing))  # at the call, before any frame is read


def test_feed_takes_frames_only():
    engine = pexor.Events({})
    with pytest.raises(TypeError):
        engine.feed({"timestamp": 1, "detections": []})
    assert engine.feed(pexor.Frame(timestamp=1)) == []
    assert engine.finish() == []


def test_a_torn_capture_gives_the_stream_ended_events_then_raises(tmp_path):
    """pexor-events writes the events of the frames before the torn line and
    the stream-ended ones, then reports the damage: so does pexor.events."""
    text = HAND_MADE["ends-with-objects-live"]
    path = tmp_path / "torn.jsonl"
    path.write_text(text + text.splitlines()[0][:30])
    zones = write_zones(tmp_path)
    done = subprocess.run([EVENTS, "--zones", str(zones), str(path)], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    assert done.returncode == 6, done.stderr.decode()
    expected = done.stdout.decode().splitlines()
    assert any('"reason":"stream-ended"' in line for line in expected), expected
    got = []
    with pytest.raises(pexor.CaptureError) as raised:
        for event in pexor.events(pexor.read_capture(str(path)), str(zones)):
            got.append(event.to_json())
    assert got == expected
    assert raised.value.line == len(text.splitlines()) + 1


class _Waits:
    """A detection field whose conversion lets go of the GIL, as any Python
    code run there may, long enough for another thread to feed meanwhile."""

    def __init__(self, value, entered):
        self.value, self.entered = value, entered

    def __index__(self):
        self.entered.set()
        time.sleep(0.2)
        return self.value


def test_two_threads_feeding_one_engine_each_get_the_events_of_their_own_frame():
    engine = pexor.Events({"objects": {"min_frames": 1}})
    entered = threading.Event()
    person = [pexor.Detection((_Waits(1, entered), 0, "person", 50, -0.1, 0.1, 0.1, -0.1))]
    person += [pexor.Detection((i, 0, "person", 50, -0.1, 0.1, 0.1, -0.1)) for i in range(2, 5)]
    cars = [pexor.Detection((100 + i, 2, "car", 60, 0.1, 0.1, 0.2, -0.1)) for i in range(500)]
    got = {}
    thread = threading.Thread(target=lambda: got.__setitem__("person", engine.feed(
        pexor.Frame(timestamp=1000, detections=person))))
    thread.start()
    assert entered.wait(10)
    got["car"] = engine.feed(pexor.Frame(timestamp=1000, detections=cars))
    thread.join(10)
    assert not thread.is_alive()
    assert sorted((e.type, e.name, e.id) for e in got["person"]) == [("new", "person", i) for i in range(1, 5)]
    assert sorted((e.type, e.name, e.id) for e in got["car"]) == [("new", "car", 100 + i) for i in range(500)]
    ended = engine.finish()
    assert sorted(e.id for e in ended if e.type == "end") == list(range(1, 5)) + [100 + i for i in range(500)]


def test_events_of_a_live_subscriber_are_those_of_its_capture(sim, tmp_path):
    zones = write_zones(tmp_path)
    expected = pexor_events("--zones", zones, FOUR_OBJECTS)
    sim("--replay", FOUR_OBJECTS, "--fps", "0", "--classes", FOUR_OBJECTS_CLASSES)
    with pexor.Subscriber(empty_hits=True) as sub:
        got = [e.to_json() for e in pexor.events(sub, ZONES)]
    assert got == expected


def stub_names(path):
    """The names a stub declares at its top, and the members of its classes."""
    tree = ast.parse(open(path).read())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            names.update(a.asname or a.name for a in node.names)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
            if isinstance(node, ast.ClassDef):
                members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, members


def test_the_stubs_declare_every_public_name_and_member():
    package = os.path.join(SOURCE_DIR, "python", "pexor")
    top, _ = stub_names(os.path.join(package, "__init__.pyi"))
    assert set(pexor.__all__) <= top, set(pexor.__all__) - top
    _, members = stub_names(os.path.join(package, "_pexor.pyi"))
    for cls in (pexor.Event, pexor.Events):
        public = {n for n in vars(cls) if not n.startswith("_")}
        assert public == members[cls.__name__] - {"__init__", "__eq__", "__hash__"}, cls


def test_the_readme_example_prints_what_the_readme_shows():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    start = text.index("```python\nimport pexor\n\ncapture = pexor.read_capture(")
    code = text[start + len("```python\n"):text.index("```", start + 3)]
    after = text.index("```\n", text.index("```", start + 3) + 3)
    shown = text[after + 4:text.index("```", after + 4)]
    done = subprocess.run([sys.executable, "-c", code], cwd=SOURCE_DIR, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode() == shown
