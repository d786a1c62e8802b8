"""Receive the object-detection service's frames.

    import pexor
    print(pexor.service_version())
    with pexor.Subscriber(channel=0, empty_hits=False) as sub:
        print(sub.classes)
        for frame in sub:
            for d in frame.detections:
                print(d.id, d.name, d.score, d.left, d.top, d.right, d.bottom)

    for frame in pexor.read_capture("capture.jsonl"):
        ...

    for event in pexor.events(pexor.read_capture("capture.jsonl"), "zones.json"):
        print(event.type, event.name, event.zones, event.to_dict())

The library's own lines ("[PEXOR Subscriber INFO]: ...", "[PEXOR Subscriber
ERROR]: ...") go to standard error, all of them, so that a program's
standard output holds only what it prints. The message of a ServiceError
repeats the lines of the failed call.

A subscriber's frames are read by a thread of its own, which the module
wakes with the signal WAKE_SIGNAL (a real-time signal; a program should not
install a handler for it). Subscribers still open when the interpreter exits
are closed then, on whatever thread they are read. In a child of os.fork()
the parent's subscribers are inert: reading one raises RuntimeError, and
closing it ends nothing; the session stays the parent's.
"""

from ._errors import CaptureError, ServiceError
from ._pexor import (
    LIBRARY_VERSION,
    NAN,
    WAKE_SIGNAL,
    CaptureReader,
    Detection,
    Event,
    Events,
    Frame,
    Subscriber,
    service_version,
)

__all__ = [
    "CaptureError",
    "CaptureReader",
    "Detection",
    "Event",
    "Events",
    "Frame",
    "LIBRARY_VERSION",
    "NAN",
    "ServiceError",
    "Subscriber",
    "WAKE_SIGNAL",
    "events",
    "frames",
    "read_capture",
    "service_version",
]


def read_capture(path):
    """The frames of a capture file (the format pexor-dump writes), as
    pexor.Frame objects, read one line at a time.

    Raises OSError when the file cannot be opened and pexor.CaptureError
    ("PATH:LINE: REASON") at the first damaged line; a line may be at most
    1 MiB long. Class names are the capture's own."""
    return CaptureReader(path)


def events(source, config):
    """The events of a source of frames: an iterator that feeds each frame
    of `source` (a pexor.Subscriber, a capture reader, any iterable of
    pexor.Frame) to one pexor.Events(config) and yields its events, then,
    once the source has ended, the events of finish(): every object still
    live ends (stream-ended). A source that raises (a torn capture, a
    stream that broke off) gives finish()'s events too, then its error.

        for event in pexor.events(pexor.read_capture("capture.jsonl"), "zones.json"):
            ...

    `config` is the zones file's path or a dict of the same structure (or
    a pexor.Events to go on with); a wrong one raises ValueError here, before
    the first frame is read. Objects end when they have not been seen for
    end_after seconds of frame time, and only frames tell the time: a
    Subscriber for events asks for the frames without detections too
    (empty_hits=True)."""
    engine = config if isinstance(config, Events) else Events(config)
    return _events_of(source, engine)


def _events_of(source, engine):
    # A source that breaks off (a torn capture, a stream cut) still ends the
    # objects it showed, as pexor-events does, before its error is raised.
    frames = iter(source)
    while True:
        try:
            frame = next(frames)
        except StopIteration:
            break
        except Exception:
            yield from engine.finish()
            raise
        yield from engine.feed(frame)
    yield from engine.finish()


async def frames(subscriber):
    """The subscriber's frames for asyncio: an async iterator that waits
    for each frame on a thread of the loop's default executor, so that the
    event loop runs on meanwhile.

        async for frame in pexor.frames(sub):
            ...

    Leaving the loop early, or the task being cancelled, closes the
    subscriber (ending the subscription at the service)."""
    import asyncio

    loop = asyncio.get_running_loop()
    end = object()
    try:
        while True:
            frame = await loop.run_in_executor(None, next, subscriber, end)
            if frame is end:
                return
            yield frame
    finally:
        # The wait still running on an executor thread gives up first, here
        # on the loop: queued behind the waits of other subscribers, a
        # close() alone could wait for a free thread for ever. Then the
        # subscription ends off the loop, since that is a bus call.
        subscriber._stop_waiting()
        await asyncio.shield(loop.run_in_executor(None, subscriber.close))
