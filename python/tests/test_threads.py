"""Waiting for a frame lets other Python threads run; subscribers in
threads of their own; asyncio; the end of the interpreter and fork with
subscribers alive; and a long stream in flat memory."""

import asyncio
import os
import subprocess
import threading
import time

import pytest

import pexor
from conftest import SANITIZED, python_process, resident_kib, wait_until


def test_other_threads_run_while_a_frame_is_awaited(sim):
    # One frame, then an idle open stream: the main thread waits in __next__.
    s = sim("--frames", "1", "--keep-open", "--fps", "0")
    counted = []
    with pexor.Subscriber() as sub:
        next(sub)

        def count():
            n = 0
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                n += 1
            counted.append(n)
            sub.close()  # from another thread: the waiting __next__ stops

        t = threading.Thread(target=count, daemon=True)
        t.start()
        assert list(sub) == []
        t.join(10)
    assert counted and counted[0] > 1000
    assert s.wait_for_record("UnsubscribeSocket session=42")


def test_two_subscribers_in_two_threads_on_two_channels(sim):
    s = sim("--fps", "0", "--frames", "200", "--detections", "2")
    results = {}

    def read(channel):
        with pexor.Subscriber(channel=channel) as sub:
            results[channel] = [len(f.detections) for f in sub]

    threads = [threading.Thread(target=read, args=(c,), daemon=True) for c in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == {1: [2] * 200, 2: [2] * 200}
    record = s.record()
    assert sorted(l for l in record if l.startswith("SubscribeSocket")) == [
        "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=1", "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=2"]
    assert sorted(l for l in record if l.startswith("Unsubscribe")) == [
        "UnsubscribeSocket session=42", "UnsubscribeSocket session=43"]


def test_asyncio_gets_frames_without_blocking_its_loop(sim):
    s = sim("--fps", "50", "--frames", "10")

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)

        t = asyncio.ensure_future(ticker())
        with pexor.Subscriber() as sub:
            got = [frame.timestamp async for frame in pexor.frames(sub)]
        t.cancel()
        return got, ticks

    got, ticks = asyncio.run(asyncio.wait_for(main(), 30))
    assert len(got) == 10 and got == sorted(got)
    assert ticks > 20  # ten frames at 50 per second: the loop ticked meanwhile
    assert s.wait_for_record("UnsubscribeSocket session=42")


def test_a_cancelled_asyncio_reader_ends_the_session(sim):
    s = sim("--frames", "1", "--keep-open", "--fps", "0")

    async def main():
        sub = pexor.Subscriber()

        async def read():
            async for _ in pexor.frames(sub):
                pass

        task = asyncio.ensure_future(read())
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return sub.subscribed

    assert asyncio.run(asyncio.wait_for(main(), 30)) is False
    assert s.wait_for_record("UnsubscribeSocket session=42")


@pytest.mark.slow
def test_a_million_frames_keep_resident_memory_flat(sim):
    sim("--fps", "0", "--detections", "10", "--frames", "1000000")
    count = 0
    with pexor.Subscriber() as sub:
        for frame in sub:
            for d in frame.detections:
                d.id, d.class_id, d.name, d.score, d.left, d.top, d.right, d.bottom
            count += 1
            if count == 100_000:
                early = resident_kib()
    late = resident_kib()
    assert count == 1_000_000
    if SANITIZED:
        return  # the million frames still ran through the sanitizer's checks
    # A leak of one record or one object per frame would be 60 MiB or more.
    assert late - early < 4096, (early, late)


# As many subscribers on quiet streams as the default executor has threads,
# each read by a task through pexor.frames(); all cancelled at once. Prints
# how many tasks ended and then "returned" once asyncio.run has.
ASYNCIO_CANCEL_PROGRAM = r"""
import asyncio, os, sys, pexor
count = min(32, (os.cpu_count() or 1) + 4)  # the default executor's threads

async def main():
    subs = [pexor.Subscriber() for _ in range(count)]

    async def read(sub):
        async for _ in pexor.frames(sub):
            pass

    tasks = [asyncio.ensure_future(read(sub)) for sub in subs]
    await asyncio.sleep(0.5)  # every executor thread now waits for a frame
    for t in tasks:
        t.cancel()
    done, _ = await asyncio.wait(tasks, timeout=20)
    print("ended", len(done), "of", count, flush=True)

asyncio.run(main())
print("returned", flush=True)
"""


