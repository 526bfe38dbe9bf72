#!/usr/bin/python3
"""The mail peer of the benchmarks: aiosmtpd on one address and port that
accepts every message and keeps nothing, so that both sides of a comparison
pay the same, small cost at the peer.

    smtp_sink.py --addr 198.18.0.1 --port 2525

Runs until SIGTERM or SIGINT. Prints one line with the number of messages
and connections it served when it ends.
"""

import argparse
import asyncio
import signal
import sys

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self):
        self.messages = 0

    async def handle_DATA(self, server, session, envelope):
        self.messages += 1
        return "250 OK"


async def serve(addr, port):
    loop = asyncio.get_running_loop()
    sink = Sink()
    connections = 0

    def factory():
        nonlocal connections
        connections += 1
        # A fixed host name: without one aiosmtpd looks up the machine's
        # name for every connection.
        return SMTP(sink, hostname="bench.test", ident="bench sink")

    server = await loop.create_server(factory, host=addr, port=port, reuse_address=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()
    print("smtp sink: %d messages on %d connections" % (sink.messages, connections), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--addr", required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    asyncio.run(serve(args.addr, args.port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
