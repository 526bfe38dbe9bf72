#!/usr/bin/python3
"""An OAuth 2.0 token endpoint and introspection endpoint over HTTPS for the
delivery tests (standard library only).

    oauth_token_peer.py --listen ADDR [--port N] --port-file FILE
                        --record-dir DIR --script FILE --cert CERT --key KEY
                        [--revoked FILE]

The options, the port file and the records are those of peer_support.py.

POST /token (RFC 6749, section 3.2) takes the grants client_credentials
(section 4.4) and refresh_token (section 6); each token request, whatever it
holds, is answered by the next entry of the script's "replies" (the last one
repeating). POST /introspect (RFC 7662, section 2) takes "token=..." and
answers {"active": true, "username": U, "exp": T, ...} for a token this peer
issued that has not expired and is not revoked, {"active": false} otherwise;
that is what Dovecot's oauth2 passdb asks with "introspection_mode = post".
Any other path gets 404.

The script is a JSON object:

    {"replies": [REPLY, ...], "user": "mailer"}

"user" is the username that introspection names for a token (default
"mailer"); a token REPLY may set its own. A REPLY is an object:

    token        an object: a good token reply (RFC 6749, section 5.1) with
        size           the length of the access token (2048); a random text
                       of the characters RFC 6750 section 2.1 allows
        token_type     the token_type value ("Bearer"); null leaves it out
        expires_in     a number (3600), a string ("3600") or null to leave
                       it out; a token without an expiry lasts an hour here
        lifetime       the seconds the token really lives for introspection
                       (expires_in when it is a number or a string of
                       digits, else 3600)
        refresh_token  a new refresh token to hand out (rotation)
        scope          a scope to answer
        user           the username introspection names
        omit_access_token  true: leave access_token out (the token is not
                       recorded as issued)
        pad            make the whole body this many bytes long by an extra
                       member "padding" (for a body over a bound)
        extra          an object of further members
    error        an error reply (RFC 6749, section 5.2): {"error": CODE,
                 "error_description": TEXT, "status": 400 by default;
                 "error_description_b64": base64 of raw bytes put verbatim
                 between the quotes (hostile bytes)}
    status       with neither token nor error: a reply with this status and
                 body (text) or body_b64 (raw bytes), content_type
                 ("text/plain" by default)
    delay_ms     wait this long before replying (any reply)
    close        true: read the request and close without a reply

Records, beside peer_support.py's:
    grant-NNNN.raw    token request NNNN (from 0001) exactly as received
    grant-NNNN.json   the same parsed: {"method", "path", "content_type",
                      "authorization", "basic_id", "basic_secret" (from
                      HTTP Basic, base64 then form-decoded as RFC 6749
                      section 2.3.1 asks; null without Basic), "form" (each
                      field's values, form-decoded), "grant_type",
                      "client_id", "client_secret", "refresh_token", "scope"
                      (each the first value from the body or null), "reply"
                      (the index of the script entry used)}
    grant-NNNN.txt    the same fields but "form", as lines "NAME
                      HEX" (the value's UTF-8 in hex, "-" for null, "=" for
                      empty), for the C++ fixture
    issued.txt        issued.json as lines "HEX(token) HEX(user) EXPIRES_AT
                      GRANT HEX(refresh_token)"
    issued.json       every access token issued so far, in order: [{"token",
                      "grant" (its request number), "user", "expires_at"
                      (seconds since 1970), "refresh_token"}]
    introspect-NNNN.json  introspection request NNNN: {"raw", "token",
                      "active"}
Events: connected, request, closed.

The file named by --revoked (re-read at each introspection) lists revoked
access tokens, one a line; a line "*" revokes every token.
"""

import base64
import json
import os
import secrets
import signal
import ssl
import threading
import time
import urllib.parse

import peer_support
from peer_support import read_http_body, read_http_head, status_line

# RFC 6750, section 2.1: b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~"
# / "+" / "/" ) *"="
TOKEN_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/"


def random_token(size):
    return "".join(secrets.choice(TOKEN_CHARS) for _ in range(size))


FLAT_GRANT_FIELDS = ("content_type", "authorization", "basic_id", "basic_secret", "grant_type", "client_id",
                     "client_secret", "refresh_token", "scope", "reply")


