#!/usr/bin/python3
"""POP3 peer for the fault cases of the POP-before-SMTP tests.

    pop3_peer.py --listen ADDR [--port N] --port-file FILE --record-dir DIR
                 --mode refuse|close|stall [--refusal LINE]

Python's standard library only; the options, the port file and the records
are those of peer_support.py. It behaves by --mode:
  refuse  greets, answers CAPA (USER only, no STLS, no SASL), takes USER and
          answers PASS, APOP and AUTH with --refusal (a -ERR line)
  close   closes every connection at once, without a greeting
  stall   accepts and never sends a byte; waits until the client goes away

Events: connected, closed.
"""

import sys

import peer_support


def serve(c, opts):
    if opts.mode == "close":
        return
    if opts.mode == "stall":
        c.wait_for_close()
        return
    c.send("+OK test POP3 peer ready\r\n")
    while True:
        line = c.take_until(b"\n")
        command = line.strip().split(b" ", 1)[0].upper()
        if command == b"CAPA":
            c.send("+OK capability list follows\r\nUSER\r\n.\r\n")
        elif command == b"USER":
            c.send("+OK send PASS\r\n")
        elif command in (b"PASS", b"APOP", b"AUTH"):
            c.send(opts.refusal + "\r\n")
        elif command == b"QUIT":
            c.send("+OK bye\r\n")
            return
        else:
            c.send("-ERR unknown command\r\n")


def main():
    p = peer_support.arguments(__doc__.splitlines()[0])
    p.add_argument("--mode", choices=["refuse", "close", "stall"], required=True)
    p.add_argument("--refusal", default="-ERR [AUTH] invalid user name or password")
    opts = p.parse_args()
    recorder = peer_support.Recorder(opts.record_dir)
    sock = peer_support.listen(opts)
    peer_support.announce(opts, sock)
    peer_support.serve_forever(sock, recorder, lambda c: serve(c, opts))


if __name__ == "__main__":
    sys.exit(main())
