"""Frames and class tables as pexor delivers them, against what pexor-dump
shows for the same stream, and captures read back."""

import json
import math
import pickle
import struct

import pytest

import pexor
from conftest import EXTREMES, FOUR_OBJECTS, FOUR_OBJECTS_CLASSES, python_process, run_dump

REPLAYS = [
    pytest.param(dict(capture=FOUR_OBJECTS, classes=FOUR_OBJECTS_CLASSES, empty_hits=False), id="four-objects"),
    pytest.param(dict(capture=EXTREMES, classes="1=car,2147483647=last", empty_hits=True), id="extremes"),
]


def canonical(value):
    """A value of to_dict() in a form where NaN equals NaN and -0 differs
    from 0, as the capture format keeps them."""
    if isinstance(value, float):
        return ("float", struct.pack("<f", value) if not math.isnan(value) else "nan")
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    if isinstance(value, list):
        return [canonical(v) for v in value]
    return value


def dump_frames(capture, classes, empty_hits, tmp_path, sim):
    sim("--replay", capture, "--fps", "0", "--classes", classes)
    out = tmp_path / "dump.jsonl"
    run_dump("-o", str(out), *(["-e"] if empty_hits else []))
    return out


@pytest.mark.parametrize("case", REPLAYS)
def test_frames_and_classes_equal_what_pexor_dump_shows(case, sim, tmp_path):
    dumped = dump_frames(case["capture"], case["classes"], case["empty_hits"], tmp_path, sim)
    # "-0" is an integer to json; the capture means the float.
    expected = [json.loads(line, parse_int=lambda s: -0.0 if s == "-0" else int(s))
                for line in dumped.read_text().splitlines()]
    with pexor.Subscriber(channel=0, empty_hits=case["empty_hits"]) as sub:
        classes = sub.classes
        live = [canonical(frame.to_dict()) for frame in sub]
    assert classes == {int(i): n for i, n in (e.split("=") for e in case["classes"].split(","))}
    assert len(expected) > 0
    # The edges are floats; the strings "NaN" and "Infinity" too.
    for frame in expected:
        for d in frame["detections"]:
            for edge in ("left", "top", "right", "bottom"):
                v = d[edge]
                d[edge] = float(v.replace("Infinity", "inf")) if isinstance(v, str) else float(v)
    assert live == [canonical(frame) for frame in expected]


@pytest.mark.parametrize("case", REPLAYS)
def test_read_capture_of_a_pexor_dump_capture_equals_the_live_frames(case, sim, tmp_path):
    dumped = dump_frames(case["capture"], case["classes"], case["empty_hits"], tmp_path, sim)
    with pexor.Subscriber(empty_hits=case["empty_hits"]) as sub:
        live = list(sub)
    read = list(pexor.read_capture(str(dumped)))
    assert read == live
    assert [hash(f) for f in read] == [hash(f) for f in live]


def test_a_frame_reads_every_field_of_the_stream(sim):
    sim("--replay", EXTREMES, "--fps", "0", "--classes", "1=car")
    with pexor.Subscriber(empty_hits=True) as sub:
        first, empty, third = list(sub)
    d = first.detections[0]
    assert (first.timestamp, d.id, d.class_id, d.name, d.score) == (0, 2147483647, -1, "None", 4294967295)
    assert math.isnan(d.left) and d.top == math.inf and d.right == -math.inf
    assert d.bottom == 0 and math.copysign(1, d.bottom) == -1
    assert (empty.timestamp, empty.detections, len(empty)) == (2**64 - 1, (), 0)
    assert [(x.id, x.class_id, x.name) for x in third.detections] == [(-2**31, 2**31 - 1, "None"), (-1, 1, "car")]
    assert third.detections[0].left == struct.unpack("<f", struct.pack("<f", 3.4028235e38))[0]


def test_frames_without_detections_come_only_when_asked_for(sim):
    sim("--replay", EXTREMES, "--fps", "0")
    with pexor.Subscriber(empty_hits=False) as sub:
        assert [f.timestamp for f in sub] == [0, 7]


