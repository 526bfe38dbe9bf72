#!/usr/bin/python3
"""SMTP peer for the delivery tests, built on aiosmtpd.

    smtp_peer.py --listen ADDR [--port N] --port-file FILE --record-dir DIR
                 [--tls none|starttls|implicit --cert PEM --key PEM] ...

The options, the port file and the records are those of peer_support.py. It
serves plain SMTP, STARTTLS (offered, optionally required) or implicit TLS,
with optional AUTH LOGIN/PLAIN (and CRAM-MD5) for one user, optional AUTH
XOAUTH2 and OAUTHBEARER (RFC 7628) for tokens that an OAuth peer issued, and
scripted replies for the fault cases.

--oauth-tokens FILE names the tokens accepted: a JSON list of {"token",
"user", "expires_at" (seconds since 1970, optional)}, the issued.json of
tests/peers/oauth_token_peer.py; it is read at each AUTH. --oauth-revoked
FILE (also read at each AUTH) lists refused tokens, one a line, "*" for all.
--oauth-mechanisms (default XOAUTH2,OAUTHBEARER) picks the OAuth mechanisms
offered.
A token is accepted for the user it was issued to, until it expires. The
lines of a command may then be 12288 bytes long (RFC 4954, section 4), not
1001, so that a token of a few kilobytes fits. A refusal is a real server's:
XOAUTH2 answers a 334 challenge of base64 {"status":"401",
"schemes":"bearer","scope":"https://mail.notify.test/"}, OAUTHBEARER one of
{"status":"invalid_token","scope":"...","openid-configuration":"..."}
(RFC 7628, section 3.2.2); after the client's reply to it (empty, or
base64 of 0x01) comes "535 5.7.8 Authentication credentials invalid".
Each OAuth AUTH is recorded in auth-NNNN.json (from 0001): {"conn",
"mechanism", "user", "token", "ok", "message" (the decoded client message)}.

conn-N.raw holds every line the client sent outside DATA (commands, AUTH
exchanges), line ends included; the DATA bytes go to the message records.
Events: connected, tls, starttls, greeting-refused, auth MECH LOGIN ok|fail
(also for XOAUTH2, OAUTHBEARER and CRAM-MD5),
data-start, data-bytes N, closed-in-data (the client went away inside DATA),
peer-closed-in-data (--close-in-data), greylisted (--greylist-first),
peer-closed-after-data (--drop-after-data-first), closed. With implicit TLS a
connection counts once its handshake is done.

For the retries: --greylist-first N answers every RCPT of the first N
connections with --greylist-reply ("450 4.2.0 Greylisted, try again later")
and accepts those of later ones; --drop-after-data-first N records the
message of each of the first N connections and then closes the connection
at once, before the reply to the end of data (the mail may have been
delivered, as far as the client knows). The arrivals record gives each
connection's time.
"""

import asyncio
import base64
import collections
import hashlib
import hmac
import json
import os
import secrets
import ssl
import threading
import time
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

import peer_support
from peer_support import undo_dot_stuffing


class Handler:
    def __init__(self, opts, recorder):
        self.opts = opts
        self.rec = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not self.opts.auth and not self.opts.oauth_tokens:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if server.conn <= self.opts.greylist_first:
            self.rec.event(server.conn, "greylisted")
            return self.opts.greylist_reply
        if self.opts.rcpt_reply:
            return self.opts.rcpt_reply
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.rec.message(server.conn, envelope.mail_from, envelope.rcpt_tos,
                         envelope.original_content)
        return self.opts.data_reply or "250 OK: queued"


OAUTH_AUTH_LOCK = threading.Lock()
OAUTH_AUTHS = [0]


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return set(line.strip() for line in f if line.strip())
    except (FileNotFoundError, TypeError):
        return set()


def token_valid(opts, user, token):
    """Whether token was issued to user, has not expired and is not revoked."""
    if token is None:
        return False
    revoked = read_lines(opts.oauth_revoked)
    if "*" in revoked or token in revoked:
        return False
    try:
        with open(opts.oauth_tokens, encoding="utf-8") as f:
            issued = json.load(f)
    except (FileNotFoundError, ValueError):
        return False
    now = time.time()
    return any(t.get("token") == token and t.get("user") == user and t.get("expires_at", now + 1) > now
               for t in issued)


def bearer_of(text):
    """The token of "Bearer TOKEN" (the scheme in any case), or None."""
    scheme, _, token = text.partition(" ")
    return token if scheme.lower() == "bearer" and token else None


