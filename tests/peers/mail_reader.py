#!/usr/bin/python3
"""Reads one delivered mail as a strict mail reader does.

    mail_reader.py FILE

Parses FILE with Python's email package under its strict policy (a defect
of the message structure raises) and prints what a reader shows, one
"KEY<TAB>VALUE" line each, values with backslash, CR, LF and TAB written
as \\\\, \\r, \\n and \\t:

    defect      HEADER: DEFECT      each defect the header parser found
    subject     the decoded subject
    from / to   NAME<TAB>ADDR-SPEC  each mailbox, in order
    date        the Date header as an ISO 8601 time with its offset
    date-epoch  the same as seconds since 1970
    message-id  the Message-ID header
    type        the content type and its charset, "TYPE; CHARSET"
    body        the decoded text
    header-8bit 1 when the header block holds a byte outside ASCII, else 0

Exit status 0; 2 when the message does not parse (the error on stderr).
"""
import email
import email.policy
import sys


def escaped(text):
    return (text.replace("\\", "\\\\").replace("\r", "\\r")
            .replace("\n", "\\n").replace("\t", "\\t"))


def emit(*fields):
    print("\t".join(escaped(str(f)) for f in fields))


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        msg = email.message_from_bytes(data, policy=email.policy.strict)
    except Exception as exc:  # the strict policy raises on defects
        print(f"mail_reader: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 2

    head = data.split(b"\n\n", 1)[0].split(b"\r\n\r\n", 1)[0]
    emit("header-8bit", 1 if any(b >= 0x80 for b in head) else 0)

    for name, value in msg.items():
        for defect in getattr(value, "defects", ()):
            emit("defect", f"{name}: {type(defect).__name__}: {defect}")
    for defect in msg.defects:
        emit("defect", f"message: {type(defect).__name__}: {defect}")

    if msg["subject"] is not None:
        emit("subject", str(msg["subject"]))
    for key in ("from", "to"):
        header = msg[key]
        for address in (header.addresses if header is not None else ()):
            emit(key, address.display_name, address.addr_spec)
    if msg["date"] is not None and msg["date"].datetime is not None:
        emit("date", msg["date"].datetime.isoformat())
        emit("date-epoch", int(msg["date"].datetime.timestamp()))
    if msg["message-id"] is not None:
        emit("message-id", str(msg["message-id"]))
    emit("type", f"{msg.get_content_type()}; {msg.get_content_charset()}")
    try:
        emit("body", msg.get_content())
    except Exception as exc:
        print(f"mail_reader: body: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
