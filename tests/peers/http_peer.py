#!/usr/bin/python3
"""A scriptable HTTP/1.1 server for the delivery tests (standard library only).

    http_peer.py --addr 198.18.0.1 --port 8080 --script script.json --record DIR
    http_peer.py --addr 198.18.0.1 --port 0 --port-file FILE ...   (the port the
        system chose is written to FILE once the server listens)

The script is a JSON object:

    {"routes": {"/path": ROUTE, "/prefix/*": ROUTE, ...}, "default": ROUTE,
     "stall_on_connect": false}

With "stall_on_connect" true every connection is accepted, counted and held
open without reading a byte or replying.

A request is matched on its path (the query left out): first exactly, then
against the keys ending in "*" as prefixes (longest first), else "default"
(itself 404 when missing). A ROUTE is an object with these optional keys:

    status        response code (200)
    reason        reason phrase (the standard one for the code)
    headers       list of [name, value] pairs
    body          response body text ("")
    set_cookie    list of Set-Cookie values
    location      Location header value (for redirects)
    auth          {"scheme": "basic" | "digest", "user": U, "password": P,
                   "realm": R}: a request without valid credentials gets a
                  401 with the challenge (digest: RFC 7616, MD5, qop=auth)
    delay_ms      wait this long before replying
    close         true: reply with "Connection: close" and close
    drop_after_reply  true: reply as if the connection stayed open, then
                  close it silently (a server ending an idle connection)
    fault         one of
        close_before_reply  read the request, close without a reply
        close_in_status     send part of the status line, close
        close_in_headers    send the status line and part of a header, close
        close_in_body       announce the body, send part of it, close
        stall               read the request, never reply (until the client
                            goes away)
        trickle             send the reply a byte at a time, trickle_ms apart
        huge_headers        add a header of huge_size bytes (200000)
        malformed_status    send status_line ("HTPT/1.1 200 OK") as the
                            status line
    trickle_ms    pause between bytes for "trickle" (50)
    huge_size     size of the extra header for "huge_headers"
    status_line   the status line text for "malformed_status"

Records: each request, exactly as received (request line, header lines, blank
line, body; a chunked body with its framing), goes to DIR/request-NNNN before
the reply is sent; DIR/connections holds the number of accepted connections.
Both are written atomically (temporary file and rename).
"""

import argparse
import base64
import hashlib
import http
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time

LOCK = threading.Lock()
STATE = {"connections": 0, "requests": 0}


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Peer:
    def __init__(self, script, record_dir):
        self.routes = script.get("routes", {})
        self.default = script.get("default", {"status": 404})
        self.stall_on_connect = script.get("stall_on_connect", False)
        self.record_dir = record_dir
        self.prefixes = sorted(
            (k for k in self.routes if k.endswith("*")), key=len, reverse=True)

    def route_for(self, target):
        path = target.split("?", 1)[0]
        if path in self.routes:
            return self.routes[path]
        for p in self.prefixes:
            if path.startswith(p[:-1]):
                return self.routes[p]
        return self.default

    def count_connection(self):
        with LOCK:
            STATE["connections"] += 1
            write_atomic(os.path.join(self.record_dir, "connections"),
                         str(STATE["connections"]).encode())

    def record(self, raw):
        with LOCK:
            STATE["requests"] += 1
            name = "request-%04d" % STATE["requests"]
            write_atomic(os.path.join(self.record_dir, name), raw)


class ClientGone(Exception):
    pass


