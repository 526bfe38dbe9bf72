#!/usr/bin/python3
"""Local receivers for trying notifications: an HTTP receiver and an SMTP
receiver that keep the exact bytes of everything they receive.

  demo_receivers.py serve --out DIR [--http ADDR:PORT] [--smtp ADDR:PORT]
                          [--http-status CODE] [--ready-file FILE]
  demo_receivers.py show DIR

serve records each HTTP request as DIR/http-NNN.raw (request line, headers
and body as received) and answers it with CODE (default 200; 0 means: accept
the connection and never answer). It records each mail as DIR/smtp-NNN.eml
(the message data) with DIR/smtp-NNN.json (envelope sender and recipients).
Files appear whole (written aside, then renamed). Once both receivers listen
it writes FILE. It runs until SIGTERM or SIGINT.

show prints what the receivers got: the request line, headers and body of
each request; the envelope, headers and decoded text of each mail.

An IPv6 address is written in brackets: [2001:db8::1]:8080. Uses Python's
standard library and, for the SMTP receiver, aiosmtpd.
"""

import argparse
import email
import email.policy
import http
import json
import os
import signal
import socket
import socketserver
import sys
import threading

MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024


def parse_address(text):
    if text.startswith("["):
        host, sep, port = text[1:].partition("]:")
    else:
        host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit():
        raise argparse.ArgumentTypeError("expected ADDR:PORT, not %r" % text)
    return host, int(port)


class Recorder:
    """Numbers and stores what arrives, one file per item."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.lock = threading.Lock()
        self.counts = {}

    def next_name(self, kind):
        with self.lock:
            n = self.counts.get(kind, 0) + 1
            self.counts[kind] = n
        return os.path.join(self.out_dir, "%s-%03d" % (kind, n))

    @staticmethod
    def write(path, data):
        tmp = path + ".part"
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, path)


def say(text):
    print(text, flush=True)


# ---- HTTP ----------------------------------------------------------------------


class HttpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(30)
        try:
            raw = self.read_request(conn)
        except (OSError, ValueError) as e:
            say("http: bad request: %s" % e)
            return
        if raw is None:
            return
        base = self.server.recorder.next_name("http")
        Recorder.write(base + ".raw", raw)
        say("http: %s" % raw.split(b"\r\n", 1)[0].decode("latin-1"))

        status = self.server.status
        if status == 0:
            self.server.stopping.wait()  # hold the connection, never answer
            return
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        body = b"" if status in (204, 304) or status < 200 else ("%d %s\n" % (status, reason)).encode()
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        if status not in (204, 304) and status >= 200:
            head += "Content-Type: text/plain\r\nContent-Length: %d\r\n" % len(body)
        head += "Connection: close\r\n\r\n"
        conn.sendall(head.encode() + body)

    @staticmethod
    def read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None if not data else data
            data += chunk
            if len(data) > MAX_HEAD and b"\r\n\r\n" not in data:
                raise ValueError("header block too large")
        head, _, rest = data.partition(b"\r\n\r\n")
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        if headers.get(b"expect", b"").lower() == b"100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if b"chunked" in headers.get(b"transfer-encoding", b"").lower():
            while not (rest.startswith(b"0\r\n\r\n") or b"\r\n0\r\n\r\n" in rest):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
                if len(rest) > MAX_BODY:
                    raise ValueError("body too large")
        else:
            length = int(headers.get(b"content-length", b"0") or b"0")
            if length > MAX_BODY:
                raise ValueError("body too large")
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
        return head + b"\r\n\r\n" + rest


class HttpServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, address, recorder, status, stopping):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.recorder = recorder
        self.status = status
        self.stopping = stopping
        super().__init__(address, HttpHandler)


# ---- SMTP ----------------------------------------------------------------------


class MailHandler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_DATA(self, server, session, envelope):
        base = self.recorder.next_name("smtp")
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": list(envelope.rcpt_tos)}
        Recorder.write(base + ".json", json.dumps(meta).encode())
        Recorder.write(base + ".eml", envelope.original_content or b"")
        say("smtp: mail from %s to %s" % (envelope.mail_from, ", ".join(envelope.rcpt_tos)))
        return "250 OK"


def serve(args):
    os.makedirs(args.out, exist_ok=True)
    recorder = Recorder(args.out)
    stopping = threading.Event()

    def stop(signum, frame):
        stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    http_server = None
    controller = None
    if args.http:
        http_server = HttpServer(args.http, recorder, args.http_status, stopping)
        threading.Thread(target=http_server.serve_forever, daemon=True).start()
        say("http receiver on %s port %d" % args.http)
    if args.smtp:
        from aiosmtpd.controller import Controller

        controller = Controller(MailHandler(recorder), hostname=args.smtp[0], port=args.smtp[1])
        controller.start()
        say("smtp receiver on %s port %d" % args.smtp)
    if args.ready_file:
        Recorder.write(args.ready_file, b"ready\n")
    try:
        while not stopping.wait(3600):
            pass
    finally:
        if controller is not None:
            controller.stop()
        if http_server is not None:
            http_server.shutdown()
            http_server.server_close()
    return 0


# ---- show ------------------------------------------------------------------------


def show_text(data):
    text = data.decode("utf-8", errors="replace")
    for line in text.splitlines() or [""]:
        print("    " + line)


def show(args):
    names = sorted(os.listdir(args.dir))
    requests = [n for n in names if n.startswith("http-") and n.endswith(".raw")]
    mails = [n for n in names if n.startswith("smtp-") and n.endswith(".eml")]
    if not requests and not mails:
        print("(nothing was received)")
    for n in requests:
        with open(os.path.join(args.dir, n), "rb") as f:
            raw = f.read()
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        print("=== HTTP request %s ===" % n[5:8])
        print("  request line: " + lines[0])
        print("  headers:")
        for line in lines[1:]:
            print("    " + line)
        print("  body (%d bytes):" % len(body))
        show_text(body)
        print()
    for n in mails:
        with open(os.path.join(args.dir, n), "rb") as f:
            raw = f.read()
        meta_path = os.path.join(args.dir, n[:-4] + ".json")
        meta = {}
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                meta = json.load(f)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        head = raw.partition(b"\r\n\r\n")[0].decode("utf-8", errors="replace")
        print("=== Mail %s ===" % n[5:8])
        print("  envelope: from <%s> to %s" % (meta.get("mail_from", "?"),
                                               ", ".join("<%s>" % r for r in meta.get("rcpt_tos", []))))
        print("  headers as received:")
        for line in head.split("\r\n"):
            print("    " + line)
        print("  subject, decoded: %s" % msg.get("Subject", ""))
        try:
            text = msg.get_content()
        except (KeyError, LookupError, ValueError) as e:
            text = "(cannot decode: %s)" % e
        if isinstance(text, bytes):
            text = text.decode("utf-8", errors="replace")
        print("  text, decoded:")
        show_text(text.encode("utf-8"))
        print()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve", help="run the receivers")
    p.add_argument("--out", required=True, help="directory for what arrives")
    p.add_argument("--http", type=parse_address, help="ADDR:PORT of the HTTP receiver")
    p.add_argument("--smtp", type=parse_address, help="ADDR:PORT of the SMTP receiver")
    p.add_argument("--http-status", type=int, default=200, help="status of every answer; 0: never answer")
    p.add_argument("--ready-file", help="written once both receivers listen")
    p = sub.add_parser("show", help="print what the receivers got")
    p.add_argument("dir")
    args = parser.parse_args(argv)
    if args.command == "serve":
        if not args.http and not args.smtp:
            parser.error("serve needs --http, --smtp or both")
        return serve(args)
    return show(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
