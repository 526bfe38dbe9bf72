#!/usr/bin/python3
"""A peer for the fault cases (standard library only): HTTP (optionally over
TLS, also as a forwarding or CONNECT proxy), SMTP or POP3, whose behaviour a
test switches between sends.

    fault_peer.py --protocol http|smtp|pop3 --listen ADDR [--port N]
                  --port-file FILE --script FILE --record-dir DIR

The script is a JSON object, read again for every connection and (HTTP) for
every request, so that a test can replace it (atomically, by rename) to turn a
failing peer into a healthy one. The port is written to --port-file once the
socket listens.

HTTP script keys (all optional):
    tls           {"cert": PEM, "key": PEM}: TLS on every connection
    tls_fault     "handshake_cut": read the client's first TLS bytes, close;
                  "stall": accept and never send a byte
    status        response code (200); reason: its phrase
    headers       list of [name, value]
    header_lines  add this many extra lines "X-Filler-NNNNNN: <filler>"
                  of header_line_size bytes each (for very large headers)
    body          response body ("")
    location      Location header value
    proxy_auth    true: answer 407 with a Basic proxy challenge
    connect       "relay": a CONNECT request is answered with 200 and the
                  connection is relayed to the requested host and port
    fault         close_before_reply | close_in_status | close_in_headers |
                  close_in_body | malformed_status | trickle | stall |
                  stall_in_headers | reset_in_upload | endless_body
    trickle_ms    pause between the bytes of "trickle" (20)
    reset_after   body bytes to read before "reset_in_upload" resets (65536)
    endless_ms    pause between the body bytes of "endless_body" (1000)

SMTP script keys: stall (true: accept and never greet), greeting (a reply
instead of the 220 greeting, then close),
auth (true: offer AUTH PLAIN LOGIN), auth_reply ("235 2.7.0 Accepted"),
rcpt_reply, data_reply ("250 2.0.0 Queued"), close_in_data (close after this
many DATA bytes), and for slow readers of the data:
    data_chunk        read the data at most this many bytes at a time
    data_interval_ms  pause this long after each read of the data
    data_pause_after  stop reading the data after this many bytes
    resume_file       once this file exists the data is read at full speed
                      (a paused reader waits for it, for at most 120 s)
    rcvbuf            the connection's receive buffer (SO_RCVBUF), so that
                      the client's data waits in the client's own buffers

POP3 script keys: mode ("accept" | "refuse" | "close"), user, password.

Records in DIR, per connection N (from 1, in order of arrival):
    conn-N.raw     every byte the client sent (decrypted under TLS)
    conn-N.events  one line per event: connected, tls, tls-failed,
                   handshake-cut, reset, endless-bytes K, request,
                   headers-stalled,
                   greeting-refused, auth ok|refused, data-start,
                   data-paused, data-resumed, data-bytes N and
                   closed-in-data (the client ended the connection inside
                   the data, after N bytes of it), peer-closed-in-data,
                   message, replied CODE (the reply to the data), login
                   ok|refused, relay, closed
    request-NNNN   HTTP: each request exactly as received (head and body)
    msg-K.data     SMTP: the DATA bytes of message K up to the end marker
    connections    the number of connections accepted
The record files are written by rename, except the appended conn-N files.
"""

import argparse
import http
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
STATE = {"connections": 0, "requests": 0, "messages": 0}


