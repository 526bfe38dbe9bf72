#!/usr/bin/python3
"""POP3 peer for the fault cases of the POP-before-SMTP tests.

Python's standard library only. Listens on one address (port 0 picks a free
one, written to --port-file once the socket listens) and behaves by --mode:
  refuse  greets, answers CAPA (USER only, no STLS, no SASL), takes USER and
          answers PASS, APOP and AUTH with --refusal (a -ERR line)
  close   closes every connection at once, without a greeting
  stall   accepts and never sends a byte; waits until the client goes away

Records in --record-dir, per connection N (numbered from 1):
  conn-N.dialogue  the raw bytes of every line the client sent
  conn-N.events    connected, closed
"""

import argparse
import os
import socket
import socketserver
import sys
import threading


class Recorder:
    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.connections = 0

    def new_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def append(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        with self.lock, open(os.path.join(self.dir, name), "ab") as f:
            f.write(data)

    def event(self, conn, text):
        self.append("conn-%d.events" % conn, text + "\n")


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        opts = self.server.opts
        rec = self.server.recorder
        conn = rec.new_connection()
        rec.event(conn, "connected")
        try:
            if opts.mode == "close":
                return
            if opts.mode == "stall":
                # Read (and record) until the client closes; never answer.
                while True:
                    data = self.request.recv(4096)
                    if not data:
                        return
                    rec.append("conn-%d.dialogue" % conn, data)
            self.send("+OK test POP3 peer ready")
            while True:
                line = self.rfile.readline(4096)
                if not line:
                    return
                rec.append("conn-%d.dialogue" % conn, line)
                command = line.strip().split(b" ", 1)[0].upper()
                if command == b"CAPA":
                    self.send("+OK capability list follows\r\nUSER\r\n.")
                elif command == b"USER":
                    self.send("+OK send PASS")
                elif command in (b"PASS", b"APOP", b"AUTH"):
                    self.send(opts.refusal)
                elif command == b"QUIT":
                    self.send("+OK bye")
                    return
                else:
                    self.send("-ERR unknown command")
        except OSError:
            pass
        finally:
            rec.event(conn, "closed")

    def send(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", required=True)
    p.add_argument("--record-dir", required=True)
    p.add_argument("--mode", choices=["refuse", "close", "stall"], required=True)
    p.add_argument("--refusal", default="-ERR [AUTH] invalid user name or password")
    opts = p.parse_args()
    os.makedirs(opts.record_dir, exist_ok=True)

    if ":" in opts.listen:
        Server.address_family = socket.AF_INET6
    server = Server((opts.listen, opts.port), Handler)
    server.opts = opts
    server.recorder = Recorder(opts.record_dir)
    port = server.server_address[1]
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, opts.port_file)
    print("pop3 peer (%s) listening on %s port %d" % (opts.mode, opts.listen, port), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
