#!/usr/bin/python3
"""SMTP peer for the delivery tests, built on aiosmtpd.

    smtp_peer.py --listen ADDR [--port N] --port-file FILE --record-dir DIR
                 [--tls none|starttls|implicit --cert PEM --key PEM] ...

The options, the port file and the records are those of peer_support.py. It
serves plain SMTP, STARTTLS (offered, optionally required) or implicit TLS,
with optional AUTH LOGIN/PLAIN for one user and scripted replies for the
fault cases.

conn-N.raw holds every line the client sent outside DATA (commands, AUTH
exchanges), line ends included; the DATA bytes go to the message records.
Events: connected, tls, starttls, greeting-refused, auth MECH LOGIN ok|fail,
data-start, data-bytes N, closed-in-data (the client went away inside DATA),
peer-closed-in-data (--close-in-data), closed. With implicit TLS a connection
counts once its handshake is done.
"""

import asyncio
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

import peer_support
from peer_support import undo_dot_stuffing


class Handler:
    def __init__(self, opts, recorder):
        self.opts = opts
        self.rec = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not self.opts.auth:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.opts.rcpt_reply:
            return self.opts.rcpt_reply
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.rec.message(server.conn, envelope.mail_from, envelope.rcpt_tos,
                         envelope.original_content)
        return self.opts.data_reply or "250 OK: queued"


class RecordingSMTP(SMTP):
    def __init__(self, opts, recorder, handler, implicit_tls, **kwargs):
        super().__init__(handler, **kwargs)
        self.opts = opts
        self.rec = recorder
        self.implicit_tls = implicit_tls
        self.in_data = False
        self.data_bytes = 0
        self.peer_closed = False  # closed by this peer: what is still buffered is not recorded
        # Numbered when the connection is made: with implicit TLS only after
        # the handshake, so that one without a handshake is not counted.
        self.conn = None

    # Every read of the client's bytes goes through the reader; outside DATA
    # the lines are recorded as they arrive.
    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(reader, writer)
        # readline() goes through readuntil(), so two wrappers cover all.
        orig_readuntil = reader.readuntil
        orig_read = reader.read

        def note(data):
            if not data or self.peer_closed:
                return
            if self.in_data:
                self.data_bytes += len(data)
            else:
                self.rec.raw(self.conn, data)

        async def readuntil(separator=b"\n"):
            data = await orig_readuntil(separator)
            note(data)
            return data

        async def read(n=-1):
            data = await orig_read(n)
            note(data)
            return data

        reader.readuntil = readuntil
        reader.read = read

    def connection_made(self, transport):
        starttls = self.transport is not None and self._original_transport is not None
        if self.conn is None:
            self.conn = self.rec.new_connection()
            self.rec.event(self.conn, "connected")
            if self.implicit_tls:
                self.rec.event(self.conn, "tls")
        super().connection_made(transport)
        if starttls:
            self.rec.event(self.conn, "starttls")

    def connection_lost(self, error):
        if self.conn is None:  # never made (a TLS handshake that failed)
            return
        if self.in_data:
            self.rec.event(self.conn, "data-bytes %d" % self.data_bytes)
            self.rec.event(self.conn, "closed-in-data")
            self.in_data = False
        self.rec.event(self.conn, "closed")
        super().connection_lost(error)

    async def push(self, status):
        if isinstance(status, str) and status.startswith("354"):
            self.rec.event(self.conn, "data-start")
        await super().push(status)

    async def _handle_client(self):
        if self.opts.greeting_reply:
            await self.push(self.opts.greeting_reply)
            self.rec.event(self.conn, "greeting-refused")
            self.transport.close()
            return
        await super()._handle_client()

    async def smtp_DATA(self, arg):
        self.in_data = True
        self.data_bytes = 0
        try:
            if self.opts.slow_data or self.opts.close_in_data is not None:
                await self.scripted_data(arg)
            else:
                await super().smtp_DATA(arg)
        except asyncio.CancelledError:
            # The client went away inside DATA (aiosmtpd cancels the handler
            # when the connection ends).
            if self.in_data:
                self.rec.event(self.conn, "data-bytes %d" % self.data_bytes)
                self.rec.event(self.conn, "closed-in-data")
            self.in_data = False
            raise
        if self.in_data:
            self.rec.event(self.conn, "data-bytes %d" % self.data_bytes)
        self.in_data = False

    async def scripted_data(self, arg):
        """DATA for the fault cases: read slowly, or close after some bytes."""
        if await self.check_helo_needed() or await self.check_auth_needed("DATA"):
            return
        if not self.envelope.rcpt_tos:
            await self.push("503 Error: need RCPT command")
            return
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        buf = bytearray()
        chunk = 4096
        delay = chunk / self.opts.slow_data if self.opts.slow_data else 0
        while True:
            want = chunk
            if self.opts.close_in_data is not None:
                want = min(chunk, self.opts.close_in_data - self.data_bytes)
                if want <= 0:
                    self.rec.event(self.conn, "data-bytes %d" % self.data_bytes)
                    self.rec.event(self.conn, "peer-closed-in-data")
                    self.in_data = False
                    self.peer_closed = True
                    self.transport.close()
                    return
            data = await self._reader.read(want)
            if not data:
                return
            buf += data
            end = -1
            if buf.startswith(b".\r\n"):
                end = 0
            else:
                pos = buf.find(b"\r\n.\r\n")
                if pos >= 0:
                    end = pos + 2
            if end >= 0:
                self.rec.event(self.conn, "data-bytes %d" % self.data_bytes)
                self.in_data = False
                content = undo_dot_stuffing(bytes(buf[:end]))
                self.rec.message(self.conn, self.envelope.mail_from,
                                 self.envelope.rcpt_tos, content)
                self._set_post_data_state()
                await self.push(self.opts.data_reply or "250 OK: queued")
                return
            if delay:
                await asyncio.sleep(delay)