class ClientGone(Exception):
    pass


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Recorder:
    def __init__(self, directory):
        self.dir = directory

    def path(self, name):
        return os.path.join(self.dir, name)

    def new_connection(self):
        with LOCK:
            STATE["connections"] += 1
            n = STATE["connections"]
            write_atomic(self.path("connections"), str(n).encode())
        return n

    def append(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        with LOCK, open(self.path(name), "ab") as f:
            f.write(data)

    def event(self, conn, text):
        self.append("conn-%d.events" % conn, text + "\n")

    def request(self, raw):
        with LOCK:
            STATE["requests"] += 1
            write_atomic(self.path("request-%04d" % STATE["requests"]), raw)

    def message(self, data):
        with LOCK:
            STATE["messages"] += 1
            write_atomic(self.path("msg-%d.data" % STATE["messages"]), data)


class Conn:
    """A client connection that records every byte it receives."""

    def __init__(self, sock, rec, number):
        self.sock = sock
        self.rec = rec
        self.number = number
        self.buf = bytearray()

    def event(self, text):
        self.rec.event(self.number, text)

    def recv_some(self, n=65536):
        data = self.sock.recv(n)
        if not data:
            raise ClientGone()
        self.rec.append("conn-%d.raw" % self.number, data)
        return data

    def fill(self):
        self.buf += self.recv_some()

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def take_until(self, marker):
        start = 0
        while marker not in self.buf[start:]:
            start = max(0, len(self.buf) - len(marker) + 1)
            self.fill()
        i = self.buf.index(marker, start) + len(marker)
        out = bytes(self.buf[:i])
        del self.buf[:i]
        return out

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def reset(self):
        """Closes with a reset instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.event("reset")
        self.sock.close()

    def wait_for_close(self):
        try:
            while True:
                self.recv_some()
        except (ClientGone, OSError):
            pass


def load_script(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# ---- HTTP ---------------------------------------------------------------------


def read_http_request(c):
    head = c.take_until(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    method = parts[0]
    target = parts[1] if len(parts) > 1 else "/"
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), v.strip())
    return head, method, target, headers


def read_http_body(c, headers):
    if "chunked" in headers.get("transfer-encoding", "").lower():
        raw = b""
        while True:
            size_line = c.take_until(b"\r\n")
            raw += size_line
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while True:
                    trailer = c.take_until(b"\r\n")
                    raw += trailer
                    if trailer == b"\r\n":
                        return raw
            raw += c.take(size + 2)
    return c.take(int(headers.get("content-length", "0") or "0"))


def relay(c, target):
    host, _, port = target.rpartition(":")
    host = host.strip("[]")
    upstream = socket.create_connection((host, int(port)), timeout=30)
    upstream.settimeout(None)
    c.send("HTTP/1.1 200 Connection established\r\n\r\n")
    c.event("relay")

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    if c.buf:
        upstream.sendall(bytes(c.buf))
        c.buf.clear()
    t = threading.Thread(target=pump, args=(upstream, c.sock), daemon=True)
    t.start()
    pump(c.sock, upstream)
    t.join(30)
    upstream.close()


def http_reply(script, method):
    status = int(script.get("status", 200))
    reason = script.get("reason")
    if script.get("proxy_auth"):
        status, reason = 407, "Proxy Authentication Required"
    if reason is None:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
    status_line = "HTTP/1.1 %d %s" % (status, reason)
    if script.get("fault") == "malformed_status":
        status_line = script.get("status_line", "HTPT/1.1 200 OK")
    head = [status_line]
    head.extend("%s: %s" % (k, v) for k, v in script.get("headers", []))
    if script.get("proxy_auth"):
        head.append('Proxy-Authenticate: Basic realm="fault-proxy"')
    if "location" in script:
        head.append("Location: %s" % script["location"])
    size = int(script.get("header_line_size", 1000))
    for i in range(int(script.get("header_lines", 0))):
        name = "X-Filler-%06d: " % i
        head.append(name + "f" * max(0, size - len(name) - 2))
    body = script.get("body", "").encode("utf-8")
    if script.get("fault") == "endless_body":
        head.append("Content-Length: 1000000000")
    elif status != 204 and status != 304 and status >= 200:
        head.append("Content-Length: %d" % len(body))
    text = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
    return text, (b"" if method == "HEAD" else body), status_line


def serve_http(c, script_path):
    script = load_script(script_path)
    tls = script.get("tls")
    if tls:
        fault = script.get("tls_fault")
        if fault == "stall":
            c.wait_for_close()
            return
        if fault == "handshake_cut":
            c.recv_some()
            c.event("handshake-cut")
            return
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls["cert"], tls["key"])
        try:
            c.sock = ctx.wrap_socket(c.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            c.event("tls-failed %s" % type(e).__name__)
            return
        c.event("tls")
    while True:
        head, method, target, headers = read_http_request(c)
        c.event("request")
        script = load_script(script_path)
        fault = script.get("fault")
        if method == "CONNECT" and script.get("connect") == "relay" and not script.get("proxy_auth"):
            c.rec.request(head)
            relay(c, target)
            return
        if fault == "reset_in_upload":
            want = int(script.get("reset_after", 65536))
            got = len(c.buf)
            while got < want:
                got += len(c.recv_some())
            c.rec.request(head)
            c.reset()
            return
        raw = head + (b"" if method == "CONNECT" else read_http_body(c, headers))
        c.rec.request(raw)
        if fault == "stall":
            c.wait_for_close()
            return
        if fault == "close_before_reply":
            return
        reply_head, body, status_line = http_reply(script, method)
        reply = reply_head + body
        if fault == "close_in_status":
            c.send(reply[:min(len(status_line) // 2, 6)])
            return
        if fault == "close_in_headers":
            c.send(reply[:reply.index(b"\r\n") + 2 + 4])
            return
        if fault == "stall_in_headers":
            # The status line and a whole header line; the block never ends.
            c.send(reply[:reply.index(b"\r\n", reply.index(b"\r\n") + 2) + 2])
            c.event("headers-stalled")
            c.wait_for_close()
            return
        if fault == "close_in_body":
            if len(body) < 2:
                raise ValueError("close_in_body needs a body of two bytes or more")
            c.send(reply[:len(reply) - len(body) // 2])
            return
        if fault == "trickle":
            pause = script.get("trickle_ms", 20) / 1000.0
            for i in range(len(reply)):
                c.send(reply[i:i + 1])
                time.sleep(pause)
        elif fault == "endless_body":
            c.send(reply_head)
            pause = script.get("endless_ms", 1000) / 1000.0
            sent = 0
            while True:
                c.send(b"e")
                sent += 1
                c.event("endless-bytes %d" % sent)
                time.sleep(pause)
        else:
            c.send(reply)
        if method == "CONNECT" or headers.get("connection", "").lower() == "close":
            return


# ---- SMTP ---------------------------------------------------------------------


def serve_smtp(c, script_path):
    script = load_script(script_path)
    if script.get("rcvbuf"):
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(script["rcvbuf"]))
    if script.get("stall"):
        c.wait_for_close()
        return
    greeting = script.get("greeting")
    if greeting:
        c.send(greeting + "\r\n")
        c.event("greeting-refused")
        return
    c.send("220 fault.test ESMTP fault peer\r\n")
    while True:
        line = c.take_until(b"\r\n")
        words = line.decode("latin-1").strip().split(" ", 1)
        verb = words[0].upper()
        arg = words[1] if len(words) > 1 else ""
        if verb in ("EHLO", "HELO"):
            lines = ["fault.test"]
            if script.get("auth"):
                lines.append("AUTH PLAIN LOGIN")
            lines.append("8BITMIME")
            c.send("".join("250%s%s\r\n" % ("-" if i < len(lines) - 1 else " ", l)
                           for i, l in enumerate(lines)))
        elif verb == "AUTH":
            mech = arg.split(" ")
            if mech[0].upper() == "PLAIN" and len(mech) == 1:
                c.send("334 \r\n")
                c.take_until(b"\r\n")
            elif mech[0].upper() == "LOGIN":
                if len(mech) == 1:
                    c.send("334 VXNlcm5hbWU6\r\n")
                    c.take_until(b"\r\n")
                c.send("334 UGFzc3dvcmQ6\r\n")
                c.take_until(b"\r\n")
            reply = script.get("auth_reply", "235 2.7.0 Accepted")
            c.event("auth %s" % ("ok" if reply.startswith("2") else "refused"))
            c.send(reply + "\r\n")
        elif verb in ("MAIL", "RSET", "NOOP"):
            c.send("250 2.0.0 OK\r\n")
        elif verb == "RCPT":
            c.send(script.get("rcpt_reply", "250 2.1.5 OK") + "\r\n")
        elif verb == "DATA":
            c.send("354 End data with <CR><LF>.<CR><LF>\r\n")
            c.event("data-start")
            limit = script.get("close_in_data")
            chunk = int(script.get("data_chunk", 65536))
            interval = script.get("data_interval_ms", 0) / 1000.0
            pause_after = script.get("data_pause_after")
            resume = script.get("resume_file")
            data = bytearray()
            searched = 0
            while True:
                if data.startswith(b".\r\n"):
                    end = 0
                    break
                pos = data.find(b"\r\n.\r\n", max(0, searched - 4))
                if pos >= 0:
                    end = pos + 2
                    break
                searched = len(data)
                if limit is not None and len(data) >= limit:
                    c.event("peer-closed-in-data")
                    return
                if c.buf:
                    data += c.buf
                    c.buf.clear()
                    continue
                released = resume is not None and os.path.exists(resume)
                if not released and pause_after is not None and len(data) >= pause_after:
                    c.event("data-paused")
                    deadline = time.monotonic() + 120
                    while (resume is None or not os.path.exists(resume)) and time.monotonic() < deadline:
                        time.sleep(0.02)
                    c.event("data-resumed")
                    pause_after = None
                    continue
                try:
                    data += c.recv_some(65536 if released else chunk)
                except (ClientGone, OSError):
                    c.event("data-bytes %d" % len(data))
                    c.event("closed-in-data")
                    raise
                if interval and not released:
                    time.sleep(interval)
            c.buf = bytearray(data[end + 3:])
            data = bytes(data)
            c.rec.message(data[:end])
            c.event("message")
            reply = script.get("data_reply", "250 2.0.0 Queued")
            c.send(reply + "\r\n")
            c.event("replied %s" % reply[:3])
        elif verb == "QUIT":
            c.send("221 2.0.0 Bye\r\n")
            return
        else:
            c.send("502 5.5.2 Command not recognised\r\n")


# ---- POP3 ---------------------------------------------------------------------


def serve_pop3(c, script_path):
    script = load_script(script_path)
    mode = script.get("mode", "accept")
    if mode == "close":
        return
    c.send("+OK fault POP3 peer ready\r\n")
    user = None
    while True:
        line = c.take_until(b"\r\n").decode("latin-1").strip()
        words = line.split(" ", 1)
        verb = words[0].upper()
        arg = words[1] if len(words) > 1 else ""
        if verb == "CAPA":
            c.send("+OK capability list follows\r\nUSER\r\n.\r\n")
        elif verb == "USER":
            user = arg
            c.send("+OK send PASS\r\n")
        elif verb == "PASS":
            ok = mode == "accept" and user == script.get("user") and arg == script.get("password")
            c.event("login %s" % ("ok" if ok else "refused"))
            c.send("+OK logged in\r\n" if ok else "-ERR [AUTH] invalid user name or password\r\n")
        elif verb == "LIST":
            c.send("+OK 0 messages\r\n.\r\n")
        elif verb == "STAT":
            c.send("+OK 0 0\r\n")
        elif verb == "QUIT":
            c.send("+OK bye\r\n")
            return
        else:
            c.send("-ERR unknown command\r\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--protocol", choices=["http", "smtp", "pop3"], required=True)
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--record-dir", required=True)
    opts = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    os.makedirs(opts.record_dir, exist_ok=True)
    rec = Recorder(opts.record_dir)
    serve = {"http": serve_http, "smtp": serve_smtp, "pop3": serve_pop3}[opts.protocol]

    family = socket.AF_INET6 if ":" in opts.listen else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        srv.bind((opts.listen, opts.port))
    except OSError as e:
        print("fault_peer: cannot bind %s port %d: %s" % (opts.listen, opts.port, e), file=sys.stderr)
        return 3
    srv.listen(64)
    write_atomic(opts.port_file, b"%d\n" % srv.getsockname()[1])

    def handle(sock):
        c = Conn(sock, rec, rec.new_connection())
        c.event("connected")
        try:
            serve(c, opts.script)
        except (ClientGone, OSError, ValueError) as e:
            if not isinstance(e, ClientGone):
                print("fault_peer: connection %d: %s" % (c.number, e), file=sys.stderr, flush=True)
        finally:
            try:
                c.sock.close()
            except OSError:
                pass
            c.event("closed")

    while True:
        sock, _ = srv.accept()
        threading.Thread(target=handle, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
