"""What goes wrong is an exception that says what and where: no bus, no
service, the service's refusals, damaged captures; and the library's own
lines reach standard error, not standard output."""

import os
import struct
import subprocess
import sys

import pytest

import pexor
from conftest import FOUR_OBJECTS, SANITIZED, python_process, resident_kib

ERROR = "com.quorvel.Pexor1.Error."

REFUSALS = [
    pytest.param(dict(error="SubscribeSocket=" + ERROR + "InvalidChannel", code=-4, name="InvalidChannel"),
                 id="invalid-channel"),
    pytest.param(dict(error="SubscribeSocket=" + ERROR + "Unauthorized", code=-5, name="Unauthorized"),
                 id="unauthorized"),
    pytest.param(dict(error="SubscribeSocket=" + ERROR + "InvalidConfiguration", code=-6,
                      name="InvalidConfiguration"), id="invalid-configuration"),
    pytest.param(dict(error="SubscribeSocket=org.example.Unheard", code=-1, name=None), id="unknown-error"),
]


@pytest.mark.parametrize("case", REFUSALS)
def test_a_refused_subscription_raises_the_services_error(case, sim):
    sim("--error", case["error"])
    with pytest.raises(pexor.ServiceError) as raised:
        pexor.Subscriber(channel=7)
    assert (raised.value.code, raised.value.name) == (case["code"], case["name"])
    assert "channel 7" in str(raised.value)
    assert "Error connecting to object detect socket: %d" % case["code"] in str(raised.value)


def test_without_a_service_both_calls_say_the_service_is_not_there(bus):
    for call in (pexor.service_version, pexor.Subscriber):
        with pytest.raises(pexor.ServiceError) as raised:
            call()
        assert raised.value.code == -7
        assert "the detection service is not on the system bus" in str(raised.value)


def test_without_a_bus_both_calls_say_the_bus_cannot_be_reached(tmp_path, monkeypatch):
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + str(tmp_path / "no-bus"))
    for call in (pexor.service_version, pexor.Subscriber):
        with pytest.raises(pexor.ServiceError) as raised:
            call()
        assert raised.value.code == -7
        assert "the D-Bus system bus cannot be reached (unix:path=" in str(raised.value)


def test_an_unreadable_class_table_is_a_service_error(sim):
    sim("--error", "ObjectClasses=" + ERROR + "Internal")
    with pytest.raises(pexor.ServiceError) as raised:
        pexor.Subscriber()
    assert raised.value.code == -7 and "Setting object classes failed" in str(raised.value)


def test_a_stream_that_breaks_off_raises_with_the_librarys_line_and_ends_the_session(sim, tmp_path):
    # One framed message that is no scene; the stream then stays open, so
    # only the bad frame can end the iteration.
    stream = tmp_path / "bad-frame"
    stream.write_bytes(struct.pack(">I", 2) + b"\xff\xff")
    service = sim("--stream-file", str(stream), "--keep-open")
    sub = pexor.Subscriber()
    with pytest.raises(pexor.ServiceError) as raised:
        next(sub)
    assert (raised.value.code, raised.value.name) == (-7, None)
    assert str(raised.value).startswith("the stream broke off\n")
    assert "[PEXOR Subscriber ERROR]: Error in unpacking detections" in str(raised.value)
    assert not sub.subscribed
    assert service.wait_for_record("UnsubscribeSocket session=42")
    with pytest.raises(StopIteration):
        next(sub)


GOOD = open(FOUR_OBJECTS).read().splitlines()[0]

DAMAGED = [
    pytest.param(dict(text=GOOD + "\nnot json\n", line=2, reason=""), id="not-json"),
    pytest.param(dict(text=GOOD + "\n" + GOOD.replace('"left"', '"lft"') + "\n", line=2, reason='unknown field "lft"'),
                 id="missing-field"),
    pytest.param(dict(text=GOOD + "\n\n" + GOOD + "\n", line=2, reason="empty line"), id="empty-line"),
    pytest.param(dict(text=GOOD + "\n" + GOOD[:40], line=2, reason="it is torn"), id="cut-off"),
    pytest.param(dict(text=GOOD + "\n" + GOOD + "\0junk\n", line=2, reason="a NUL byte"), id="nul-byte"),
    pytest.param(dict(text=GOOD + "\n" + " " * (1 << 20) + GOOD + "\n" + GOOD + "\n", line=2,
                      reason="longer than 1048576 bytes"), id="line-too-long"),
]


@pytest.mark.parametrize("case", DAMAGED)
def test_a_damaged_capture_names_the_file_and_the_line(case, tmp_path):
    path = tmp_path / "damaged.jsonl"
    path.write_text(case["text"])
    frames = []
    with pytest.raises(pexor.CaptureError) as raised:
        for frame in pexor.read_capture(str(path)):
            frames.append(frame)
    assert len(frames) == case["line"] - 1
    assert str(raised.value).startswith("%s:%d: " % (path, case["line"]))
    assert case["reason"] in str(raised.value)
    assert (raised.value.path, raised.value.line) == (str(path), case["line"])


def test_a_missing_capture_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        pexor.read_capture(tmp_path / "none.jsonl")


def test_a_capture_without_its_last_newline_reads_whole(tmp_path):
    path = tmp_path / "c.jsonl"
    path.write_text(GOOD + "\n" + GOOD)
    reader = pexor.read_capture(os.fspath(path))
    assert repr(reader) == "<pexor.CaptureReader %r>" % os.fspath(path)
    assert len(list(reader)) == 2 and repr(reader) == "<pexor.CaptureReader %r closed>" % os.fspath(path)


def test_the_librarys_lines_go_to_standard_error_not_standard_output(sim):
    sim("--fps", "0", "--frames", "2")
    program = python_process(
        "import pexor\n"
        "with pexor.Subscriber() as sub:\n"
        "    print(len(list(sub)))\n")
    out, err = program.communicate(timeout=30)
    assert out.decode() == "2\n"
    assert "[PEXOR Subscriber INFO]: No data received from service, stop listening and teardown." in err.decode()
    assert "PEXOR" not in out.decode()


def test_with_standard_streams_closed_no_line_lands_in_a_socket(sim, tmp_path):
    # The stream socket would take the lowest free descriptor: with fd 2
    # closed, the library's lines would go into it.
    sim("--fps", "0", "--frames", "3")
    report = tmp_path / "report"
    code = ("import os, pexor\n"
            "with pexor.Subscriber() as sub:\n"
            "    n = len(list(sub))\n"
            "    kinds = [os.readlink('/proc/self/fd/%%d' %% fd) for fd in (1, 2)]\n"
            "open(%r, 'w').write('%%d %%s' %% (n, ' '.join(kinds)))\n" % str(report))
    done = subprocess.run([sys.executable, "-c", code + "\n"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30,
                          preexec_fn=lambda: (os.close(1), os.close(2)))
    assert done.returncode == 0
    assert report.read_text() == "3 /dev/null /dev/null"


def test_refused_subscriptions_release_their_handles(sim):
    # Each refused subscription created a handle first (the class table,
    # the receive buffer); none may stay behind.
    sim("--error", "SubscribeSocket=" + ERROR + "InvalidChannel")

    def refuse(times):
        for _ in range(times):
            with pytest.raises(pexor.ServiceError):
                pexor.Subscriber()

    refuse(200)
    early = resident_kib()
    refuse(2000)
    if not SANITIZED:
        assert resident_kib() - early < 4096

