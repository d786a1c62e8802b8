"""The exceptions of pexor."""


class ServiceError(Exception):
    """The detection service, or the bus to it, failed a request.

    code -- the library's code: -2 InvalidSession, -4 InvalidChannel,
            -5 Unauthorized, -6 InvalidConfiguration, -7 the service's
            Internal error or a failure inside the library (no bus, no
            service, a broken stream), -1 an error the library does not know
    name -- the service's error name ("InvalidChannel", ...) where the
            library tells it, else None
    The message names the cause and carries the library's own lines.
    """

    def __init__(self, message, code=-7, name=None):
        super().__init__(message)
        self.code = code
        self.name = name


class CaptureError(ValueError):
    """A capture file that cannot be read as one: "PATH:LINE: REASON".

    path -- the file
    line -- the 1-based number of the line at fault
    """

    def __init__(self, message, path, line):
        super().__init__(message)
        self.path = path
        self.line = line
