"""The call tests' view of one running line and of sipp far ends: the
line's words from the line-controller double, read in order from a mark,
and the messages a sipp instance logged (its message trace)."""
import re
import time
from datetime import datetime

from conftest import free_udp_port
from sipreg import Sipp

WORD_WAIT = 5.0  # [s]


def state(text, detail=""):
    """The newui STATE message of `text` with the detail lines."""
    return f"STATE CCP/1.0\nphone-state: {text}\n{detail}\n\n"


def dialect_args(dialect):
    return {"default": [], "oldui": ["--oldui"], "newui": ["--newui"]}[dialect]


class Line:
    """The controller's side of a running line: words in order from a mark."""

    def __init__(self, lc, agent):
        self.lc = lc
        self.agent = agent
        self.mark = len(lc.words())

    def send(self, word):
        self.mark = len(self.lc.words())
        self.lc.send(word)

    def expect(self, expected, timeout=WORD_WAIT):
        """The words after the mark are exactly `expected` (waiting for them);
        the mark then moves past them."""
        deadline = time.monotonic() + timeout
        while len(self.lc.words()) - self.mark < len(expected) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)  # nothing more follows
        got = self.lc.words()[self.mark:]
        assert got == expected, f"words {got!r}, expected {expected!r}"
        self.mark += len(got)

    def expect_in_order(self, expected, timeout=WORD_WAIT):
        """`expected` appears after the mark in this order, other words
        between them allowed (a word ending in "*" matches by its start);
        the mark moves past the last."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.lc.words()[self.mark:]
            i = 0
            for n, w in enumerate(got):
                want = expected[i] if i < len(expected) else None
                if want is not None and (w == want or
                                         (want.endswith("*") and w.startswith(want[:-1]))):
                    i += 1
                    if i == len(expected):
                        self.mark += n + 1
                        return
            if time.monotonic() > deadline:
                raise AssertionError(f"words {got!r} lack {expected!r} in order")
            time.sleep(0.05)

    def settle(self, seconds=0.5):
        time.sleep(seconds)
        self.mark = len(self.lc.words())

    def quiet(self, seconds=0.5):
        time.sleep(seconds)
        got = self.lc.words()[self.mark:]
        assert got == [], f"unexpected words {got!r}"


def wait_ring(line, sipp, timeout=WORD_WAIT):
    """The line rings for sipp's call; sipp is stopped when it does not."""
    try:
        line.lc.wait_for("rg*", timeout=timeout)
    except AssertionError:
        sipp.stop()
        raise


def callee(gw_root, host, scenario, name="callee", **fill):
    """A called party (sipp playing `scenario`) on its own port; (sipp,
    "host:port")."""
    port = free_udp_port(host)
    fill.setdefault("USER", "2003")
    fill.setdefault("DELAY", "300")
    sipp = Sipp(gw_root, scenario, host, port, timeout=60, name=name, fill=fill)
    return sipp, f"{host}:{port}"


def blocks(sipp):
    """(time, direction, text) of every message sipp logged."""
    out = []
    parts = re.split(r"^-{10,} (\S+ \S+)\s*$", sipp.messages(), flags=re.M)
    for stamp, body in zip(parts[1::2], parts[2::2]):
        m = re.search(r"message (sent|received).*:\s*\n\s*(\S.*)$", body, re.M | re.S)
        if not m:
            continue
        sep = "\t" if "\t" in stamp else " "
        when = datetime.strptime(stamp[:26], f"%Y-%m-%d{sep}%H:%M:%S.%f").timestamp()
        out.append((when, m.group(1), m.group(2)))
    return out


def received(sipp, start):
    """(time, text) of the messages sipp received whose first line starts
    with `start`."""
    return [(t, m) for t, d, m in blocks(sipp) if d == "received" and m.startswith(start)]


def wait_received(sipp, start, count=1, timeout=WORD_WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = received(sipp, start)
        if len(got) >= count:
            return got
        time.sleep(0.05)
    raise AssertionError(f"sipp got no {start!r} x{count}:\n{sipp.messages()[-4000:]}")


def header(msg, name):
    m = re.search(rf"^{name}:\s*(.*?)\s*$", msg, re.M | re.I)
    return m.group(1) if m else ""
