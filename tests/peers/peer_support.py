"""What every peer of the tests shares (Python's standard library only): the
command line, the listening socket and its port file, the record directory
and the client connection that records every byte it receives.

Every peer takes
    --listen ADDR       the address to listen on (IPv4 or IPv6)
    --port N            the port (0, the default: one the system picks)
    --port-file FILE    the port, written once the socket listens
    --record-dir DIR    the records below

The record directory holds, for the connections numbered from 1 in the order
they arrive:
    connections     the number of connections accepted so far
    conn-N.raw      the bytes client N sent, in order, as the peer read them
                    (a peer says in its description what it leaves out)
    conn-N.events   one line per event of connection N; every peer writes
                    "connected" first and "closed" last, and names the others
    request-NNNN    HTTP: request NNNN (from 0001) exactly as received
    msg-K.conn      mail: the number N of the connection that carried message K
    msg-K.from      mail: its envelope sender
    msg-K.rcpt      mail: its envelope recipients, one a line
    msg-K.data      mail: its bytes, end-of-data line removed, dot-stuffing
                    undone; written last
    arrivals        one line per connection attempt, in order: "connected T"
                    for each accepted connection, "refused T" for each one a
                    peer refused (tests/peers/http_peer.py, refuse_first); T
                    the CLOCK_MONOTONIC time in seconds, for the waits
                    between attempts
"connections", request-NNNN and msg-K.* are written whole (a temporary file,
then a rename); the conn-N files grow. So a reader may count a connection
once "connections" names it, and a request or a message once its file exists.
"""

import argparse
import http
import os
import socket
import sys
import threading
import time


def arguments(description):
    """A parser with the options every peer takes."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--listen", required=True, help="address to listen on")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", required=True)
    p.add_argument("--record-dir", required=True)
    return p


def write_atomic(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def listen(opts, backlog=64, rcvbuf=None, bind_only=False):
    """The listening socket on --listen and --port; ends the peer with status
    3 when the port cannot be bound. SO_REUSEADDR lets it listen beside the
    test's reservation of a fixed port. With bind_only the socket is bound
    but not listening: connections to it are refused until the caller
    listens."""
    family = socket.AF_INET6 if ":" in opts.listen else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    try:
        sock.bind((opts.listen, opts.port))
    except OSError as e:
        print("%s: cannot bind %s port %d: %s" % (os.path.basename(sys.argv[0]), opts.listen, opts.port, e),
              file=sys.stderr, flush=True)
        sys.exit(3)
    if not bind_only:
        sock.listen(backlog)
    return sock


def announce(opts, sock):
    """Writes the port file: the test's sign that the peer accepts."""
    port = sock.getsockname()[1]
    write_atomic(opts.port_file, "%d\n" % port)
    print("%s listening on %s port %d" % (os.path.basename(sys.argv[0]), opts.listen, port), flush=True)


class Recorder:
    """Writes the record directory; safe to use from several threads."""

    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        self.connections = 0
        self.requests = 0
        self.messages = 0
        os.makedirs(directory, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _append(self, name, data):
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        with self.lock, open(self.path(name), "ab") as f:
            f.write(data)

    def new_connection(self):
        with self.lock:
            self.connections += 1
            self._arrival_locked("connected")
            write_atomic(self.path("connections"), "%d\n" % self.connections)
            return self.connections

    def _arrival_locked(self, kind):
        with open(self.path("arrivals"), "a", encoding="ascii") as f:
            f.write("%s %.6f\n" % (kind, time.monotonic()))

    def arrival(self, kind):
        """Adds a line to arrivals (see above)."""
        with self.lock:
            self._arrival_locked(kind)

    def raw(self, conn, data):
        self._append("conn-%d.raw" % conn, data)

    def event(self, conn, text):
        self._append("conn-%d.events" % conn, text + "\n")

    def request(self, raw):
        with self.lock:
            self.requests += 1
            write_atomic(self.path("request-%04d" % self.requests), raw)

    def message(self, conn, mail_from, rcpts, data):
        with self.lock:
            self.messages += 1
            base = self.path("msg-%d" % self.messages)
            write_atomic(base + ".conn", "%d\n" % conn)
            write_atomic(base + ".from", mail_from or "")
            write_atomic(base + ".rcpt", "".join(r + "\n" for r in rcpts))
            write_atomic(base + ".data", data)


class ClientGone(Exception):
    pass


class Connection:
    """A client connection, numbered and recorded from its acceptance on:
    every byte it receives goes to conn-N.raw."""

    def __init__(self, sock, recorder):
        self.sock = sock
        self.rec = recorder
        self.number = recorder.new_connection()
        self.buf = bytearray()
        self.event("connected")

    def event(self, text):
        self.rec.event(self.number, text)

    def recv_some(self, n=65536):
        data = self.sock.recv(n)
        if not data:
            raise ClientGone()
        self.rec.raw(self.number, data)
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
        """The bytes up to and including marker."""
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

    def wait_for_close(self, stall_ms=None):
        """Reads (and records) until the client goes away, or until stall_ms
        have passed without it; never answers."""
        if stall_ms is not None:
            self.sock.settimeout(stall_ms / 1000.0)
        try:
            while True:
                self.recv_some()
        except socket.timeout:
            self.event("stall-ended")
        except (ClientGone, OSError):
            pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.event("closed")


def serve_forever(sock, recorder, handle):
    """Accepts on sock and runs handle(connection) on a thread of its own for
    each client; the connection is closed when handle returns. A client that
    goes away ends its handler quietly, any other failure is printed."""

    def run(conn):
        try:
            handle(conn)
        except (ClientGone, ConnectionError):
            pass
        except Exception as e:  # the peer goes on serving the next client
            print("%s: connection %d: %r" % (os.path.basename(sys.argv[0]), conn.number, e),
                  file=sys.stderr, flush=True)
        finally:
            conn.close()

    while True:
        client, _ = sock.accept()
        threading.Thread(target=run, args=(Connection(client, recorder),), daemon=True).start()


def undo_dot_stuffing(data):
    """Message bytes as the client meant them: the dot that it put before
    every line beginning with a dot taken away (RFC 5321, section 4.5.2)."""
    lines = data.split(b"\r\n")
    return b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)


# ---- HTTP ---------------------------------------------------------------------


def read_http_head(c):
    """The head of the next request: (bytes, method, target, headers); the
    header names lower-cased, the first of repeated ones kept."""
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
    """The body of a request as it came, a chunked one with its framing."""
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


def status_line(status, reason=None):
    """"HTTP/1.1 CODE REASON", with the standard phrase unless one is given."""
    if reason is None:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
    return "HTTP/1.1 %d %s" % (status, reason)


def has_body(status):
    """Whether a reply with this code carries a body (and so a length)."""
    return status >= 200 and status not in (204, 304)
