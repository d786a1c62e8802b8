from os import PathLike
from typing import Any, AsyncIterator, Iterable, Iterator, Optional, Union

from ._pexor import (
    LIBRARY_VERSION as LIBRARY_VERSION,
    NAN as NAN,
    WAKE_SIGNAL as WAKE_SIGNAL,
    CaptureReader as CaptureReader,
    Detection as Detection,
    Event as Event,
    Events as Events,
    Frame as Frame,
    Subscriber as Subscriber,
    service_version as service_version,
)

class ServiceError(Exception):
    code: int
    name: Optional[str]
    def __init__(self, message: str, code: int = -7, name: Optional[str] = None) -> None: ...

class CaptureError(ValueError):
    path: str
    line: int
    def __init__(self, message: str, path: str, line: int) -> None: ...

def read_capture(path: Union[str, bytes, PathLike[str], PathLike[bytes]]) -> CaptureReader: ...
def events(
    source: Iterable[Frame],
    config: Union[str, bytes, PathLike[str], PathLike[bytes], dict[str, Any], Events],
) -> Iterator[Event]: ...
def frames(subscriber: Subscriber) -> AsyncIterator[Frame]: ...
