#!/usr/bin/python3
"""The mail peer of the benchmarks: aiosmtpd on one address and port that
accepts every message and keeps nothing, so that both sides of a comparison
pay the same, small cost at the peer.

    smtp_sink.py --addr 198.18.0.1 --port 2525
    smtp_sink.py --addr 198.18.0.1 --port 4650 --tls implicit --cert C --key K
    smtp_sink.py --addr 198.18.0.1 --port 5870 --tls starttls --cert C --key K

With --tls implicit every connection starts with the TLS handshake (SMTPS);
with --tls starttls the sink offers STARTTLS and requires it before MAIL.
Runs until SIGTERM or SIGINT. Prints one line with the number of messages
and connections it served when it ends.
"""

import argparse
import asyncio
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self):
        self.messages = 0

    async def handle_DATA(self, server, session, envelope):
        self.messages += 1
        return "250 OK"


async def serve(addr, port, tls, context):
    loop = asyncio.get_running_loop()
    sink = Sink()
    connections = 0
    starttls = tls == "starttls"

    def factory():
        nonlocal connections
        connections += 1
        # A fixed host name: without one aiosmtpd looks up the machine's
        # name for every connection.
        return SMTP(sink, hostname="bench.test", ident="bench sink",
                    tls_context=context if starttls else None, require_starttls=starttls)

    server = await loop.create_server(factory, host=addr, port=port, reuse_address=True,
                                      ssl=context if tls == "implicit" else None)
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
    parser.add_argument("--tls", choices=("none", "implicit", "starttls"), default="none")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    asyncio.run(serve(args.addr, args.port, args.tls, context))
    return 0


if __name__ == "__main__":
    sys.exit(main())