def test_cancelling_as_many_asyncio_readers_as_executor_threads_ends_every_session(sim):
    s = sim("--frames", "1", "--keep-open", "--fps", "0")
    program = python_process(ASYNCIO_CANCEL_PROGRAM)
    try:
        out, err = program.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        program.kill()
        out, err = program.communicate()
    count = min(32, (os.cpu_count() or 1) + 4)
    assert out.decode().splitlines() == ["ended %d of %d" % (count, count), "returned"], err.decode()
    assert program.returncode == 0
    unsubscribed = {l for l in s.record() if l.startswith("UnsubscribeSocket")}
    assert unsubscribed == {"UnsubscribeSocket session=%d" % (42 + i) for i in range(count)}


# Subscribers read by daemon threads while the main thread ends with
# sys.exit(STATUS): "reading" once each has had a frame.
DAEMON_PROGRAM = r"""
import sys, threading, pexor
readers, status = int(sys.argv[1]), int(sys.argv[2])
first = [threading.Event() for _ in range(readers)]

def read(got):
    for frame in pexor.Subscriber():
        got.set()

for got in first:
    threading.Thread(target=read, args=(got,), daemon=True).start()
for got in first:
    got.wait(10)
print("reading", flush=True)
sys.exit(status)
"""

DAEMON_STREAMS = [
    # One frame, then an idle open stream: the threads wait in __next__.
    pytest.param(["--frames", "1", "--keep-open", "--fps", "0"], id="quiet-streams"),
    # Frames as fast as they are read: the threads are anywhere in the loop.
    pytest.param(["--fps", "0", "--detections", "10"], id="busy-streams"),
]


@pytest.mark.parametrize("stream", DAEMON_STREAMS)
def test_interpreter_exit_with_daemon_threads_reading_ends_every_session(stream, sim):
    s = sim(*stream)
    program = python_process(DAEMON_PROGRAM, "2", "3")
    try:
        out, err = program.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        program.kill()
        out, err = program.communicate()
    assert out.decode().splitlines() == ["reading"], err.decode()
    assert program.returncode == 3, err.decode()  # the program's own status
    unsubscribed = {l for l in s.record() if l.startswith("UnsubscribeSocket")}
    assert unsubscribed == {"UnsubscribeSocket session=42", "UnsubscribeSocket session=43"}


# A subscriber, read once or not, then os.fork(): the child tries to read
# it and ends normally (interpreter teardown); the parent waits for the
# child, then reads on.
FORK_PROGRAM = r"""
import os, sys, time, pexor
sub = pexor.Subscriber()
if sys.argv[1] == "read-before":
    next(sub)
pid = os.fork()
if pid == 0:
    try:
        next(sub)
        print("child: read a frame", flush=True)
    except RuntimeError as error:
        print("child: RuntimeError:", error, flush=True)
    sub.close()  # a no-op in the child
    print("child: subscribed", sub.subscribed, flush=True)
    sys.exit(0)
deadline = time.monotonic() + 20
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        print("parent: the child hung", flush=True)
        sys.exit(1)
    time.sleep(0.01)
print("parent: frames after the child", sum(1 for _, frame in zip(range(20), sub)), flush=True)
sub.close()
"""


@pytest.mark.parametrize("before", ["read-before", "not-read-before"])
def test_a_forked_child_leaves_the_parents_session_alone(before, sim):
    s = sim("--fps", "200")
    program = python_process(FORK_PROGRAM, before)
    try:
        out, err = program.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        program.kill()
        out, err = program.communicate()
    lines = out.decode().splitlines()
    assert program.returncode == 0, (lines, err.decode())
    assert len(lines) == 3 and lines[0].startswith("child: RuntimeError: ") and "fork" in lines[0], lines
    assert lines[1:] == ["child: subscribed False", "parent: frames after the child 20"]
    # The parent's one session, ended once, by the parent.
    assert [l for l in s.record() if l.startswith("UnsubscribeSocket")] == ["UnsubscribeSocket session=42"]
