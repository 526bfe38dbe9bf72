#!/usr/bin/python3
"""The scriptable HTTP/1.1 server of http_peer.py over TLS (standard library only).

    https_peer.py --addr 198.18.0.1 --port 0 --port-file FILE --cert CERT --key KEY
                  --script script.json --record DIR

Script, routes and records are those of http_peer.py; every connection is
counted when accepted, before its handshake, and served after it. A
connection whose handshake fails is counted and dropped. "@SELF@" in a
route's "location" stands for this server's own base URL
("https://198.18.0.1:PORT"), which the script cannot know beforehand.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_peer  # noqa: E402


def serve_tls(peer, context, conn):
    conn.settimeout(20)
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    tls.settimeout(None)
    http_peer.Connection(peer, tls).serve()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port-file")
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        peer = http_peer.Peer(json.load(f), args.record)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    family = socket.AF_INET6 if ":" in args.addr else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        srv.bind((args.addr, args.port))
    except OSError as e:
        print("https_peer: cannot bind %s port %d: %s" % (args.addr, args.port, e),
              file=sys.stderr)
        sys.exit(3)
    srv.listen(64)
    host = args.addr if family == socket.AF_INET else "[%s]" % args.addr
    base = "https://%s:%d" % (host, srv.getsockname()[1])
    for route in list(peer.routes.values()) + [peer.default]:
        if isinstance(route.get("location"), str):
            route["location"] = route["location"].replace("@SELF@", base)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % srv.getsockname()[1])
        os.rename(tmp, args.port_file)
    while True:
        conn, _ = srv.accept()
        peer.count_connection()
        threading.Thread(target=serve_tls, args=(peer, context, conn), daemon=True).start()


if __name__ == "__main__":
    main()
