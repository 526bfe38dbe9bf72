#!/usr/bin/python3
"""A greylisting policy service for Postfix (its policy delegation protocol:
attribute lines "name=value", a blank line ends a request; the reply is
"action=..." and a blank line). Standard library only.

    greylist_policy.py --listen ADDR [--port N] --port-file FILE --record-dir DIR
                       [--reply "450 4.2.0 Greylisted, try again later"]

The options, the port file and the records are those of peer_support.py.
The first request for a pair of sender and recipient (at RCPT, or any
protocol_state) gets "action=REPLY", every later one "action=DUNNO", so that
Postfix goes on with its other checks: the first attempt of a mail is
deferred, the next is taken. Postfix keeps its connection to the service and
sends many requests over it.

Records, besides those of every peer: decision-NNNN.json (from 0001) for
each request, {"sender", "recipient", "client_address", "protocol_state",
"action", "time" (CLOCK_MONOTONIC seconds)}.
"""

import json
import os
import signal
import threading
import time

import peer_support


class Policy:
    def __init__(self, reply, recorder):
        self.reply = reply
        self.rec = recorder
        self.seen = set()
        self.decisions = 0
        self.lock = threading.Lock()

    def decide(self, attrs):
        key = (attrs.get("sender", ""), attrs.get("recipient", ""))
        with self.lock:
            first = key not in self.seen
            self.seen.add(key)
            action = self.reply if first else "DUNNO"
            self.decisions += 1
            number = self.decisions
        peer_support.write_atomic(
            self.rec.path("decision-%04d.json" % number),
            json.dumps({"sender": key[0], "recipient": key[1],
                        "client_address": attrs.get("client_address", ""),
                        "protocol_state": attrs.get("protocol_state", ""),
                        "action": action, "time": time.monotonic()}) + "\n")
        return action

    def serve(self, c):
        while True:
            attrs = {}
            while True:
                line = c.take_until(b"\n").rstrip(b"\r\n").decode("utf-8", "replace")
                if not line:
                    break
                name, _, value = line.partition("=")
                attrs[name] = value
            if not attrs:
                continue
            c.send("action=%s\n\n" % self.decide(attrs))


def main():
    ap = peer_support.arguments(__doc__.splitlines()[0])
    ap.add_argument("--reply", default="450 4.2.0 Greylisted, try again later")
    opts = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    recorder = peer_support.Recorder(opts.record_dir)
    policy = Policy(opts.reply, recorder)
    sock = peer_support.listen(opts)
    peer_support.announce(opts, sock)
    peer_support.serve_forever(sock, recorder, policy.serve)


if __name__ == "__main__":
    main()