class RecordingSMTP(SMTP):
    def __init__(self, opts, recorder, handler, implicit_tls, **kwargs):
        if opts.oauth_tokens:
            # RFC 4954, section 4: a line of 12288 bytes for AUTH and its
            # responses. Read when the stream is made, below.
            self.line_length_limit = 12288
            self.command_size_limits = collections.defaultdict(lambda: 12288)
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
            if self.opts.slow_data or self.opts.close_in_data is not None or \
                    self.conn <= self.opts.drop_after_data_first:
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

    # ---- OAuth and CRAM-MD5 ------------------------------------------------

    async def client_message(self, args):
        """The decoded initial response, or the reply to an empty challenge;
        MISSING when the client aborted or sent no base64."""
        if len(args) > 1:
            try:
                return base64.b64decode(args[1], validate=True)
            except ValueError:
                await self.push("501 5.5.2 Can't decode base64")
                return MISSING
        return await self.challenge_auth("")

    def note_oauth(self, mechanism, user, token, ok, message):
        with OAUTH_AUTH_LOCK:
            OAUTH_AUTHS[0] += 1
            number = OAUTH_AUTHS[0]
        peer_support.write_atomic(
            self.rec.path("auth-%04d.json" % number),
            json.dumps({"conn": self.conn, "mechanism": mechanism, "user": user, "token": token,
                        "ok": ok, "message": message.decode("latin-1")}, indent=1))
        self.rec.event(self.conn, "auth %s %s %s" % (mechanism, user, "ok" if ok else "fail"))

    async def oauth_finish(self, mechanism, user, token, message, error_challenge):
        ok = token_valid(self.opts, user, token)
        self.note_oauth(mechanism, user, token, ok, message)
        if ok:
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        # The error challenge, the client's empty (or 0x01) reply, then 535.
        reply = await self.challenge_auth(json.dumps(error_challenge, separators=(",", ":")))
        if reply is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, _, args):
        message = await self.client_message(args)
        if message is MISSING:
            return AuthResult(success=False, handled=True)
        fields = dict(f.split("=", 1) for f in message.decode("latin-1").split("\x01") if "=" in f)
        user, token = fields.get("user"), bearer_of(fields.get("auth", ""))
        return await self.oauth_finish("XOAUTH2", user, token, message, {
            "status": "401", "schemes": "bearer", "scope": "https://mail.notify.test/"})

    async def auth_OAUTHBEARER(self, _, args):
        message = await self.client_message(args)
        if message is MISSING:
            return AuthResult(success=False, handled=True)
        # RFC 7628, section 3.1: gs2-header, then key=value pairs, each
        # ended by 0x01, and a final 0x01.
        parts = message.decode("latin-1").split("\x01")
        gs2 = parts[0].split(",")
        user = None
        for g in gs2[1:]:
            if g.startswith("a="):
                user = g[2:].replace("=2C", ",").replace("=3D", "=")
        fields = dict(p.split("=", 1) for p in parts[1:] if "=" in p)
        token = bearer_of(fields.get("auth", ""))
        return await self.oauth_finish("OAUTHBEARER", user, token, message, {
            "status": "invalid_token", "scope": "https://mail.notify.test/",
            "openid-configuration": "https://auth.notify.test/.well-known/openid-configuration"})

    async def auth_CRAM__MD5(self, _, args):
        # RFC 2195: the challenge is a message id; the reply "user hexdigest".
        challenge = "<%s.%d@peer.test>" % (secrets.token_hex(8), int(time.time()))
        reply = await self.challenge_auth(challenge)
        if reply is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = reply.decode("latin-1").partition(" ")
        want_user, _, password = (self.opts.auth or "").partition(":")
        want = hmac.new(password.encode(), challenge.encode(), hashlib.md5).hexdigest()
        ok = bool(self.opts.auth) and user == want_user and hmac.compare_digest(digest, want)
        self.rec.event(self.conn, "auth CRAM-MD5 %s %s" % (user, "ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user.encode(), b""))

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
                if self.conn <= self.opts.drop_after_data_first:
                    self.rec.event(self.conn, "peer-closed-after-data")
                    self.peer_closed = True
                    self.transport.close()
                    return
                self._set_post_data_state()
                await self.push(self.opts.data_reply or "250 OK: queued")
                return
            if delay:
                await asyncio.sleep(delay)


def make_authenticator(opts):
    user, _, password = (opts.auth or "").partition(":")

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        ok = (bool(opts.auth) and auth_data.login == user.encode() and auth_data.password == password.encode())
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
    p.add_argument("--oauth-tokens", help="JSON list of accepted tokens: offers XOAUTH2 and OAUTHBEARER")
    p.add_argument("--oauth-revoked", help="file of refused tokens, one a line")
    p.add_argument("--oauth-mechanisms", default="XOAUTH2,OAUTHBEARER",
                   help="the OAuth mechanisms offered with --oauth-tokens, comma-separated")
    p.add_argument("--greeting-reply", help="reply instead of the 220 greeting, then close")
    p.add_argument("--rcpt-reply", help="reply to every RCPT TO")
    p.add_argument("--data-reply", help="reply after the end of the data")
    p.add_argument("--close-in-data", type=int, help="close after this many DATA bytes")
    p.add_argument("--slow-data", type=int, help="read DATA at this many bytes a second")
    p.add_argument("--greylist-first", type=int, default=0,
                   help="refuse every RCPT of the first N connections with --greylist-reply")
    p.add_argument("--greylist-reply", default="450 4.2.0 Greylisted, try again later")
    p.add_argument("--drop-after-data-first", type=int, default=0,
                   help="close the first N connections after the end of data, before the reply")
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
    offered = set()
    if opts.auth:
        offered |= set(m.strip().upper() for m in opts.auth_mechanisms.split(",") if m.strip())
    if opts.oauth_tokens:
        offered |= set(m.strip().upper() for m in opts.oauth_mechanisms.split(",") if m.strip())
    if opts.auth or opts.oauth_tokens:
        kwargs["authenticator"] = make_authenticator(opts)
        kwargs["auth_required"] = opts.auth_required
    kwargs["auth_exclude_mechanism"] = [
        m for m in ("LOGIN", "PLAIN", "CRAM-MD5", "XOAUTH2", "OAUTHBEARER") if m not in offered]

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