def hexed(value):
    """For the .txt records, read by the C++ fixture: "-" for null, else the
    UTF-8 bytes in hex ("" as "=")."""
    if value is None:
        return "-"
    data = str(value).encode("utf-8", "surrogateescape")
    return data.hex() if data else "="


def form_fields(body):
    try:
        text = body.decode("utf-8", "surrogateescape")
        return urllib.parse.parse_qs(text, keep_blank_values=True)
    except ValueError:
        return {}


def first(form, name):
    values = form.get(name)
    return values[0] if values else None


def basic_credentials(value):
    """(id, secret) from "Basic base64(urlencode(id):urlencode(secret))", or
    (None, None)."""
    if not value or not value.lower().startswith("basic "):
        return None, None
    try:
        decoded = base64.b64decode(value[6:].strip(), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None, None
    ident, sep, secret = decoded.partition(":")
    if not sep:
        return urllib.parse.unquote_plus(ident), None
    return urllib.parse.unquote_plus(ident), urllib.parse.unquote_plus(secret)


class Peer:
    def __init__(self, script, recorder, revoked_path):
        self.replies = script.get("replies") or [{"token": {}}]
        self.user = script.get("user", "mailer")
        self.rec = recorder
        self.revoked_path = revoked_path
        self.lock = threading.Lock()
        self.grants = 0
        self.introspections = 0
        self.issued = []
        self.tls = None

    def serve(self, c):
        try:
            c.sock = self.tls.wrap_socket(c.sock, server_side=True)
        except (ssl.SSLError, OSError):
            c.event("tls-failed")
            return
        while not self.handle_one(c):
            pass

    def handle_one(self, c):
        head, method, target, headers = read_http_head(c)
        c.event("request")
        if headers.get("expect", "").lower() == "100-continue":
            c.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = read_http_body(c, headers)
        raw = head + body
        self.rec.request(raw)
        path = target.split("?", 1)[0]
        close = headers.get("connection", "").lower() == "close"
        if method == "POST" and path == "/token":
            return self.token(c, raw, method, path, headers, body) or close
        if method == "POST" and path == "/introspect":
            return self.introspect(c, raw, body) or close
        self.reply(c, 404, b"not found\n", "text/plain")
        return close

    def reply(self, c, status, body, content_type="application/json", extra=()):
        head = [status_line(status), "Content-Type: " + content_type,
                "Content-Length: %d" % len(body), "Cache-Control: no-store", "Pragma: no-cache"]
        head += list(extra)
        c.send(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)

    def token(self, c, raw, method, path, headers, body):
        form = form_fields(body)
        basic_id, basic_secret = basic_credentials(headers.get("authorization"))
        with self.lock:
            self.grants += 1
            number = self.grants
            index = min(number - 1, len(self.replies) - 1)
        entry = self.replies[index]
        record = {
            "method": method, "path": path,
            "content_type": headers.get("content-type"),
            "authorization": headers.get("authorization"),
            "basic_id": basic_id, "basic_secret": basic_secret,
            "form": form,
            "grant_type": first(form, "grant_type"),
            "client_id": first(form, "client_id"),
            "client_secret": first(form, "client_secret"),
            "refresh_token": first(form, "refresh_token"),
            "scope": first(form, "scope"),
            "reply": index,
        }
        base = self.rec.path("grant-%04d" % number)
        peer_support.write_atomic(base + ".raw", raw)
        peer_support.write_atomic(base + ".json", json.dumps(record, indent=1))
        peer_support.write_atomic(base + ".txt", "".join(
            "%s %s\n" % (k, hexed(record[k])) for k in FLAT_GRANT_FIELDS))
        if entry.get("delay_ms"):
            time.sleep(entry["delay_ms"] / 1000.0)
        if entry.get("close"):
            return True
        if "token" in entry:
            self.reply(c, 200, self.good_token(entry["token"], number))
        elif "error" in entry:
            err = entry["error"]
            text = '{"error":%s' % json.dumps(err.get("error", "invalid_grant"))
            if "error_description_b64" in err:
                raw_desc = base64.b64decode(err["error_description_b64"])
                out = text.encode("utf-8") + b',"error_description":"' + raw_desc + b'"}'
            else:
                if "error_description" in err:
                    text += ',"error_description":%s' % json.dumps(err["error_description"])
                out = (text + "}").encode("utf-8")
            extra = []
            if err.get("status", 400) == 401:
                extra.append('WWW-Authenticate: Basic realm="token"')
            self.reply(c, err.get("status", 400), out, "application/json;charset=UTF-8", extra)
        else:
            out = base64.b64decode(entry["body_b64"]) if "body_b64" in entry else \
                entry.get("body", "").encode("utf-8")
            self.reply(c, entry.get("status", 200), out, entry.get("content_type", "text/plain"))
        return False

    def good_token(self, shape, number):
        access = random_token(shape.get("size", 2048))
        reply = {}
        if not shape.get("omit_access_token"):
            reply["access_token"] = access
        if shape.get("token_type", "Bearer") is not None:
            reply["token_type"] = shape.get("token_type", "Bearer")
        expires_in = shape.get("expires_in", 3600)
        if expires_in is not None:
            reply["expires_in"] = expires_in
        lifetime = 3600
        if isinstance(expires_in, (int, float)) or (isinstance(expires_in, str) and expires_in.isdigit()):
            lifetime = int(expires_in)
        lifetime = shape.get("lifetime", lifetime)
        if shape.get("refresh_token") is not None:
            reply["refresh_token"] = shape["refresh_token"]
        if shape.get("scope") is not None:
            reply["scope"] = shape["scope"]
        reply.update(shape.get("extra", {}))
        out = json.dumps(reply)
        if shape.get("pad"):
            reply["padding"] = ""
            need = shape["pad"] - len(json.dumps(reply))
            reply["padding"] = "x" * max(0, need)
            out = json.dumps(reply)
        if not shape.get("omit_access_token"):
            with self.lock:
                self.issued.append({
                    "token": access, "grant": number, "user": shape.get("user", self.user),
                    "expires_at": time.time() + lifetime,
                    "refresh_token": shape.get("refresh_token"),
                })
                peer_support.write_atomic(self.rec.path("issued.json"), json.dumps(self.issued, indent=1))
                peer_support.write_atomic(self.rec.path("issued.txt"), "".join(
                    "%s %s %d %d %s\n" % (hexed(t["token"]), hexed(t["user"]), int(t["expires_at"]), t["grant"],
                                           hexed(t["refresh_token"])) for t in self.issued))
        return out.encode("utf-8")

    def revoked(self):
        if not self.revoked_path:
            return set()
        try:
            with open(self.revoked_path, encoding="utf-8") as f:
                return set(line.strip() for line in f if line.strip())
        except FileNotFoundError:
            return set()

    def introspect(self, c, raw, body):
        token = first(form_fields(body), "token")
        revoked = self.revoked()
        found = None
        with self.lock:
            self.introspections += 1
            number = self.introspections
            for t in self.issued:
                if t["token"] == token:
                    found = t
        active = (found is not None and found["expires_at"] > time.time()
                  and "*" not in revoked and token not in revoked)
        if active:
            answer = {"active": True, "username": found["user"], "sub": found["user"],
                      "client_id": "notify", "token_type": "Bearer", "exp": int(found["expires_at"])}
        else:
            answer = {"active": False}
        peer_support.write_atomic(
            self.rec.path("introspect-%04d.json" % number),
            json.dumps({"raw": raw.decode("latin-1"), "token": token, "active": active}, indent=1))
        self.reply(c, 200, json.dumps(answer).encode("utf-8"))
        return False


def main():
    ap = peer_support.arguments(__doc__.splitlines()[0])
    ap.add_argument("--script", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--revoked", help="a file of revoked tokens, one a line")
    opts = ap.parse_args()
    with open(opts.script, encoding="utf-8") as f:
        script = json.load(f)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    recorder = peer_support.Recorder(opts.record_dir)
    peer = Peer(script, recorder, opts.revoked)
    peer.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    peer.tls.load_cert_chain(opts.cert, opts.key)
    sock = peer_support.listen(opts)
    peer_support.announce(opts, sock)
    peer_support.serve_forever(sock, recorder, peer.serve)


if __name__ == "__main__":
    main()