class Connection:
    def __init__(self, peer, sock):
        self.peer = peer
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ClientGone()
        self.buf += data

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def take_line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        i = self.buf.index(b"\r\n") + 2
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_request(self):
        """Returns (raw bytes, method, target, headers dict lower-cased)."""
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        end = self.buf.index(b"\r\n\r\n") + 4
        head, self.buf = self.buf[:end], self.buf[end:]
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        method = parts[0]
        target = parts[1] if len(parts) > 1 else "/"
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.setdefault(k.strip().lower(), v.strip())
        raw = head
        if headers.get("expect", "").lower() == "100-continue":
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if "chunked" in headers.get("transfer-encoding", "").lower():
            while True:
                size_line = self.take_line()
                raw += size_line
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:
                        trailer = self.take_line()
                        raw += trailer
                        if trailer == b"\r\n":
                            break
                    break
                raw += self.take(size + 2)
        elif "content-length" in headers:
            raw += self.take(int(headers["content-length"]))
        return raw, method, target, headers

    def serve(self):
        try:
            while True:
                if self.handle_one():
                    break
        except (ClientGone, ConnectionError, OSError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def wait_for_close(self):
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def handle_one(self):
        """Serves one request; True when the connection is to be closed."""
        raw, method, target, headers = self.read_request()
        route = self.peer.route_for(target)
        self.peer.record(raw)
        fault = route.get("fault")
        if fault == "stall":
            self.wait_for_close()
            return True
        if fault == "close_before_reply":
            return True
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)

        status = route.get("status", 200)
        reason = route.get("reason")
        extra = [tuple(h) for h in route.get("headers", [])]
        body = route.get("body", "").encode("utf-8")
        auth = route.get("auth")
        if auth and not authorised(auth, method, target, headers):
            status, reason = 401, "Unauthorized"
            extra = [("WWW-Authenticate", challenge(auth))]
            body = b"authorisation required\n"
        else:
            for c in route.get("set_cookie", []):
                extra.append(("Set-Cookie", c))
            if "location" in route:
                extra.append(("Location", route["location"]))
        if reason is None:
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = "Status"
        status_line = "HTTP/1.1 %d %s" % (status, reason)
        if fault == "malformed_status":
            status_line = route.get("status_line", "HTPT/1.1 200 OK")
        if fault == "huge_headers":
            extra.append(("X-Huge", "h" * int(route.get("huge_size", 200000))))
        close = bool(route.get("close")) or \
            headers.get("connection", "").lower() == "close"
        head = [status_line]
        head.extend("%s: %s" % (k, v) for k, v in extra)
        if status != 204 and status != 304 and status >= 200:
            head.append("Content-Length: %d" % len(body))
        if close:
            head.append("Connection: close")
        reply = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
        if method == "HEAD":
            reply = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")

        if fault == "close_in_status":
            self.sock.sendall(reply[:min(len(status_line) // 2, 6)])
            return True
        if fault == "close_in_headers":
            cut = reply.index(b"\r\n") + 2 + 4
            self.sock.sendall(reply[:cut])
            return True
        if fault == "close_in_body":
            if len(body) < 2:
                body = b"partial body that never ends\n"
                head = [h for h in head if not h.startswith("Content-Length")]
                head.append("Content-Length: %d" % len(body))
                reply = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
            self.sock.sendall(reply[:len(reply) - len(body) // 2])
            return True
        if fault == "trickle":
            pause = route.get("trickle_ms", 50) / 1000.0
            for i in range(len(reply)):
                self.sock.sendall(reply[i:i + 1])
                time.sleep(pause)
        else:
            self.sock.sendall(reply)
        return close or bool(route.get("drop_after_reply"))


def parse_auth_params(text):
    out = {}
    for m in re.finditer(r'(\w+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', text):
        out[m.group(1).lower()] = m.group(2) if m.group(2) is not None else m.group(3)
    return out


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def challenge(auth):
    realm = auth.get("realm", "notify-test")
    if auth.get("scheme", "basic") == "digest":
        return ('Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"'
                % (realm, secrets.token_hex(16), secrets.token_hex(8)))
    return 'Basic realm="%s"' % realm


def authorised(auth, method, target, headers):
    value = headers.get("authorization", "")
    user, password = auth.get("user", ""), auth.get("password", "")
    realm = auth.get("realm", "notify-test")
    if auth.get("scheme", "basic") == "digest":
        if not value.lower().startswith("digest "):
            return False
        p = parse_auth_params(value[7:])
        if p.get("username") != user or p.get("realm") != realm:
            return False
        if p.get("uri") != target:
            return False
        if p.get("algorithm", "MD5").upper() != "MD5":
            return False
        ha1 = md5("%s:%s:%s" % (user, realm, password))
        ha2 = md5("%s:%s" % (method, p.get("uri", "")))
        if p.get("qop"):
            expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, p.get("nonce", ""), p.get("nc", ""),
                                                 p.get("cnonce", ""), p["qop"], ha2))
        else:
            expected = md5("%s:%s:%s" % (ha1, p.get("nonce", ""), ha2))
        return p.get("response") == expected
    if not value.lower().startswith("basic "):
        return False
    try:
        decoded = base64.b64decode(value[6:].strip()).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return False
    return decoded == "%s:%s" % (user, password)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--port-file")
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        peer = Peer(json.load(f), args.record)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    family = socket.AF_INET6 if ":" in args.addr else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        srv.bind((args.addr, args.port))
    except OSError as e:
        print("http_peer: cannot bind %s port %d: %s" % (args.addr, args.port, e),
              file=sys.stderr)
        sys.exit(3)
    srv.listen(64)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % srv.getsockname()[1])
        os.rename(tmp, args.port_file)
    stall_all = bool(peer.stall_on_connect)
    held = []
    while True:
        conn, _ = srv.accept()
        peer.count_connection()
        if stall_all:
            held.append(conn)  # kept open, never read
            continue
        threading.Thread(target=Connection(peer, conn).serve, daemon=True).start()


if __name__ == "__main__":
    main()
