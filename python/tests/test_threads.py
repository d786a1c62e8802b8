"""Waiting for a frame lets other Python threads run; subscribers in
threads of their own; asyncio; and a long stream in flat memory."""

import asyncio
import threading
import time

import pytest

import pexor
from conftest import SANITIZED, resident_kib, wait_until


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
