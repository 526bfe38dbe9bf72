#!/usr/bin/python3
"""Reads one delivered mail as mutt shows it.

    mutt_reader.py FILE

Copies FILE into a maildir of a private directory and opens it with mutt
on a pseudo-terminal: mutt displays the message through a "pager" that
copies what mutt would show (headers decoded, addresses as mutt writes
them) into a file, and is then told to quit. Prints the header lines mutt
showed, one "KEY<TAB>VALUE" line each, continuation lines joined, values
escaped as by mail_reader.py:

    from / to / subject     the value as mutt displays it

mutt runs with its own empty configuration (-n, -F), read-only, with a home
directory of its own, so that nothing of the machine's mail setup counts;
the whole run is bounded by a deadline, after which mutt is killed by its
pid. Exit status 0; 2 when mutt could not be run or showed nothing in time
(the reason on stderr).
"""
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time

DEADLINE_S = 20.0
# mutt folds a displayed header line at the terminal's edge, turning a blank
# into a line break and a tab: a terminal this wide keeps every header here
# on one line.
COLUMNS = 30000
KEYS = ("from", "to", "subject")


def escaped(text):
    return (text.replace("\\", "\\\\").replace("\r", "\\r")
            .replace("\n", "\\n").replace("\t", "\\t"))


def write_muttrc(home, maildir, shown):
    # The pager copies the displayed message, renamed into place only when
    # complete, so that a reader never sees half of it.
    with open(os.path.join(home, "muttrc"), "w") as f:
        f.write(f"""set folder="{home}"
set spoolfile="{maildir}"
set mbox_type=Maildir
set record=""
set postponed="{home}/postponed"
set header_cache=""
set charset="utf-8"
set pager="cp %s {shown}.part && mv {shown}.part {shown}"
set pager_format=""
set wait_key=no
set quit=yes
set wrap=0
unignore *
""")


def run_mutt(home, maildir, shown):
    pid, fd = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, COLUMNS, 0, 0))
            env = {"PATH": "/usr/bin:/bin", "HOME": home, "TERM": "vt100",
                   "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
            os.execve("/usr/bin/mutt",
                      ["mutt", "-n", "-F", os.path.join(home, "muttrc"), "-R",
                       "-f", maildir, "-e", "push <display-message>"], env)
        finally:
            os._exit(127)
    deadline = time.monotonic() + DEADLINE_S
    status = None
    quit_sent = 0.0
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    if not os.read(fd, 65536):
                        break
                except OSError:  # the terminal closed: mutt has ended
                    break
            # Back in the index after the pager: quit, again if a key was
            # taken by something else.
            if os.path.exists(shown) and time.monotonic() - quit_sent > 0.5:
                os.write(fd, b"q")
                quit_sent = time.monotonic()
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            status = None
        while status is None and time.monotonic() < deadline:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
            else:
                time.sleep(0.05)
    finally:
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(fd)
    return status


def shown_headers(text):
    """The header fields of the displayed message, continuation lines
    joined to their field."""
    fields = []
    # mutt writes an empty status line and a blank line before the headers.
    for line in text.lstrip("\n").split("\n\n", 1)[0].split("\n"):
        if line[:1] in (" ", "\t") and fields:
            fields[-1] += line
        elif line:
            fields.append(line)
    return fields


def main():
    home = tempfile.mkdtemp(prefix="mutt-reader-")
    try:
        maildir = os.path.join(home, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        shutil.copyfile(sys.argv[1], os.path.join(maildir, "new", "1.mail"))
        shown = os.path.join(home, "shown.txt")
        write_muttrc(home, maildir, shown)
        status = run_mutt(home, maildir, shown)
        if not os.path.exists(shown):
            print(f"mutt_reader: mutt showed nothing (status {status})", file=sys.stderr)
            return 2
        with open(shown, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        for field in shown_headers(text):
            name, _, value = field.partition(":")
            if name.lower() in KEYS:
                value = value[1:] if value.startswith(" ") else value
                print(f"{name.lower()}\t{escaped(value)}")
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
