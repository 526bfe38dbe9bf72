#!/usr/bin/python3
"""A strict HTTP/1.1 server built on h11 (Debian's python3-h11), for
requests that a server which checks the protocol must accept.

    h11_peer.py --listen ADDR [--port N] --port-file FILE --record-dir DIR

The options, the port file and the records are those of peer_support.py.
h11 parses every request; one it accepts is recorded (request-NNNN: the
bytes of that request as received) and answered with 200 and an empty
body, with the event "target TARGET" (the request target as h11 read it).
One it refuses gets a 400 reply whose body is h11's complaint and the
connection is closed, with the event "rejected: COMPLAINT". Events besides
those of every peer: target, rejected.
"""

import os
import signal

import h11

import peer_support


def reject(c, complaint):
    c.event("rejected: " + complaint)
    body = complaint.encode("utf-8", "replace")
    c.send(("%s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (peer_support.status_line(400), len(body))).encode("latin-1") + body)


def serve(c, rec):
    conn = h11.Connection(h11.SERVER)
    raw = bytearray()  # the bytes of the request being read
    while True:
        try:
            event = conn.next_event()
        except h11.RemoteProtocolError as e:
            reject(c, str(e))
            return
        if event is h11.NEED_DATA:
            data = c.recv_some()
            raw += data
            conn.receive_data(data)
        elif isinstance(event, h11.Request):
            c.event("request")
            c.event("target " + event.target.decode("latin-1"))
        elif isinstance(event, h11.EndOfMessage):
            # curl sends one request at a time on a connection: what came
            # so far is this request, and nothing of the next.
            rec.request(bytes(raw))
            raw.clear()
            reply = conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
            c.send(reply + conn.send(h11.EndOfMessage()))
            if conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                return
            conn.start_next_cycle()
        elif isinstance(event, h11.ConnectionClosed):
            return


def main():
    opts = peer_support.arguments(__doc__.splitlines()[0]).parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    rec = peer_support.Recorder(opts.record_dir)
    sock = peer_support.listen(opts)
    peer_support.announce(opts, sock)
    peer_support.serve_forever(sock, rec, lambda c: serve(c, rec))


if __name__ == "__main__":
    main()
