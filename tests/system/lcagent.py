"""sip-agent's end of linectl's per-line links for the system tests.

    agent = AgentEnd(gw_root, 0)      # binds /tmp/.ippui_cli0 under the root
    agent.send("SVRD0"); agent.wait_for(b"hd\\n")

It keeps every datagram linectl sends with its arrival time and sends words
(with the NUL sip-agent ends them with) to linectl's "/tmp/.ippui%d".
"""
import errno
import os
import socket
import stat
import threading
import time

import pytest

from linesim import LineSim


class AgentEnd:
    def __init__(self, root, index):
        self.root = root
        self.index = index
        self.path = root.file(f"tmp/.ippui_cli{index}")
        self.got = []  # (monotonic time, bytes)
        self._lock = threading.Lock()
        if os.path.lexists(self.path) and stat.S_ISSOCK(os.lstat(self.path).st_mode):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self._running = True
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()

    def _reader(self):
        while self._running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self.got.append((time.monotonic(), data))

    def datagrams(self):
        with self._lock:
            return [d for _, d in self.got]

    def clear(self):
        with self._lock:
            self.got.clear()

    def wait_for(self, data, timeout=5.0, count=1):
        """Waits until `data` arrived `count` times; gives the last arrival time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                times = [t for t, d in self.got if d == data]
            if len(times) >= count:
                return times[count - 1]
            time.sleep(0.02)
        raise AssertionError(f"line {self.index}: no {data!r} in {self.datagrams()!r}")

    def send(self, word):
        self.sock.sendto(word.encode() + b"\0", self.root.file(f"tmp/.ippui{self.index}"))

    def close(self):
        """Goes away: the socket is closed and its file removed."""
        self._running = False
        self.sock.close()
        self._thread.join(timeout=1)
        if os.path.lexists(self.path):
            os.unlink(self.path)


def store_value(root, key):
    """A value of the store, or None."""
    return root.store().get(key)


def wait_store(root, key, value, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if store_value(root, key) == value:
            return
        time.sleep(0.05)
    raise AssertionError(f"{key} is {store_value(root, key)!r}, not {value!r}")


@pytest.fixture
def agents(gw_root):
    """make(index) binds the agent end of line `index`; all are closed at the end."""
    made = []

    def make(index):
        a = AgentEnd(gw_root, index)
        made.append(a)
        return a

    yield make
    for a in made:
        a.close()


def write_ipin(root, data, timeout=10.0):
    """Writes `data` to linectl's "/etc/ipin" FIFO in one write. linectl
    opens the FIFO after its lines, so until it has, a writer that does not
    wait is refused (ENXIO): that is waited out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(root.file("etc/ipin"), os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.02)
    try:
        assert os.write(fd, data) == len(data)
    finally:
        os.close(fd)


def start_linectl(procs, gw_root, lines, ipin=False, **store):
    """Writes the store (TELPORT and each line's loop-current inputs unless
    given), optionally makes the "/etc/ipin" pipe, starts linesim and linectl
    and waits until linectl made every line."""
    store.setdefault("TELPORT", str(lines))
    # the loop-current inputs where linesim puts them: N and P of the j-th
    # line of a DSP at bits 2j and 2j + 1
    for i in range(lines):
        store.setdefault(f"O_L{i + 1}_LOOP_N", str(2 * (i % 4)))
        store.setdefault(f"O_L{i + 1}_LOOP_P", str(2 * (i % 4) + 1))
    gw_root.set_store(**store)
    if ipin:
        os.mkfifo(gw_root.file("etc/ipin"), 0o600)
    sim = LineSim.start(procs, gw_root, lines=lines)
    lc = procs.start("linectl")
    lc.wait_for(f"!!! FXO create: {lines - 1}!!!!")
    return sim, lc