def test_frames_are_immutable_values():
    d = pexor.Detection((3, 1, "car", 9, 0.5, -0.0, pexor.NAN, 1.0))
    assert (d.id, d.class_id, d.name, d.score, d.left, d.top, d.bottom) == (3, 1, "car", 9, 0.5, -0.0, 1.0)
    f = pexor.Frame(timestamp=12, detections=[d])
    same = pexor.Frame(timestamp=12, detections=(pexor.Detection((3, 1, "car", 9, 0.5, -0.0, pexor.NAN, 1.0)),))
    assert f == same and hash(f) == hash(same)
    assert f != pexor.Frame(timestamp=13, detections=[d])
    assert d != pexor.Detection((3, 1, "car", 9, 0.5, -0.0, pexor.NAN, 2.0))
    assert repr(f) == ("Frame(timestamp=12, detections=(pexor.Detection(id=3, class_id=1, name='car', score=9, "
                       "left=0.5, top=-0.0, right=nan, bottom=1.0),))")
    as_dict = f.to_dict()
    assert math.isnan(as_dict["detections"][0].pop("right"))
    assert as_dict == {"timestamp": 12, "detections": [
        {"id": 3, "class": 1, "name": "car", "score": 9, "left": 0.5, "top": -0.0, "bottom": 1.0}]}
    for obj, attr in ((d, "id"), (d, "left"), (f, "timestamp"), (f, "detections")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    assert isinstance(f.detections, tuple)
    g = pexor.Frame(timestamp=2**64 - 1, detections=[pexor.Detection((1, 2, "car", 3, 0.25, -0.0, 1.0, 2.0))])
    assert pickle.loads(pickle.dumps(g)) == g


# Unpickles STATE (Python source) the way a data-only pickle does:
# Frame.__new__, then __setstate__ with the state (none: __new__ alone).
# Prints "refused" when the load raises TypeError or ValueError, else
# "refused" for every use of the loaded object that raises one of them and
# "used" for one that works. Run in a process of its own: a bad frame used
# to end the process with SIGSEGV.
FORGED_PICKLE = r"""
import pickle, sys, pexor
state = eval(sys.argv[1], {"pexor": pexor})
# What pickle writes for a Frame, with another state in it: the class,
# NEWOBJ, then the state's own opcodes and BUILD.
data = b"\x80\x02cpexor._pexor\nFrame\n)\x81"
if state is not None:
    data += pickle.dumps(state, protocol=2)[2:-1] + b"b"
data += b"."
try:
    frame = pickle.loads(data)
except (TypeError, ValueError):
    print("refused")
    sys.exit(0)
for use in (len, repr, hash, pickle.dumps, lambda f: f.to_dict(), lambda f: f.timestamp, lambda f: f.detections,
            lambda f: f == pexor.Frame(), lambda f: pexor.Frame() == f):
    try:
        use(frame)
        print("used")
    except (TypeError, ValueError):
        print("refused")
"""

FORGED_STATES = [
    pytest.param("None", id="new-alone"),
    pytest.param("(1, (1, 2))", id="ints-as-detections"),
    pytest.param("(1, [pexor.Detection((1, 2, 'car', 3, 0.0, 0.0, 1.0, 1.0))])", id="a-list-of-detections"),
    pytest.param("(1, pexor.Detection((1, 2, 'car', 3, 0.0, 0.0, 1.0, 1.0)))", id="a-detection-as-the-tuple"),
    pytest.param("(-1, ())", id="negative-timestamp"),
    pytest.param("(2**64, ())", id="timestamp-over-64-bits"),
    pytest.param("('1', ())", id="timestamp-a-string"),
    pytest.param("(1,)", id="one-item"),
    pytest.param("(1, (), 3)", id="three-items"),
]


@pytest.mark.parametrize("state", FORGED_STATES)
def test_a_forged_frame_pickle_raises_instead_of_crashing(state):
    program = python_process(FORGED_PICKLE, state)
    out, err = program.communicate(timeout=30)
    assert program.returncode == 0, err.decode()
    assert set(out.decode().split()) == {"refused"}, out.decode()


def test_a_data_only_pickle_of_a_good_state_loads_the_frame():
    d = pexor.Detection((1, 2, "car", 3, 0.25, -0.0, 1.0, 2.0))
    frame = pexor.Frame.__new__(pexor.Frame)
    frame.__setstate__((2**64 - 1, (d,)))
    assert frame == pexor.Frame(timestamp=2**64 - 1, detections=[d]) and len(frame) == 1
    frame.__setstate__((5, ()))  # immutable: a second state is ignored
    assert frame.timestamp == 2**64 - 1


def test_every_nan_of_a_stream_is_the_one_shared_nan(sim):
    # So that a frame with a NaN edge equals itself read again.
    sim("--replay", EXTREMES, "--fps", "0")
    with pexor.Subscriber() as sub:
        first = next(sub)
    assert first.detections[0].left is pexor.NAN
    assert next(iter(pexor.read_capture(EXTREMES))).detections[0].left is pexor.NAN


def test_to_numpy_gives_a_structured_array():
    np = pytest.importorskip("numpy")
    f = pexor.Frame(timestamp=1, detections=[pexor.Detection((5, 2, "car", 7, 0.25, 0.0, 0.0, -1.0)),
                                             pexor.Detection((-1, -1, "None", 0, 0.0, 0.0, 0.0, 0.0))])
    a = f.to_numpy()
    assert a.dtype.names == ("id", "class", "score", "left", "top", "right", "bottom")
    assert a["id"].tolist() == [5, -1] and a["class"].tolist() == [2, -1] and a["score"].tolist() == [7, 0]
    assert a["left"].dtype == np.float32 and a["left"].tolist() == [0.25, 0.0] and a["bottom"].tolist() == [-1.0, 0.0]


def test_the_iteration_ends_with_the_stream_and_the_session_is_ended(sim):
    s = sim("--fps", "0", "--frames", "5")
    with pexor.Subscriber(channel=3) as sub:
        assert repr(sub) == "<pexor.Subscriber channel=3 subscribed>"
        assert len(list(sub)) == 5
        assert not sub.subscribed and repr(sub) == "<pexor.Subscriber channel=3 ended>"
        assert list(sub) == []
    assert s.record()[-2:] == ["SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=3", "UnsubscribeSocket session=42"]


def test_service_version_is_the_services(sim):
    sim("--service-version", "3.14")
    assert pexor.service_version() == (3, 14)


def test_classes_is_a_copy(sim):
    sim("--fps", "0", "--frames", "1")
    with pexor.Subscriber() as sub:
        sub.classes[99] = "mine"
        assert 99 not in sub.classes
