#!/usr/bin/python3
"""A name server that reads every query and never answers (standard library
only), for lookups that hang.

    silent_dns.py --listen ADDR [--port 53] --port-file FILE --record FILE

The port is written to --port-file once the socket is bound; the name of
every query is appended to --record, one line each.
"""

import argparse
import os
import signal
import socket
import sys


def query_name(packet):
    labels = []
    i = 12  # after the header
    while i < len(packet) and packet[i] != 0:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return ".".join(labels)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--port-file", required=True)
    p.add_argument("--record", required=True)
    opts = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    family = socket.AF_INET6 if ":" in opts.listen else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    try:
        sock.bind((opts.listen, opts.port))
    except OSError as e:
        print("silent_dns: cannot bind %s port %d: %s" % (opts.listen, opts.port, e), file=sys.stderr)
        return 3
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % sock.getsockname()[1])
    os.replace(tmp, opts.port_file)
    while True:
        packet, _ = sock.recvfrom(4096)
        with open(opts.record, "a") as f:
            f.write(query_name(packet) + "\n")


if __name__ == "__main__":
    sys.exit(main())
