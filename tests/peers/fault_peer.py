#!/usr/bin/python3
"""A peer for the fault cases (standard library only): HTTP (optionally over
TLS, also as a forwarding or CONNECT proxy), SMTP or POP3, whose behaviour a
test switches between sends.

    fault_peer.py --protocol http|smtp|pop3 --listen ADDR [--port N]
                  --port-file FILE --record-dir DIR --script FILE

The options, the port file and the records are those of peer_support.py.
The script is a JSON object, read again for every connection and (HTTP) for
every request, so that a test can replace it (atomically, by rename) to turn a
failing peer into a healthy one.

HTTP script keys (all optional):
    tls           {"cert": PEM, "key": PEM}: TLS on every connection
    tls_fault     "handshake_cut": read the client's first TLS bytes, close;
                  "stall": accept and never send a byte (for stall_ms when
                  given, then close)
    status        response code (200); reason: its phrase
    headers       list of [name, value]
    header_lines  add this many extra lines "X-Filler-NNNNNN: <filler>"
                  of header_line_size bytes each (for very large headers)
    cookie_lines  add this many lines "Set-Cookie: cNNNNNN=<filler>; Path=/"
                  of header_line_size bytes each (a cookie flood)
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

SMTP script keys: stall (true: accept and never greet; for stall_ms when
given, then close), greeting (a reply instead of the 220 greeting, then close),
auth (true: offer AUTH PLAIN LOGIN), auth_reply ("235 2.7.0 Accepted"),
rcpt_reply, rcpt_replies (an object: the reply to the RCPT of each address
it names, before rcpt_reply), data_reply ("250 2.0.0 Queued"),
data_reply_after_ms (hold that reply this long once the whole message is in;
event holding, then hold-ended when the client went away first), quit_silent
(true: never answer QUIT, wait until the client goes away),
close_in_data (close after this many DATA bytes), and for slow readers of the
data:
    data_chunk        read the data at most this many bytes at a time
    data_interval_ms  pause this long after each read of the data
    data_pause_after  stop reading the data after this many bytes
    resume_file       once this file exists the data is read at full speed
                      (a paused reader waits for it, for at most 120 s)
    rcvbuf            the connection's receive buffer (SO_RCVBUF), so that
                      the client's data waits in the client's own buffers

POP3 script keys: mode ("accept": a log-in with user and password passes;
"refuse": every log-in is refused; "close": closed at once, without a
greeting; "stall": never a byte, for stall_ms when given, then closed),
user, password.

Records: conn-N.raw holds every byte the client sent (decrypted under TLS);
every HTTP request and every complete message is recorded. Events:
connected, tls, tls-failed, handshake-cut, stall-ended, reset,
endless-bytes K, request, headers-stalled, greeting-refused, auth
ok|refused, data-start, data-paused, data-resumed, data-bytes N and
closed-in-data (the client ended the connection inside the data, after N
bytes of it), peer-closed-in-data, message, replied CODE (the reply to the
data), login ok|refused, relay, closed.
"""

import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

import peer_support
from peer_support import has_body, read_http_body, read_http_head, status_line, undo_dot_stuffing


