"""The subscription ends at the service however the Python side lets go of
it: Ctrl-C (a real SIGINT) while waiting or while the loop body runs,
leaving the with block, an exception, garbage collection; and a service
that goes away ends the iteration."""

import gc
import os
import random
import time
import re
import signal
import sys

import pytest

import pexor
from conftest import SOURCE_DIR, python_process, read_line, wait_until

UNSUBSCRIBED = "UnsubscribeSocket session=42"

# Prints "waiting" before the loop and "frame" for each frame, "body" when
# the loop body starts to spin; on KeyboardInterrupt "interrupted" and
# whether the subscriber is still subscribed.
PROGRAM = r"""
import sys, time, pexor
spin = sys.argv[1] == "spin"
try:
    with pexor.Subscriber() as sub:
        print("waiting", flush=True)
        for frame in sub:
            print("frame", flush=True)
            if spin:
                print("body", flush=True)
                while True:
                    sum(range(1000))
except KeyboardInterrupt:
    print("interrupted", sub.subscribed, flush=True)
"""

SIGINT_CASES = [
    # One frame, then the stream stays open and idle: the program waits.
    pytest.param(dict(sim=["--frames", "1", "--keep-open"], mode="wait", marker="frame"), id="while-waiting"),
    # Frames as fast as they are read; SIGINT lands in the loop body.
    pytest.param(dict(sim=["--fps", "0"], mode="spin", marker="body"), id="while-the-body-runs"),
]


@pytest.mark.parametrize("case", SIGINT_CASES)
def test_sigint_raises_keyboard_interrupt_and_ends_the_session(case, sim):
    s = sim(*case["sim"])
    program = python_process(PROGRAM, case["mode"])
    try:
        line = None
        while line != case["marker"]:
            line = read_line(program.stdout, 10)
            assert line is not None, program.stderr.read().decode()
        program.send_signal(signal.SIGINT)
        assert read_line(program.stdout, 10) == "interrupted False"
        assert program.wait(10) == 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert s.wait_for_record(UNSUBSCRIBED)


# Reads a stream that never runs dry, then stops: "stopping" before the
# stop, "stopped" and whether still subscribed once it has come back.
BUSY_STOP_PROGRAM = r"""
import sys, pexor
how = sys.argv[1]
try:
    with pexor.Subscriber() as sub:
        for count, frame in enumerate(sub, 1):
            if count == 2000:
                print("stopping", flush=True)
                if how == "close":
                    sub.close()
                    break
                while True:  # Ctrl-C comes here, inside the with block
                    sum(range(1000))
except KeyboardInterrupt:
    pass
print("stopped", sub.subscribed, flush=True)
"""

BUSY_STOPS = [
    pytest.param(dict(how="close", signal=None), id="close"),
    pytest.param(dict(how="sigint", signal=signal.SIGINT), id="sigint-in-a-with-block"),
]


@pytest.mark.parametrize("case", BUSY_STOPS)
def test_a_stop_ends_the_session_while_frames_come_faster_than_they_are_read(case, sim):
    # Ten detections a frame, as fast as the service can: the reader never
    # waits in recv, so only what it checks after each frame can stop it.
    s = sim("--fps", "0", "--detections", "10")
    program = python_process(BUSY_STOP_PROGRAM, case["how"])
    try:
        assert read_line(program.stdout, 30) == "stopping", program.stderr.read().decode()
        if case["signal"]:
            program.send_signal(case["signal"])
        # Generous: a stop takes milliseconds; before, it waited for a moment
        # when the stream ran dry (seconds to minutes).
        assert read_line(program.stdout, 5) == "stopped False"
        assert program.wait(10) == 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert s.wait_for_record(UNSUBSCRIBED)


def test_sigint_before_the_first_frame_interrupts_the_wait(sim, tmp_path):
    # The stream never sends: the wait is in the first __next__.
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    s = sim("--fps", "0", "--frames", "0", "--replay", str(empty), "--keep-open")
    program = python_process(PROGRAM, "wait")
    try:
        assert read_line(program.stdout, 10) == "waiting"
        assert s.wait_for_record("SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0")
        program.send_signal(signal.SIGINT)
        assert read_line(program.stdout, 10) == "interrupted False"
        assert program.wait(10) == 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert s.wait_for_record(UNSUBSCRIBED)


def leave_by_break(sub):
    with sub:
        for _ in sub:
            break


