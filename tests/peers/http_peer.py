#!/usr/bin/python3
"""A scriptable HTTP/1.1 server for the delivery tests (standard library only).

    http_peer.py --listen ADDR [--port N] --port-file FILE --record-dir DIR
                 --script FILE [--cert CERT --key KEY]

The options, the port file and the records are those of peer_support.py.
With --cert and --key the peer speaks HTTPS; the records hold the requests
as decrypted. "@SELF@" in a route's location stands for the peer's own base
URL ("https://198.18.0.1:PORT"), "@SELF_AUTHORITY@" for its host and port
alone ("198.18.0.1:PORT"), for a location with user information.

The script is a JSON object:

    {"routes": {"/path": ROUTE, "/prefix/*": ROUTE, ...}, "default": ROUTE,
     "stall_on_connect": false, "sequence": [ROUTE, ...], "refuse_first": 0}

With "stall_on_connect" true every connection is accepted, counted and held
open without reading a byte or replying.

With "sequence", request number K (from 1, over all connections) gets the
sequence's K-th ROUTE whatever its path; requests after the sequence are
matched as below. A script of retries: [{"status": 503}, {"status": 429},
{"status": 204}].

With "refuse_first" N, the first N connection attempts are refused: the
port is bound but not listened on, so the kernel answers each SYN with a
reset (ECONNREFUSED to the client), and a raw socket counts them ("refused
T" lines in arrivals; it needs CAP_NET_RAW, which the test namespace gives,
and an IPv4 address). The peer listens from the N-th on, before that one's
record is written. The kernel refuses at once, and the raw socket is read
some time later: an attempt counts for the N only when it comes after the
record of the one before (a retry's wait, or a client that waits for the
record). The port file is written at once.

In a header value, "@HTTPDATE+S@", "@RFC850DATE+S@" and "@ASCTIMEDATE+S@"
stand for the time of the reply plus S seconds (S may be negative) as an
IMF-fixdate, in the obsolete RFC 850 form and in the asctime form (RFC 9110,
section 5.6.7): a Retry-After as a date.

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
                  401 with the challenge (digest: RFC 7616, MD5, qop=auth);
                  {"scheme": "bearer", "tokens": FILE, "revoked": FILE,
                   "realm": R}: a request must carry "Authorization: Bearer
                  TOKEN" (RFC 6750, section 2.1) with a token of FILE (the
                  issued.json of tests/peers/oauth_token_peer.py, read at
                  each request) that has not expired and that the revoked
                  file (one a line, "*" for all) does not name; else 401
                  with 'WWW-Authenticate: Bearer realm="R"' and, when a
                  token came, ', error="invalid_token",
                  error_description="The access token expired"'
                  (section 3)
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
line, body; a chunked body with its framing), is recorded before the reply is
sent. Events: connected, request, closed.
"""

import base64
import calendar
import email.utils
import hashlib
import json
import os
import re
import secrets
import signal
import socket
import ssl
import struct
import threading
import time

import peer_support
from peer_support import has_body, read_http_body, read_http_head, status_line


