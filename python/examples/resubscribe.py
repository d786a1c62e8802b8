#!/usr/bin/python3
"""Follow the detection service across its restarts: when a stream ends
(the service stopped, or ended it), subscribe again once the service is
back. Prints one line per stream: its number and how many frames it had.

    resubscribe.py [--channel N] [--max-streams N]
"""

import argparse
import time

import pexor


def wait_for_service(poll=0.1):
    """Until the service answers; a few tries a second."""
    while True:
        try:
            return pexor.service_version()
        except pexor.ServiceError:
            time.sleep(poll)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--channel", type=int, default=0)
    parser.add_argument("--max-streams", type=int, default=0, help="stop after N streams (0: never)")
    args = parser.parse_args()

    streams = 0
    try:
        while args.max_streams == 0 or streams < args.max_streams:
            wait_for_service()
            try:
                with pexor.Subscriber(channel=args.channel) as sub:
                    count = sum(1 for _ in sub)
            except pexor.ServiceError as error:
                # Gone between the version and the subscription, or the
                # stream broke off: try again.
                print("subscription failed:", error.name or error.code, flush=True)
                continue
            streams += 1
            print("stream %d: %d frames" % (streams, count), flush=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