def leave_by_exception(sub):
    with pytest.raises(ZeroDivisionError):
        with sub:
            for _ in sub:
                1 / 0


def leave_before_iterating(sub):
    with sub:
        pass


def drop_it(sub):
    iter(sub)
    next(sub)


LEAVINGS = [
    pytest.param(leave_by_break, id="break-out-of-with"),
    pytest.param(leave_by_exception, id="exception-out-of-with"),
    pytest.param(leave_before_iterating, id="with-without-iterating"),
    pytest.param(drop_it, id="garbage-collected"),
]


@pytest.mark.parametrize("leave", LEAVINGS)
def test_letting_go_of_a_subscriber_ends_the_session(leave, sim):
    s = sim("--fps", "0")
    leave(pexor.Subscriber())
    gc.collect()
    assert s.wait_for_record(UNSUBSCRIBED)
    assert s.record().count(UNSUBSCRIBED) == 1


def test_a_subscriber_in_a_reference_cycle_ends_the_session_when_collected(sim):
    s = sim("--fps", "0")
    holder = {"sub": pexor.Subscriber()}
    holder["self"] = holder
    next(holder["sub"])
    del holder
    gc.collect()
    assert s.wait_for_record(UNSUBSCRIBED)


def test_a_service_that_goes_away_ends_the_iteration(sim):
    s = sim("--fps", "100")
    with pexor.Subscriber() as sub:
        next(sub)
        s.stop()
        rest = list(sub)  # ends: no hang, no error
        assert not sub.subscribed
    assert isinstance(rest, list)


def test_resubscribe_example_follows_a_restarted_service(sim, tmp_path):
    example = os.path.join(SOURCE_DIR, "python", "examples", "resubscribe.py")
    first = sim("--fps", "100")
    program = python_process(open(example).read(), "--max-streams", "2")
    try:
        # The service stops mid-stream; the example waits for it to come
        # back, as a new process.
        assert first.wait_for_record("SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0")
        first.stop()
        second = sim("--fps", "0", "--frames", "2")
        out, err = program.communicate(timeout=30)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0, err.decode()
    lines = out.decode().splitlines()
    assert re.fullmatch(r"stream 1: \d+ frames", lines[0]) and lines[1:] == ["stream 2: 2 frames"]
    assert second.record()[-1] == UNSUBSCRIBED


STORM_PROGRAM = r"""
import os, signal, sys, pexor
stop = sys.argv[1]
interrupts = 0
inside = False

def on_sigint(signum, frame):
    # Raises only where the subscriber is being made, read or ended.
    if inside:
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_sigint)
while not os.path.exists(stop):
    try:
        inside = True
        with pexor.Subscriber() as sub:
            for frame in sub:
                pass
        inside = False
    except KeyboardInterrupt:
        inside = False
        interrupts += 1
    except pexor.ServiceError as error:
        inside = False
        print("error", error, flush=True)
print("done", interrupts, flush=True)
"""


def test_sigint_at_any_moment_leaves_no_session_open(sim, tmp_path):
    # Short streams: the program subscribes, reads, unsubscribes over and
    # over, and SIGINT lands anywhere in that, bus calls included.
    s = sim("--fps", "0", "--frames", "20")
    stop = tmp_path / "stop"
    program = python_process(STORM_PROGRAM, str(stop))
    rng = random.Random(7)
    try:
        assert s.wait_for_record("SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0")
        for _ in range(60):
            time.sleep(rng.uniform(0, 0.02))
            program.send_signal(signal.SIGINT)
        stop.write_text("")
        out, err = program.communicate(timeout=60)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0, err.decode()
    lines = out.decode().splitlines()
    assert lines[-1].startswith("done ") and int(lines[-1].split()[1]) > 0
    assert not [l for l in lines if l.startswith("error")]
    record = s.record()
    subscribed = [l for l in record if l.startswith("SubscribeSocket")]
    unsubscribed = [l for l in record if l.startswith("UnsubscribeSocket")]
    assert len(subscribed) == len(unsubscribed) and len(set(unsubscribed)) == len(unsubscribed)


def test_the_module_calls_the_shared_library_it_is_installed_beside():
    # A copy of the library linked into the module would be one that a fix
    # to the installed library never reaches.
    import pexor._pexor

    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    assert "libpexor-subscriber.so.0" in mapped, "the module carries a library of its own"