class Peer:
    def __init__(self, script, recorder):
        self.routes = script.get("routes", {})
        self.default = script.get("default", {"status": 404})
        self.stall_on_connect = script.get("stall_on_connect", False)
        self.sequence = script.get("sequence", [])
        self.answered = 0  # requests so far, for the sequence
        self.lock = threading.Lock()
        self.rec = recorder
        self.tls = None  # an ssl.SSLContext when the peer speaks HTTPS
        self.prefixes = sorted(
            (k for k in self.routes if k.endswith("*")), key=len, reverse=True)

    def route_for(self, target):
        with self.lock:
            self.answered += 1
            if self.answered <= len(self.sequence):
                return self.sequence[self.answered - 1]
        path = target.split("?", 1)[0]
        if path in self.routes:
            return self.routes[path]
        for p in self.prefixes:
            if path.startswith(p[:-1]):
                return self.routes[p]
        return self.default

    def serve(self, c):
        if self.tls is not None:
            # The handshake runs on the connection's own thread; a client
            # that fails it is counted and dropped.
            try:
                c.sock = self.tls.wrap_socket(c.sock, server_side=True)
            except (ssl.SSLError, OSError):
                c.event("tls-failed")
                return
        if self.stall_on_connect:
            threading.Event().wait()  # held open, never read
        while not self.handle_one(c):
            pass

    def read_request(self, c):
        """Returns (raw bytes, method, target, headers dict lower-cased)."""
        head, method, target, headers = read_http_head(c)
        c.event("request")
        if headers.get("expect", "").lower() == "100-continue":
            c.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        return head + read_http_body(c, headers), method, target, headers

    def handle_one(self, c):
        """Serves one request; True when the connection is to be closed."""
        raw, method, target, headers = self.read_request(c)
        route = self.route_for(target)
        self.rec.request(raw)
        fault = route.get("fault")
        if fault == "stall":
            c.wait_for_close()
            return True
        if fault == "close_before_reply":
            return True
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)

        status = route.get("status", 200)
        reason = route.get("reason")
        extra = [(k, with_dates(v)) for k, v in route.get("headers", [])]
        body = route.get("body", "").encode("utf-8")
        auth = route.get("auth")
        if auth and not authorised(auth, method, target, headers):
            status, reason = 401, "Unauthorized"
            extra = [("WWW-Authenticate", challenge(auth, headers))]
            body = b"authorisation required\n"
        else:
            for cookie in route.get("set_cookie", []):
                extra.append(("Set-Cookie", cookie))
            if "location" in route:
                extra.append(("Location", route["location"]))
        first = status_line(status, reason)
        if fault == "malformed_status":
            first = route.get("status_line", "HTPT/1.1 200 OK")
        if fault == "huge_headers":
            extra.append(("X-Huge", "h" * int(route.get("huge_size", 200000))))
        close = bool(route.get("close")) or \
            headers.get("connection", "").lower() == "close"
        head = [first]
        head.extend("%s: %s" % (k, v) for k, v in extra)
        if has_body(status):
            head.append("Content-Length: %d" % len(body))
        if close:
            head.append("Connection: close")
        reply = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
        if method == "HEAD":
            reply = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")

        if fault == "close_in_status":
            c.send(reply[:min(len(first) // 2, 6)])
            return True
        if fault == "close_in_headers":
            cut = reply.index(b"\r\n") + 2 + 4
            c.send(reply[:cut])
            return True
        if fault == "close_in_body":
            if len(body) < 2:
                body = b"partial body that never ends\n"
                head = [h for h in head if not h.startswith("Content-Length")]
                head.append("Content-Length: %d" % len(body))
                reply = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
            c.send(reply[:len(reply) - len(body) // 2])
            return True
        if fault == "trickle":
            pause = route.get("trickle_ms", 50) / 1000.0
            for i in range(len(reply)):
                c.send(reply[i:i + 1])
                time.sleep(pause)
        else:
            c.send(reply)
        return close or bool(route.get("drop_after_reply"))


DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def http_date(form, seconds):
    t = time.gmtime(seconds)
    if form == "HTTPDATE":
        return email.utils.formatdate(seconds, usegmt=True)
    if form == "RFC850DATE":
        return "%s, %02d-%s-%02d %02d:%02d:%02d GMT" % (DAYS[t.tm_wday], t.tm_mday, MONTHS[t.tm_mon - 1],
                                                      t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec)
    return "%s %s %2d %02d:%02d:%02d %d" % (DAYS[t.tm_wday][:3], MONTHS[t.tm_mon - 1], t.tm_mday,
                                           t.tm_hour, t.tm_min, t.tm_sec, t.tm_year)


def with_dates(value):
    """value with its date placeholders (see above) filled in."""
    now = calendar.timegm(time.gmtime())
    return re.sub(r"@(HTTPDATE|RFC850DATE|ASCTIMEDATE)([+-]\d+)@",
                  lambda m: http_date(m.group(1), now + int(m.group(2))), value)


def count_refusals(opts, sock, raw, recorder, count):
    """Lets the first count connection attempts to the bound, unlistened
    sock be refused by the kernel, recording each SYN that the raw socket
    (IPv4, TCP) sees, then listens."""
    port = sock.getsockname()[1]
    target = socket.inet_aton(opts.listen)
    seen = 0
    while seen < count:
        packet = raw.recv(65535)
        ihl = (packet[0] & 0x0F) * 4
        if packet[16:20] != target or len(packet) < ihl + 14:
            continue
        dport = struct.unpack("!H", packet[ihl + 2:ihl + 4])[0]
        flags = packet[ihl + 13]
        if dport == port and flags & 0x02 and not flags & 0x10:  # SYN without ACK
            seen += 1
            # The last refusal is recorded once the socket listens: a client
            # that waits for the record finds the peer accepting.
            if seen == count:
                sock.listen(64)
            recorder.arrival("refused")
    raw.close()


def parse_auth_params(text):
    out = {}
    for m in re.finditer(r'(\w+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', text):
        out[m.group(1).lower()] = m.group(2) if m.group(2) is not None else m.group(3)
    return out


def bearer_valid(auth, value):
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "bearer" or not token:
        return False
    try:
        with open(auth.get("revoked", ""), encoding="utf-8") as f:
            revoked = set(line.strip() for line in f if line.strip())
    except OSError:
        revoked = set()
    if "*" in revoked or token in revoked:
        return False
    try:
        with open(auth["tokens"], encoding="utf-8") as f:
            issued = json.load(f)
    except (OSError, KeyError, ValueError):
        return False
    now = time.time()
    return any(t.get("token") == token and t.get("expires_at", now + 1) > now for t in issued)


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def challenge(auth, headers):
    realm = auth.get("realm", "notify-test")
    if auth.get("scheme") == "bearer":
        if headers.get("authorization", "").lower().startswith("bearer "):
            return 'Bearer realm="%s", error="invalid_token", error_description="The access token expired"' % realm
        return 'Bearer realm="%s"' % realm
    if auth.get("scheme", "basic") == "digest":
        return ('Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"'
                % (realm, secrets.token_hex(16), secrets.token_hex(8)))
    return 'Basic realm="%s"' % realm


def authorised(auth, method, target, headers):
    value = headers.get("authorization", "")
    if auth.get("scheme") == "bearer":
        return bearer_valid(auth, value)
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
    ap = peer_support.arguments(__doc__.splitlines()[0])
    ap.add_argument("--script", required=True)
    ap.add_argument("--cert", help="serve HTTPS with this certificate (and --key)")
    ap.add_argument("--key")
    opts = ap.parse_args()
    with open(opts.script, encoding="utf-8") as f:
        script = json.load(f)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    recorder = peer_support.Recorder(opts.record_dir)
    peer = Peer(script, recorder)
    refuse_first = int(script.get("refuse_first", 0))
    sock = peer_support.listen(opts, bind_only=refuse_first > 0)
    if opts.cert:
        peer.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        peer.tls.load_cert_chain(opts.cert, opts.key)
    # "@SELF@" in a location stands for this server's own base URL, which a
    # script cannot know beforehand.
    host = opts.listen if ":" not in opts.listen else "[%s]" % opts.listen
    authority = "%s:%d" % (host, sock.getsockname()[1])
    base = "%s://%s" % ("https" if opts.cert else "http", authority)
    for route in list(peer.routes.values()) + [peer.default]:
        if isinstance(route.get("location"), str):
            route["location"] = route["location"].replace("@SELF@", base).replace(
                "@SELF_AUTHORITY@", authority)
    # The raw socket sees the SYNs from its creation on: it exists before
    # the port file says that the peer is there.
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP) if refuse_first > 0 else None
    peer_support.announce(opts, sock)
    if raw is not None:
        count_refusals(opts, sock, raw, recorder, refuse_first)
    peer_support.serve_forever(sock, recorder, peer.serve)


if __name__ == "__main__":
    main()