def load_script(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# ---- HTTP ---------------------------------------------------------------------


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
    first = status_line(status, reason)
    if script.get("fault") == "malformed_status":
        first = script.get("status_line", "HTPT/1.1 200 OK")
    head = [first]
    head.extend("%s: %s" % (k, v) for k, v in script.get("headers", []))
    if script.get("proxy_auth"):
        head.append('Proxy-Authenticate: Basic realm="fault-proxy"')
    if "location" in script:
        head.append("Location: %s" % script["location"])
    size = int(script.get("header_line_size", 1000))
    for i in range(int(script.get("header_lines", 0))):
        name = "X-Filler-%06d: " % i
        head.append(name + "f" * max(0, size - len(name) - 2))
    for i in range(int(script.get("cookie_lines", 0))):
        name, attrs = "Set-Cookie: c%06d=" % i, "; Path=/"
        head.append(name + "v" * max(0, size - len(name) - len(attrs) - 2) + attrs)
    body = script.get("body", "").encode("utf-8")
    if script.get("fault") == "endless_body":
        head.append("Content-Length: 1000000000")
    elif has_body(status):
        head.append("Content-Length: %d" % len(body))
    text = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
    return text, (b"" if method == "HEAD" else body), first


def serve_http(c, script_path):
    script = load_script(script_path)
    tls = script.get("tls")
    if tls:
        fault = script.get("tls_fault")
        if fault == "stall":
            c.wait_for_close(script.get("stall_ms"))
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
        head, method, target, headers = read_http_head(c)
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
            c.wait_for_close(script.get("stall_ms"))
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


def path_of(arg):
    """The address of "FROM:<a@b> ..." or "TO:<a@b>"."""
    start = arg.find("<")
    end = arg.find(">", start + 1)
    return arg[start + 1:end] if 0 <= start < end else ""


def hold_reply(c, seconds):
    """Waits seconds before the reply to the data (what the client sends
    meanwhile is recorded); raises ClientGone when the client goes away
    first."""
    c.event("holding")
    before = c.sock.gettimeout()
    deadline = time.monotonic() + seconds
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            c.sock.settimeout(left)
            try:
                c.buf += c.recv_some()
            except socket.timeout:
                break
    except (peer_support.ClientGone, OSError):
        c.event("hold-ended")
        raise
    finally:
        c.sock.settimeout(before)


def serve_smtp(c, script_path):
    script = load_script(script_path)
    if script.get("rcvbuf"):
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(script["rcvbuf"]))
    if script.get("stall"):
        c.wait_for_close(script.get("stall_ms"))
        return
    greeting = script.get("greeting")
    if greeting:
        c.send(greeting + "\r\n")
        c.event("greeting-refused")
        return
    c.send("220 fault.test ESMTP fault peer\r\n")
    mail_from, rcpts = "", []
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
            if verb == "MAIL":
                mail_from, rcpts = path_of(arg), []
            elif verb == "RSET":
                mail_from, rcpts = "", []
            c.send("250 2.0.0 OK\r\n")
        elif verb == "RCPT":
            reply = script.get("rcpt_replies", {}).get(path_of(arg), script.get("rcpt_reply", "250 2.1.5 OK"))
            if reply.startswith("2"):
                rcpts.append(path_of(arg))
            c.send(reply + "\r\n")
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
                except (peer_support.ClientGone, OSError):
                    c.event("data-bytes %d" % len(data))
                    c.event("closed-in-data")
                    raise
                if interval and not released:
                    time.sleep(interval)
            c.buf = bytearray(data[end + 3:])
            data = bytes(data)
            c.rec.message(c.number, mail_from, rcpts, undo_dot_stuffing(data[:end]))
            mail_from, rcpts = "", []
            c.event("message")
            hold = script.get("data_reply_after_ms")
            if hold:
                hold_reply(c, hold / 1000.0)
            reply = script.get("data_reply", "250 2.0.0 Queued")
            c.send(reply + "\r\n")
            c.event("replied %s" % reply[:3])
        elif verb == "QUIT":
            if script.get("quit_silent"):
                c.wait_for_close()
                return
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
    if mode == "stall":
        c.wait_for_close(script.get("stall_ms"))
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
    p = peer_support.arguments(__doc__.splitlines()[0])
    p.add_argument("--protocol", choices=["http", "smtp", "pop3"], required=True)
    p.add_argument("--script", required=True)
    opts = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    serve = {"http": serve_http, "smtp": serve_smtp, "pop3": serve_pop3}[opts.protocol]
    recorder = peer_support.Recorder(opts.record_dir)
    sock = peer_support.listen(opts)
    peer_support.announce(opts, sock)
    peer_support.serve_forever(sock, recorder, lambda c: serve(c, opts.script))


if __name__ == "__main__":
    sys.exit(main())
