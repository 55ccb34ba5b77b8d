"""The parts that the sandbox's programs (demo.py, soak.py) share: free
loopback ports, process groups, and reading the agent's log as it grows.

Needs only Python's standard library."""

import datetime
import os
import random
import re
import signal
import socket
from pathlib import Path


# ---------------------------------------------------------------- ports


# Its own generator: a run's seeded draws must not depend on how many ports it took.
_port_draws = random.Random()


def _ephemeral_ports():
    """The range the kernel takes the source ports of outgoing connections from."""
    try:
        low, high = (int(x) for x in Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A port free on 127.0.0.1 now, for a server started later. Drawn below the
    ephemeral range: a port the kernel hands out (binding port 0) can be taken
    meanwhile as the source port of any outgoing connection, such as a broker
    node's route to another, and the server then fails to bind it."""
    low, _ = _ephemeral_ports()
    first = 10000 if low > 11000 else 1024
    for _ in range(200):
        port = _port_draws.randrange(first, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- processes


def group_members(pgid):
    """The processes of process group `pgid` that have not ended (a zombie,
    ended but not yet reaped, has)."""
    members = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        # pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
        state, _ppid, pgrp = stat[stat.rindex(")") + 2:].split()[:3]
        if int(pgrp) == pgid and state != "Z":
            members.append(int(entry.name))
    return members


def describe_status(returncode):
    if returncode < 0:
        return f"ended on signal {signal.Signals(-returncode).name}"
    return f"exited with status {returncode}"


# ---------------------------------------------------------------- the agent's log

_KEY = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*=")
_ESCAPE = rb'\\(?:["\\nrtabfv]|x[0-9A-Fa-f]{2}|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8})'
# Possessive (Python 3.11): a poll body of megabytes is read in one pass, with no backtracking.
_QUOTED = re.compile(rb'"((?:[^"\\]+|' + _ESCAPE + rb')*+)"')
_ONE_ESCAPE = re.compile(_ESCAPE)
_SHORT_ESCAPES = {ord(k): v for k, v in
                  {'"': b'"', "\\": b"\\", "n": b"\n", "r": b"\r", "t": b"\t", "a": b"\a", "b": b"\b", "f": b"\f",
                   "v": b"\v"}.items()}
_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)")


def _unescape(match):
    escape = match.group()
    if escape[1] in _SHORT_ESCAPES:
        return _SHORT_ESCAPES[escape[1]]
    value = int(escape[2:], 16)
    if escape[1] == ord("x"):
        return bytes([value])  # one raw byte, not a code point
    return chr(value).encode("utf-8")  # ValueError beyond U+10FFFF, UnicodeEncodeError for a surrogate


def parse_logfmt(line):
    """The key=value pairs of one log line (bytes, no line feed) as a dict of
    texts, values unquoted and unescaped as the agent's logger quotes them
    (\\" \\\\ \\n \\r \\t \\a \\b \\f \\v, \\xNN for a byte, \\uNNNN and \\UNNNNNNNN for a
    code point); None when the line is not a sequence of such pairs."""
    fields = {}
    pos = 0
    while pos < len(line):
        key = _KEY.match(line, pos)
        if not key:
            return None
        pos = key.end()
        if line[pos:pos + 1] == b'"':
            quoted = _QUOTED.match(line, pos)
            if not quoted:
                return None
            try:
                value = _ONE_ESCAPE.sub(_unescape, quoted.group(1))
            except ValueError:
                return None
            pos = quoted.end()
        else:
            end = line.find(b" ", pos)
            end = len(line) if end < 0 else end
            value = line[pos:end]
            if not value or b'"' in value or b"=" in value:
                return None
            pos = end
        fields[key.group()[:-1].decode()] = value.decode("utf-8", "replace")
        if pos < len(line):
            if line[pos] != 0x20 or pos + 1 == len(line):
                return None
            pos += 1
    return fields


def parse_time(text):
    """Seconds since the epoch for a time as the agent and the peers stamp
    their lines (RFC 3339, milliseconds); None for anything else."""
    if not isinstance(text, str) or not _TIME.fullmatch(text):
        return None
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class Follower:
    """The complete lines a growing file gains, as they come."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_lines(self, final=False):
        """The lines written since the last call. `final` also returns a last
        line that has no line feed (a process that died mid-line)."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            data = b""
        self.offset += len(data)
        *lines, self.partial = (self.partial + data).split(b"\n")
        if final and self.partial:
            lines.append(self.partial)
            self.partial = b""
        return lines