def make_authenticator(opts):
    user, _, password = opts.auth.partition(":")

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        ok = (auth_data.login == user.encode() and auth_data.password == password.encode())
        server.rec.event(server.conn, "auth %s %s %s" % (mechanism, login, "ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False)

    return authenticator


def main():
    p = peer_support.arguments(__doc__.splitlines()[0])
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--require-starttls", action="store_true")
    p.add_argument("--auth", help="USER:PASSWORD accepted by AUTH LOGIN/PLAIN")
    p.add_argument("--auth-mechanisms", default="LOGIN,PLAIN",
                   help="mechanisms offered, comma-separated")
    p.add_argument("--auth-required", action="store_true")
    p.add_argument("--greeting-reply", help="reply instead of the 220 greeting, then close")
    p.add_argument("--rcpt-reply", help="reply to every RCPT TO")
    p.add_argument("--data-reply", help="reply after the end of the data")
    p.add_argument("--close-in-data", type=int, help="close after this many DATA bytes")
    p.add_argument("--slow-data", type=int, help="read DATA at this many bytes a second")
    opts = p.parse_args()
    warnings.simplefilter("ignore")

    recorder = peer_support.Recorder(opts.record_dir)
    handler = Handler(opts, recorder)

    tls_context = None
    if opts.tls != "none":
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(opts.cert, opts.key)

    kwargs = dict(hostname="peer.test", ident="test SMTP peer",
                  data_size_limit=64 * 1024 * 1024, timeout=60)
    if opts.tls == "starttls":
        kwargs["tls_context"] = tls_context
        kwargs["require_starttls"] = opts.require_starttls
        kwargs["auth_require_tls"] = True
    else:
        # Plain: AUTH must work without TLS. Implicit TLS: the whole
        # connection is encrypted, which aiosmtpd cannot see by itself.
        kwargs["auth_require_tls"] = False
    if opts.auth:
        offered = set(m.strip().upper() for m in opts.auth_mechanisms.split(",") if m.strip())
        kwargs["authenticator"] = make_authenticator(opts)
        kwargs["auth_required"] = opts.auth_required
        kwargs["auth_exclude_mechanism"] = [m for m in ("LOGIN", "PLAIN") if m not in offered]
    else:
        kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]

    implicit = opts.tls == "implicit"

    # A small receive window keeps a slowly read upload in the client's own
    # buffers.
    sock = peer_support.listen(opts, backlog=16, rcvbuf=16384 if opts.slow_data else None)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return RecordingSMTP(opts, recorder, handler, implicit, loop=loop, **kwargs)

    server = loop.run_until_complete(
        loop.create_server(factory, sock=sock, ssl=tls_context if implicit else None))
    peer_support.announce(opts, sock)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
